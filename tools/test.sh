#!/bin/sh
# Installs what is missing, checks the sources (tools/check.sh), builds the asan preset (Debug
# under AddressSanitizer and UndefinedBehaviorSanitizer) and runs every test in it, with a private
# MariaDB server on loopback for the SQL tests and a private InfluxDB server for the history
# store's tests. VEYRA_PRESETS names other presets ("dev", "dev asan"). ThreadSanitizer runs
# apart: tools/tsan.sh.
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh test
tools/check.sh
jobs=$(nproc)
for preset in ${VEYRA_PRESETS:-asan}; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  tools/mariadb-test.sh "build/$preset/mariadb" \
    tools/influx-test.sh "build/$preset/influx" ctest --preset "$preset" -j "$jobs"
done
