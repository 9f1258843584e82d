#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The test command: installs what is missing, builds, and runs the whole suite, once plainly
# and once under AddressSanitizer and UndefinedBehaviorSanitizer; then boots an emulated machine
# and runs the release build's library on real kernel serial drivers; then runs each fuzz target
# for a short, fixed time (LANTERIX_FUZZ_SECONDS, 30 by default).
#
# Each stage opens with a line saying what it runs and about how long it takes, and a stage
# that has said nothing for 14 s says that it is still running. A failing stage does not stop
# the others, except the setup, without which nothing can run, and the emulated machine, which
# needs the release build. The last line sums up each stage's result and time; the command
# fails when any stage failed. LANTERIX_JOBS sets the build's and the suite's parallel jobs
# (all cores by default).
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=${LANTERIX_JOBS:-$(nproc)}
fuzz_seconds=${LANTERIX_FUZZ_SECONDS:-30}
summary=()
failed=0

duration() {
    local seconds=$1
    if ((seconds < 60)); then echo "$seconds s"; else echo "$((seconds / 60)) min $((seconds % 60)) s"; fi
}

# Passes a stage's lines on as they come, and says so after every 14 s without one.
passOn() {
    local name=$1 started=$SECONDS line partial="" status
    while true; do
        status=0
        IFS= read -r -t 14 line || status=$?
        if ((status == 0)); then
            printf '%s\n' "$partial$line"
            partial=""
            continue
        fi
        if ((status > 128)); then # timed out; what came of a line so far is kept
            partial+=$line
            echo "   ($name still running, $(duration $((SECONDS - started))) in)"
            continue
        fi
        [[ -z "$partial$line" ]] || printf '%s\n' "$partial$line"
        return 0
    done
}

# stage NAME INTRODUCTION COMMAND...: runs it, its lines passed on, and notes its result.
stage() {
    local name=$1 introduction=$2 started=$SECONDS status result
    shift 2
    echo "== $name: $introduction"
    "$@" 2>&1 | passOn "$name"
    status=${PIPESTATUS[0]}
    if ((status == 0)); then
        result=ok
    else
        result="FAILED (exit $status)"
        failed=$((failed + 1))
    fi
    summary+=("$name $result in $(duration $((SECONDS - started)))")
    echo "== $name: $result, $(duration $((SECONDS - started)))"
    return "$status"
}

skip() {
    summary+=("$1 skipped ($2)")
    echo "== $1: skipped, $2"
}

finish() {
    local line
    line=$(printf '%s; ' "${summary[@]}")
    if ((failed == 0)); then
        echo "test summary: ${line%; }. All stages passed."
        exit 0
    fi
    echo "test summary: ${line%; }. $failed of ${#summary[@]} stages failed."
    exit 1
}

# Whether the release build went through, for the stage that needs it; a stage runs in a pipe.
built=$(mktemp "${TMPDIR:-/tmp}/lanterix-test.XXXXXX")
trap 'rm -f "$built"' EXIT

build_and_run() {
    local preset=$1
    cmake --preset "$preset" >/dev/null || return
    cmake --build --preset "$preset" -j "$jobs" || return
    echo "$preset" >>"$built"
    ctest --preset "$preset" -j "$jobs"
}

stage setup "what building and the suite need, from Debian's archive where missing" \
    scripts/setup.sh test || finish

stage release "the build (a few minutes the first time, then only what changed), then the \
whole suite, about 1 min" build_and_run release

stage asan-ubsan "the same suite built with AddressSanitizer and UndefinedBehaviorSanitizer, \
two to three times slower; its longest test, the line benchmark's 1-s smoke run, takes about \
25 s under them" build_and_run asan-ubsan

if grep -qx release "$built"; then
    stage "emulated machine" "the release build's library on a kernel's own serial drivers in \
QEMU: the kernel is fetched once (about 70 MB), the machine boots in 10 to 20 s, and its rows \
take about a minute" tests/vm/run_stage.py build-release
else
    skip "emulated machine" "the release build failed"
fi

stage fuzz "each fuzz target for $fuzz_seconds s, all at once, after their build" \
    env LANTERIX_JOBS="$jobs" scripts/fuzz.sh "$fuzz_seconds"

finish
