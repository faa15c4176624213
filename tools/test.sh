#!/bin/sh
# Installs what is missing, checks the sources (tools/check.sh), builds every preset the tests use
# and runs every test, with a private MariaDB server on loopback for the SQL tests and a private
# InfluxDB server for the history store's tests.
# VEYRA_PRESETS overrides the presets ("dev asan"). ThreadSanitizer runs apart: tools/tsan.sh.
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh
tools/check.sh
jobs=$(nproc)
for preset in ${VEYRA_PRESETS:-dev asan}; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  tools/mariadb-test.sh "build/$preset/mariadb" \
    tools/influx-test.sh "build/$preset/influx" ctest --preset "$preset" -j "$jobs"
done
