#!/bin/sh
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: prints nothing and changes nothing when all packages are present.
set -eu

PACKAGES="
build-essential cmake ninja-build ccache pkg-config git clang-format clang lld
libboost-dev libboost-system-dev
libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
libsoci-dev libsqlite3-dev sqlite3 libmariadb-dev mariadb-server unixodbc-dev tdsodbc
nlohmann-json3-dev libyaml-cpp-dev libre2-dev libcurl4-openssl-dev libssl-dev libcrypt-dev
libicu-dev liblmdb-dev libarchive-dev libstb-dev libgif-dev libqrencode-dev libpng-dev
libexpected-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev libjemalloc-dev
json-schema-test-suite influxdb curl
python3 python3-pytest python3-grpcio python3-protobuf python3-requests python3-websocket
python3-aiosmtpd python3-yaml python3-matplotlib
mosquitto bubblewrap
chromium zbar-tools
"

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
