#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The test command: installs what is missing, builds, and runs the whole suite, once plainly
# and once under AddressSanitizer and UndefinedBehaviorSanitizer; then runs each fuzz target for
# a short, fixed time.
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
echo "== fuzz"
scripts/fuzz.sh "${LANTERIX_FUZZ_SECONDS:-30}"
