#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The test command: installs what is missing, builds, and runs the whole suite, once plainly
# and once under AddressSanitizer and UndefinedBehaviorSanitizer; then boots an emulated machine
# and runs the release build's library on real kernel serial drivers; then runs each fuzz target
# for a short, fixed time (LANTERIX_FUZZ_SECONDS, 30 by default).
#
# What it prints is short: each stage opens with a line saying what it runs and about how long
# it takes, and ends with its result; while it runs, one progress line (updated in place on a
# terminal, else one line every 14 s). A failing stage shows what failed: each failing test with
# its own output, or else the end of the stage's output. The tests that skipped are listed once
# each, with the reason they gave. Everything the stages printed goes into one log file, which
# the last line names: build-test/test-<date>.log, or LANTERIX_TEST_LOG.
#
# A failing stage does not stop the others, except the setup, without which nothing can run, and
# the emulated machine, which needs the release build. The last line sums up each stage's result
# and time; the command fails when any stage failed. LANTERIX_JOBS sets the build's and the
# suite's parallel jobs (all cores by default).
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=${LANTERIX_JOBS:-$(nproc)}
fuzz_seconds=${LANTERIX_FUZZ_SECONDS:-30}
summary=()
failed=0

mkdir -p build-test
log=${LANTERIX_TEST_LOG:-build-test/test-$(date -u +%Y%m%dT%H%M%SZ).log}
: >"$log" || exit 1
log=$(realpath "$log")
# Each stage's own output and the suite's result files, until the stage is over.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/lanterix-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

duration() {
    local seconds=$1
    if ((seconds < 60)); then echo "$seconds s"; else echo "$((seconds / 60)) min $((seconds % 60)) s"; fi
}

# Where a stage has got to, from the last counter in its output: the suite's "312/629", or the
# build's "[ 45%]".
progressOf() {
    local output=$1 count percent
    count=$(grep -aoE '^ *[0-9]+/[0-9]+ Test ' "$output" | tail -n 1 | grep -oE '[0-9]+/[0-9]+')
    if [[ -n "$count" ]]; then
        echo "; ${count%/*} of ${count#*/} tests done"
        return
    fi
    percent=$(grep -aoE '^\[ *[0-9]+%\]' "$output" | tail -n 1 | tr -d '[ ]')
    [[ -z "$percent" ]] || echo "; build at $percent"
}

# Says that the stage whose output is growing in output is still running: on a terminal one
# line, written over every second; elsewhere a line every 14 s.
progress() {
    local name=$1 output=$2 pid=$3 started=$SECONDS tick=0 every=14
    [[ -t 1 ]] && every=1
    while kill -0 "$pid" 2>/dev/null; do
        sleep 1
        tick=$((tick + 1))
        ((tick % every == 0)) || continue
        kill -0 "$pid" 2>/dev/null || break
        if [[ -t 1 ]]; then
            printf '\r\033[K   (%s running, %s in%s)' "$name" "$(duration $((SECONDS - started)))" \
                "$(progressOf "$output")"
        else
            echo "   ($name still running, $(duration $((SECONDS - started))) in$(progressOf "$output"))"
        fi
    done
    [[ -t 1 ]] && printf '\r\033[K'
}

# The failures in a stage's output: each failing test with its own output, as ctest's
# --output-on-failure gives it, else the stage's last lines.
showFailures() {
    local output=$1
    if grep -aqE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*(Failed|Timeout|Exception|Not Run)' "$output" ||
        grep -aqE '\(Failed\)|\(Timeout\)|\(Not Run\)' "$output"; then
        awk '
            /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
                showing = ($0 ~ /\*\*\*(Failed|Timeout|Exception|Not Run)/)
            }
            /^ +Start +[0-9]+: / { showing = 0 }
            /^[0-9]+% tests passed/ { showing = 0; tail = 1 }
            # The skipped tests are listed at the end, with their reasons.
            tail && (/^The following tests did not run:/ || /\(Skipped\)$/) { next }
            showing || tail { print "   " $0 }
        ' "$output"
    else
        echo "   (the last lines of its output)"
        tail -n 40 "$output" | sed 's/^/   /'
    fi
}

# stage NAME INTRODUCTION COMMAND...: runs it with its output into the log, and notes its result.
stage() {
    local name=$1 introduction=$2 started=$SECONDS status result pid output
    shift 2
    output="$scratch/$name.out"
    echo "== $name: $introduction"
    {
        echo
        echo "======== $name: $* ($(date -u +%H:%M:%S) UTC)"
    } >>"$log"
    "$@" >"$output" 2>&1 </dev/null &
    pid=$!
    progress "$name" "$output" "$pid"
    wait "$pid"
    status=$?
    cat "$output" >>"$log"
    if ((status == 0)); then
        result=ok
    else
        result="FAILED (exit $status)"
        failed=$((failed + 1))
        showFailures "$output"
    fi
    echo "======== $name: $result" >>"$log"
    summary+=("$name $result in $(duration $((SECONDS - started)))")
    echo "== $name: $result, $(duration $((SECONDS - started)))"
    return "$status"
}

skip() {
    summary+=("$1 skipped ($2)")
    echo "== $1: skipped, $2"
}

# Each test that skipped in any run of the suite, once, with the reason it gave: GoogleTest's
# "Skipped" message, or a script's last line.
listSkipped() {
    local reports=("$scratch"/*.junit.xml)
    [[ -e "${reports[0]}" ]] || return 0
    python3 - "${reports[@]}" <<'EOF'
import re, sys
import xml.etree.ElementTree as tree

skipped = {}
for report in sys.argv[1:]:
    preset = re.sub(r"\.junit\.xml$", "", report.rsplit("/", 1)[-1])
    try:
        cases = tree.parse(report).getroot().iter("testcase")
    except (OSError, tree.ParseError):
        continue
    for case in cases:
        if case.find("skipped") is None and case.get("status") not in ("notrun", "skipped"):
            continue
        name = case.get("name", "").split("  # GetParam()")[0]
        out = case.findtext("system-out") or ""
        lines = out.splitlines()
        reason = ""
        for index, line in enumerate(lines):
            if re.search(r": Skipped$", line) or line == "Skipped":
                reason = " ".join(l.strip() for l in lines[index + 1:] if l.strip()
                                  and not l.startswith("[")).strip()
                reason = reason.split("[  SKIPPED ]")[0].strip()
                break
        if not reason:
            said = [l.strip() for l in lines if l.strip() and not l.startswith("[")]
            reason = said[-1] if said else "no reason given"
        entry = skipped.setdefault(name, [reason, []])
        entry[1].append(preset)

if skipped:
    print(f"skipped tests ({len(skipped)}), each once with its reason:")
    for name in sorted(skipped):
        reason, presets = skipped[name]
        print(f"   {name} [{', '.join(presets)}]: {reason}")
EOF
}

finish() {
    local line
    listSkipped | tee -a "$log"
    line=$(printf '%s; ' "${summary[@]}")
    if ((failed == 0)); then
        echo "test summary: ${line%; }. All stages passed. Whole log: $log" | tee -a "$log"
        exit 0
    fi
    echo "test summary: ${line%; }. $failed of ${#summary[@]} stages failed. Whole log: $log" |
        tee -a "$log"
    exit 1
}

# Whether the release build went through, for the stage that needs it.
built="$scratch/built"
: >"$built"

build_and_run() {
    local preset=$1
    cmake --preset "$preset" >/dev/null || return
    cmake --build --preset "$preset" -j "$jobs" || return
    echo "$preset" >>"$built"
    ctest --preset "$preset" -j "$jobs" --output-on-failure --output-junit "$scratch/$preset.junit.xml"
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
