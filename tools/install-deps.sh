#!/bin/sh
# Installs the Debian packages the server needs: with no argument (or "run") what building and
# running it takes; with "test" also what the tests and benchmarks take (database and broker
# servers, a browser, Python's test libraries, plotting).
# Idempotent: prints nothing and changes nothing when all packages are present.
set -eu

# Compiler, build tools and the libraries the server links; GoogleTest because every preset
# declares the unit tests; Node.js runs the scripts, which bubblewrap keeps apart.
RUN_PACKAGES="
build-essential cmake ninja-build ccache pkg-config git python3
libboost-dev libboost-system-dev
libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
libsoci-dev libsqlite3-dev libmariadb-dev unixodbc-dev tdsodbc
nlohmann-json3-dev libyaml-cpp-dev libre2-dev libcurl4-openssl-dev libssl-dev libcrypt-dev
libicu-dev liblmdb-dev libarchive-dev libstb-dev libgif-dev libqrencode-dev libpng-dev
libexpected-dev libfmt-dev libgtest-dev libgmock-dev libjemalloc-dev
bubblewrap
"

# The checks, the sanitizer and fuzz builds, the servers the tests start on loopback, the
# end-to-end tests' Python libraries, the browser of the front ends' tests and the benchmarks.
TEST_PACKAGES="
clang-format clang lld sqlite3 curl libbenchmark-dev json-schema-test-suite
mariadb-server influxdb mosquitto
python3-pytest python3-grpcio python3-protobuf python3-requests python3-websocket
python3-aiosmtpd python3-yaml python3-matplotlib
chromium zbar-tools
"

case "${1:-run}" in
  run) PACKAGES=$RUN_PACKAGES ;;
  test) PACKAGES="$RUN_PACKAGES $TEST_PACKAGES" ;;
  *)
    echo "usage: $0 [run|test]" >&2
    exit 2
    ;;
esac

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing="$missing $p"
  fi
done
# Scripts run on Node.js (Debian's 18 or later) and npm installs the JavaScript packages at build
# time: Debian's nodejs and npm when there is no node; a Node.js already there is used as it is,
# with the npm it brings.
if ! command -v node >/dev/null 2>&1; then
  missing="$missing nodejs npm"
elif ! command -v npm >/dev/null 2>&1; then
  missing="$missing npm"
fi
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
