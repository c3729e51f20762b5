#!/usr/bin/env bash
# The test command: installs what is missing, builds, starts a private engine,
# runs every test, stops the engine. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${YV_BUILD_DIR:-$root/build}

scripts/setup.sh
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"

scripts/engine.sh start
trap 'scripts/engine.sh stop' EXIT
eval "$(scripts/engine.sh env)"

cd "$build"
ctest --output-on-failure -j2 --timeout 600
