#!/usr/bin/env bash
# Builds and runs the embedded-asset benchmark: sizes of the embedded page,
# the cost of a lookup and of serving each asset.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-$PWD/build}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target bench_shell_assets
"$build/tests/shell/bench_shell_assets"
