#!/bin/sh
# Runs the tests under ThreadSanitizer: builds the tsan preset's target `tsan_tests` (every test
# binary that does not link gRPC, whose Debian build is not instrumented and reports races of its
# own) and runs the ctest entries labelled "tsan", with a private MariaDB server for the SQL
# tests. Debian's protobuf is not instrumented either; the preset hides __SANITIZE_THREAD__ so that
# its headers lay out map fields as the library does. Not part of `make test`, which it would take
# past CI's time budget on a small machine.
# Arguments go to ctest (e.g. -R http_test).
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh test
jobs=$(nproc)
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
# ThreadSanitizer maps its shadow memory at fixed addresses, which a kernel with more address
# randomisation than it expects can take; the tests run without randomisation.
tools/mariadb-test.sh build/tsan/mariadb setarch "$(uname -m)" -R ctest --preset tsan -j "$jobs" "$@"
