#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The fresh-machine check: runs the README's commands in a clean clone of the committed tree on a
# new, minimal Debian 12 (../shared/fresh-debian, which needs root), as a newcomer would.
#   scripts/fresh-check.sh [run|test|all]     (default: all)
# run: the run command on QT_QPA_PLATFORM=offscreen, within a time limit; the panel must come up
#      on the virtual device's terminal, and the device must end with the panel. Then the run
#      command without a display must refuse at once, with exit code 1.
# test: the test command, whole (long: it builds and runs the suite twice, then the fuzzers).
# The build inside uses as many cores as this process may use: `taskset -c 0-5 scripts/...`
# keeps it to six.
set -euo pipefail
cd "$(dirname "$0")/.."

# Inside the fresh system: the run command's check.
insideRun() {
    local log runner pty panel="" deadline
    log=$(mktemp)
    # timeout puts itself and all it starts in a process group of its own, named by its pid.
    QT_QPA_PLATFORM=offscreen timeout "${FRESH_RUN_SECONDS:-900}" scripts/run.sh >"$log" 2>&1 &
    runner=$!
    groupMembers() { # the pids in the run command's process group whose name is $1
        local entry stat
        for entry in /proc/[0-9]*; do
            stat=$(cat "$entry/stat" 2>/dev/null) || continue
            stat=${stat##*) }
            read -r _ _ group _ <<<"$stat"
            [[ "$group" == "$runner" && "$(cat "$entry/comm" 2>/dev/null)" == "$1" ]] &&
                echo "${entry#/proc/}"
        done
        return 0
    }
    fail() {
        echo "fresh-check: $1" >&2
        tail -n 30 "$log" >&2
        kill -- -"$runner" 2>/dev/null || true
        exit 1
    }
    until grep -q '^run: virtual LED device on ' "$log"; do
        kill -0 "$runner" 2>/dev/null || fail "the run command ended before the device started"
        sleep 1
    done
    pty=$(sed -n 's/^run: virtual LED device on //p' "$log")
    echo "fresh-check: the device started on $pty"
    deadline=$((SECONDS + 60))
    while [[ -z "$panel" ]]; do
        ((SECONDS < deadline)) || fail "no panel holds $pty"
        for pid in $(groupMembers lanterix); do
            for fd in /proc/"$pid"/fd/*; do
                [[ "$(readlink "$fd" 2>/dev/null)" == "$pty" ]] && panel=$pid
            done
        done
        sleep 0.5
    done
    sleep 3
    kill -0 "$panel" 2>/dev/null || fail "the panel ended by itself"
    echo "fresh-check: the panel (pid $panel) is up on $pty"
    kill -TERM "$panel"
    wait "$runner" || true
    [[ -z "$(groupMembers lanterix-device)" ]] || fail "the device outlived the panel"
    echo "fresh-check: the device ended with the panel"

    local status=0 message
    message=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 60 scripts/run.sh 2>&1) ||
        status=$?
    [[ $status == 1 && "$message" == *"needs a graphical session"* &&
        $(wc -l <<<"$message") == 1 ]] ||
        fail "without a display the run command gave $status: $message"
    echo "fresh-check: without a display: $message"
}

case "${1:-all}" in
--inside-run)
    insideRun
    exit 0
    ;;
run | test | all) ;;
*)
    echo "usage: scripts/fresh-check.sh [run|test|all]" >&2
    exit 2
    ;;
esac

fresh=${FRESH_DEBIAN:-../shared/fresh-debian}
[[ -x "$fresh" ]] || {
    echo "fresh-check: $fresh not found (set FRESH_DEBIAN)" >&2
    exit 2
}
if [[ "${1:-all}" != test ]]; then
    echo "== fresh machine: the run command"
    "$fresh" . -- scripts/fresh-check.sh --inside-run
fi
if [[ "${1:-all}" != run ]]; then
    echo "== fresh machine: the test command"
    "$fresh" . -- scripts/test.sh
fi
echo "fresh-check: passed"
