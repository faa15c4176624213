#!/bin/sh
# Installs what is missing, builds every preset the tests use and runs every test.
# VEYRA_PRESETS overrides the presets ("dev asan" by default).
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh
jobs=$(nproc)
for preset in ${VEYRA_PRESETS:-dev asan}; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
