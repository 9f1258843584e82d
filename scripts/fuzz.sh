#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every libFuzzer target for as long as asked: scripts/fuzz.sh [SECONDS] (default 30 each,
# all at once; LANTERIX_JOBS sets the build's parallel jobs). Each target starts from its seed
# corpus in fuzz/corpus and keeps what it finds in a scratch folder; a crash leaves its input
# there and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "usage: scripts/fuzz.sh [SECONDS]" >&2; exit 2; }

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${LANTERIX_JOBS:-$(nproc)}"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/lanterix-fuzz.XXXXXX")
pids=()
targets=(text_rule settings frame_decoder send_queue port_table printable_text)
echo "fuzz: running ${#targets[@]} targets at once for $seconds s: ${targets[*]}"
for target in "${targets[@]}"; do
    mkdir -p "$scratch/$target/corpus"
    (
        cd "$scratch/$target"
        exec "$OLDPWD/build-fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
            corpus "$OLDPWD/fuzz/corpus/$target" >log 2>&1
    ) &
    pids+=($!)
done
status=0
for index in "${!targets[@]}"; do
    target=${targets[$index]}
    if wait "${pids[$index]}"; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/$target/log")
        echo "fuzz: $target: ${runs:-?} runs in ${seconds} s, no failure"
    else
        echo "fuzz: $target FAILED; its log and input are in $scratch/$target" >&2
        tail -n 30 "$scratch/$target/log" >&2
        status=1
    fi
done
[[ $status -eq 0 ]] && rm -rf "$scratch"
exit "$status"
