#!/bin/sh
# Checks of the source tree that need no build; `make test` runs them first.
#   - every tracked .cc and .h file is formatted as .clang-format says;
#   - includes follow the layers: a module's internal/ is included only by that module (and by its
#     benchmark bench/<module>/), and platform/ includes nothing from common/ or module/;
#   - every end-to-end file tests/e2e/test_*.py has its entry in tests/e2e/CMakeLists.txt;
#   - a call whose result is dropped with `(void)` says why in a trailing comment of two words or
#     more, on the line of the `(void)` or on the line where the statement ends
#     (tools/dropped_results.py).
# Prints each offence and exits 1 when there is one.
set -eu
cd "$(dirname "$0")/.."

failed=0
fail() {
  echo "check: $*" >&2
  failed=1
}

# Formatting. clang-format names each offending line itself.
if ! git ls-files -z '*.cc' '*.h' | xargs -0 -n 50 -P 4 clang-format --dry-run -Werror; then
  fail "files are not formatted: run clang-format -i on the files named above"
fi

# Layers. Lines are "file:line:#include ...".
includes=$(git grep -n '^#include "' -- '*.cc' '*.h' || true)
crossing=$(printf '%s\n' "$includes" | awk -F: '
  $3 ~ /^#include "module\/[^\/]+\/internal\// {
    split($3, inc, "/"); split($1, path, "/")
    owner = inc[2]
    if (!((path[1] == "module" || path[1] == "bench") && path[2] == owner)) { print; next }
  }
  $1 ~ /^platform\// && $3 ~ /^#include "(common|module)\// { print }')
if [ -n "$crossing" ]; then
  printf '%s\n' "$crossing" >&2
  fail "includes across the layers above (module/X/internal only within module X;" \
    "platform/ includes nothing from common/ or module/)"
fi

# Results dropped. A `(void)` before a call (a Status or Result, mostly) without a reason.
if ! python3 tools/dropped_results.py >&2; then
  fail "results dropped with (void) above: say why in a trailing comment on the line of the" \
    "(void) or where the statement ends"
fi

# End-to-end files and their ctest entries.
for file in $(git ls-files 'tests/e2e/test_*.py'); do
  name=$(basename "$file")
  if ! grep -q "^ *$name\$" tests/e2e/CMakeLists.txt; then
    fail "$file has no entry in the list of tests/e2e/CMakeLists.txt"
  fi
done

if [ $failed -ne 0 ]; then
  exit 1
fi
echo "check: formatting, layers and end-to-end entries are in order"
