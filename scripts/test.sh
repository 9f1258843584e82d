#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The test command: installs what is missing, builds, and runs the whole suite, once plainly
# and once under AddressSanitizer and UndefinedBehaviorSanitizer; then boots an emulated machine
# and runs the release build's library on real kernel serial drivers; then runs each fuzz target
# for a short, fixed time.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh test
jobs=$(nproc)
for preset in release asan-ubsan; do
    echo "== $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done
echo "== emulated machine"
tests/vm/run_stage.py build-release
echo "== fuzz"
scripts/fuzz.sh "${LANTERIX_FUZZ_SECONDS:-30}"
