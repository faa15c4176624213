#!/bin/sh
# Runs a command with a private InfluxDB 1.x server on 127.0.0.1.
#
#   tools/influx-test.sh <work-dir> <command> [args...]
#
# The server gets fresh directories below <work-dir> (e.g. build/dev/influx), loopback ports of
# the tests' port picker (tools/free-port.sh; others when one was taken before the server bound
# it), authentication switched on and an administrator "veyra" (password "veyra-test"). A server
# that does not start is reported with its log's errors, and the script fails. The command
# runs with VEYRA_TEST_INFLUX=http://127.0.0.1:<port> (and VEYRA_TEST_INFLUX_USER,
# VEYRA_TEST_INFLUX_PASSWORD) exported; afterwards the server is stopped by its pid and its
# directories removed. The command's exit code is the script's.
set -eu

if [ $# -lt 2 ]; then
  echo "usage: $0 <work-dir> <command> [args...]" >&2
  exit 2
fi
work=$1
shift

# Inside a run that already has a private server, the command uses that server.
if [ -n "${VEYRA_TEST_INFLUX:-}" ]; then
  exec "$@"
fi

INFLUXD=$(command -v influxd || echo /usr/bin/influxd)
if [ ! -x "$INFLUXD" ]; then
  echo "influx-test: $INFLUXD missing (tools/install-deps.sh test installs influxdb)" >&2
  exit 2
fi

mkdir -p "$work"
work=$(cd "$work" && pwd)
rm -rf "$work/meta" "$work/data" "$work/wal"
. "$(dirname "$0")/free-port.sh"

pid=
# Stops the server, if it runs, by its pid.
halt() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 300 ]; do
      sleep 0.1
      i=$((i + 1))
    done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  pid=
}
stop() {
  halt
  rm -rf "$work/meta" "$work/data" "$work/wal"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

log="$work/influxd.log"
# Starts the server on two ports of the project's picker; a port taken meanwhile (by a socket the
# picker's lock does not reach) is given up for others, a few times.
attempt=1
while :; do
  reserve_port 8 || exit 1
  rpc=$port
  reserve_port 9 || exit 1
  sed -e "s|@WORK@|$work|g" -e "s|@PORT@|$port|g" -e "s|@RPC@|$rpc|g" \
    "$(dirname "$0")/influxdb-test.conf" >"$work/influxdb.conf"
  "$INFLUXD" -config "$work/influxdb.conf" >"$log" 2>&1 8>&- 9>&- &
  pid=$!
  url="http://127.0.0.1:$port"
  # Waits (at most 60 s) until the server answers.
  i=0
  until curl -sf --max-time 5 -o /dev/null "$url/ping"; do
    if ! kill -0 "$pid" 2>/dev/null || [ $i -ge 600 ]; then
      break
    fi
    sleep 0.1
    i=$((i + 1))
  done
  kill -0 "$pid" 2>/dev/null && [ $i -lt 600 ] && break
  halt
  exec 8>&- 9>&-
  rm -rf "$work/meta" "$work/data" "$work/wal"
  if grep -q "address already in use" "$log" && [ $attempt -lt 5 ]; then
    echo "influx-test: port $port or $rpc was taken; trying others" >&2
    attempt=$((attempt + 1))
    continue
  fi
  echo "influx-test: the server did not start (its log: $log):" >&2
  why=$(grep -iE "error|fatal|panic" "$log" | tail -n 5)
  echo "${why:-$(tail -n 5 "$log")}" >&2
  exit 1
done
# With authentication on and no user yet, the server takes the first administrator unasked.
curl -sf --max-time 30 -o /dev/null "$url/query" \
  --data-urlencode "q=CREATE USER veyra WITH PASSWORD 'veyra-test' WITH ALL PRIVILEGES"

export VEYRA_TEST_INFLUX="$url"
export VEYRA_TEST_INFLUX_USER=veyra
export VEYRA_TEST_INFLUX_PASSWORD=veyra-test
set +e
"$@"
rc=$?
set -e
exit $rc
