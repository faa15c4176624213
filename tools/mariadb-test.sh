#!/bin/sh
# Runs a command with a private MariaDB server on 127.0.0.1.
#
#   tools/mariadb-test.sh <work-dir> <command> [args...]
#
# The server gets a fresh data directory below <work-dir> (e.g. build/dev/mariadb), a free
# loopback port and a user "veyra" (password "veyra-test") that may create databases. The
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

port=$(/usr/bin/python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()')

user=$(id -un)
"$INSTALL_DB" --no-defaults --user="$user" --datadir="$data" --auth-root-authentication-method=socket \
  --skip-test-db --tmpdir="$tmp" >"$log" 2>&1

"$MARIADBD" --no-defaults --user="$user" --datadir="$data" --socket="$sock" --pid-file="$pidfile" \
  --tmpdir="$tmp" --port="$port" --bind-address=127.0.0.1 --skip-name-resolve --innodb-buffer-pool-size=32M \
  --log-error="$log" &
pid=$!

stop() {
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    # Bounded wait for a clean shutdown, then a hard stop.
    i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 300 ]; do
      sleep 0.1
      i=$((i + 1))
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
  rm -rf "$data" "$sock" "$pidfile" "$tmp"
}
trap stop EXIT INT TERM

# Waits (at most 60 s) until the server answers on its socket.
i=0
until "$CLIENT" --no-defaults --socket="$sock" -uroot -e 'SELECT 1' >/dev/null 2>&1; do
  if ! kill -0 "$pid" 2>/dev/null || [ $i -ge 600 ]; then
    echo "mariadb-test: server did not start; see $log" >&2
    exit 1
  fi
  sleep 0.1
  i=$((i + 1))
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
