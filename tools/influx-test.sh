#!/bin/sh
# Runs a command with a private InfluxDB 1.x server on 127.0.0.1.
#
#   tools/influx-test.sh <work-dir> <command> [args...]
#
# The server gets fresh directories below <work-dir> (e.g. build/dev/influx), free loopback ports,
# authentication switched on and an administrator "veyra" (password "veyra-test"). The command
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
free_port() {
  /usr/bin/python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()'
}
port=$(free_port)
rpc=$(free_port)
sed -e "s|@WORK@|$work|g" -e "s|@PORT@|$port|g" -e "s|@RPC@|$rpc|g" \
  "$(dirname "$0")/influxdb-test.conf" >"$work/influxdb.conf"

"$INFLUXD" -config "$work/influxdb.conf" >"$work/influxd.log" 2>&1 &
pid=$!

stop() {
  kill "$pid" 2>/dev/null || true
  i=0
  while kill -0 "$pid" 2>/dev/null && [ $i -lt 300 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$work/meta" "$work/data" "$work/wal"
}
trap stop EXIT INT TERM

url="http://127.0.0.1:$port"
# Waits (at most 60 s) until the server answers.
i=0
until curl -sf -o /dev/null "$url/ping"; do
  if ! kill -0 "$pid" 2>/dev/null || [ $i -ge 600 ]; then
    echo "influx-test: server did not start; see $work/influxd.log" >&2
    exit 1
  fi
  sleep 0.1
  i=$((i + 1))
done
# With authentication on and no user yet, the server takes the first administrator unasked.
curl -sf -o /dev/null "$url/query" \
  --data-urlencode "q=CREATE USER veyra WITH PASSWORD 'veyra-test' WITH ALL PRIVILEGES"

export VEYRA_TEST_INFLUX="$url"
export VEYRA_TEST_INFLUX_USER=veyra
export VEYRA_TEST_INFLUX_PASSWORD=veyra-test
set +e
"$@"
rc=$?
set -e
exit $rc
