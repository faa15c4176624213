#!/bin/sh
# Builds the release preset and runs the server from the working directory ./ with a default
# configuration (written once as ./config.yml when none exists).
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target veyra -j "$(nproc)"
mkdir -p data
if [ ! -f config.yml ]; then
  cp tools/config.default.yml config.yml
  echo "wrote config.yml"
fi
exec build/release/cmd/veyra/veyra "$@"
