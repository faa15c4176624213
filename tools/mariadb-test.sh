#!/bin/sh
# Runs a command with a private MariaDB server on 127.0.0.1.
#
#   tools/mariadb-test.sh <work-dir> <command> [args...]
#
# The server gets a fresh data directory below <work-dir> (e.g. build/dev/mariadb), a loopback
# port of the tests' port picker (tools/free-port.sh; another when that one was taken before the
# server bound it) and a user "veyra" (password "veyra-test") that may create databases. A
# server that does not start is reported with its log's errors, and the script fails. The
# command runs with VEYRA_TEST_MARIADB=127.0.0.1:<port> (and VEYRA_TEST_MARIADB_USER,
# VEYRA_TEST_MARIADB_PASSWORD) exported; afterwards the server is stopped by its pid and the
# data directory removed. The command's exit code is the script's.
set -eu

if [ $# -lt 2 ]; then
  echo "usage: $0 <work-dir> <command> [args...]" >&2
  exit 2
fi
work=$1
shift

# Inside a run that already has a private server (the test command wraps all of ctest in one),
# the command uses that server.
if [ -n "${VEYRA_TEST_MARIADB:-}" ]; then
  exec "$@"
fi

MARIADBD=$(command -v mariadbd || echo /usr/sbin/mariadbd)
INSTALL_DB=$(command -v mariadb-install-db || echo /usr/bin/mariadb-install-db)
CLIENT=$(command -v mariadb || echo /usr/bin/mariadb)
for tool in "$MARIADBD" "$INSTALL_DB" "$CLIENT"; do
  if [ ! -x "$tool" ]; then
    echo "mariadb-test: $tool missing (tools/install-deps.sh test installs mariadb-server)" >&2
    exit 2
  fi
done

mkdir -p "$work"
work=$(cd "$work" && pwd)
data="$work/data"
sock="$work/mariadb.sock"
pidfile="$work/mariadb.pid"
log="$work/mariadb.log"
# A temporary directory of its own: servers started side by side must not share file names.
tmp="$work/tmp"
rm -rf "$data" "$sock" "$pidfile" "$tmp"
mkdir -p "$data" "$tmp"

. "$(dirname "$0")/free-port.sh"

pid=
# Stops the server, if it runs, by its pid.
halt() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    # Bounded wait for a clean shutdown, then a hard stop.
    i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 300 ]; do
      sleep 0.1
      i=$((i + 1))
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
  [ -z "$pid" ] || wait "$pid" 2>/dev/null || true
  pid=
}
stop() {
  halt
  rm -rf "$data" "$sock" "$pidfile" "$tmp"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

user=$(id -un)
if ! "$INSTALL_DB" --no-defaults --user="$user" --datadir="$data" \
  --auth-root-authentication-method=socket --skip-test-db --tmpdir="$tmp" >"$log" 2>&1; then
  echo "mariadb-test: the data directory could not be made:" >&2
  tail -n 5 "$log" >&2
  exit 1
fi

# Starts the server on a port of the project's picker; a port taken meanwhile (by a socket the
# picker's lock does not reach) is given up for another, a few times.
attempt=1
while :; do
  reserve_port 9 || exit 1
  : >"$log"
  "$MARIADBD" --no-defaults --user="$user" --datadir="$data" --socket="$sock" \
    --pid-file="$pidfile" --tmpdir="$tmp" --port="$port" --bind-address=127.0.0.1 \
    --skip-name-resolve --innodb-buffer-pool-size=32M --log-error="$log" 9>&- &
  pid=$!
  # Waits (at most 60 s) until the server answers on its socket.
  i=0
  until "$CLIENT" --no-defaults --socket="$sock" -uroot -e 'SELECT 1' >/dev/null 2>&1; do
    if ! kill -0 "$pid" 2>/dev/null || [ $i -ge 600 ]; then
      break
    fi
    sleep 0.1
    i=$((i + 1))
  done
  kill -0 "$pid" 2>/dev/null && [ $i -lt 600 ] && break
  halt
  exec 9>&-
  if grep -q "Address already in use" "$log" && [ $attempt -lt 5 ]; then
    echo "mariadb-test: port $port was taken; trying another" >&2
    attempt=$((attempt + 1))
    continue
  fi
  echo "mariadb-test: the server did not start (its log: $log):" >&2
  why=$(grep "ERROR" "$log" | tail -n 5)
  echo "${why:-$(tail -n 5 "$log")}" >&2
  exit 1
done

"$CLIENT" --no-defaults --socket="$sock" -uroot -e "
  CREATE USER 'veyra'@'127.0.0.1' IDENTIFIED BY 'veyra-test';
  GRANT ALL PRIVILEGES ON *.* TO 'veyra'@'127.0.0.1';
  FLUSH PRIVILEGES;"

export VEYRA_TEST_MARIADB="127.0.0.1:$port"
export VEYRA_TEST_MARIADB_USER=veyra
export VEYRA_TEST_MARIADB_PASSWORD=veyra-test
set +e
"$@"
rc=$?
set -e
exit $rc
