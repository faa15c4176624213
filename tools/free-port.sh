# Sourced by the scripts that start private servers for the tests: the port picker of the C++
# tests and the end-to-end tests (platform/base/free_port.h, tests/e2e/conftest.py), for sh.
#
#   reserve_port <fd>
#
# Sets `port` to a loopback port that no socket of any address holds, drawn below the system's
# range of ports for outgoing connections (whose ports any client's connection can take before
# the server binds it), and reserved against the other test processes by a lock on a file of its
# own, held on descriptor <fd> (3 to 9) until it is closed (`exec <fd>>&-`) or the shell exits.
# Fails, saying why, when none is found.

reserve_port() {
  _fd=$1
  _locks="${TMPDIR:-/tmp}/veyra-test-ports-$(id -u)"
  # The directory must be this user's own (and is made private): another account could
  # otherwise have the lock files made where it chose.
  mkdir -p "$_locks"
  if [ -L "$_locks" ] || [ ! -d "$_locks" ] || [ "$(stat -c %u "$_locks")" != "$(id -u)" ]; then
    echo "free-port: $_locks is not a directory of this user's own" >&2
    return 1
  fi
  chmod 700 "$_locks"
  _first=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  _low=$((_first - 10000))
  [ "$_low" -ge 1024 ] || _low=1024
  for _port in $(shuf -i "$_low-$((_first - 1))" -n 1000); do
    # No lock file is opened through a link.
    [ -L "$_locks/$_port" ] && continue
    eval "exec $_fd>>\"\$_locks/\$_port\"" || continue
    if flock -n "$_fd" && /usr/bin/python3 -c 'import socket, sys
s = socket.socket(socket.AF_INET6)
s.bind(("::", int(sys.argv[1])))' "$_port" 2>/dev/null; then
      port=$_port
      return 0
    fi
    eval "exec $_fd>&-"
  done
  echo "free-port: no free loopback port below $_first" >&2
  return 1
}
