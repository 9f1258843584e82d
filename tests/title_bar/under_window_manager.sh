#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a test program under a window manager with its default configuration and theme, as a
# user who never changed them has it: its own empty home, so no configuration of the machine's
# users counts.
#   openbox: on a virtual X server (Xvfb);
#   weston:  weston's headless back end, the program on its X server (Xwayland), whose windows
#            weston frames with its own title bar.
# Exits 77 (skipped) where a program it needs is missing.
# Usage: under_window_manager.sh openbox|weston PROGRAM [ARGUMENTS...]
set -euo pipefail
manager=$1
shift
program=("$@")
case "$manager" in
openbox) needed=(Xvfb openbox) ;;
weston) needed=(weston Xwayland) ;;
*) echo "usage: under_window_manager.sh openbox|weston PROGRAM [ARGUMENTS...]" >&2; exit 2 ;;
esac
for tool in "${needed[@]}"; do
    command -v "$tool" >/dev/null ||
        { echo "skipped: $tool is not installed (scripts/setup.sh test)"; exit 77; }
done
config=/etc/xdg/openbox/rc.xml
[[ "$manager" != openbox || -r "$config" ]] ||
    { echo "skipped: no openbox default configuration at $config"; exit 77; }

home=$(mktemp -d "${TMPDIR:-/tmp}/lanterix-title-bar.XXXXXX")
chmod 700 "$home"
mkdir -m 700 "$home/run"
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$home"
}
trap cleanup EXIT
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache
export XDG_RUNTIME_DIR=$home/run
unset WAYLAND_DISPLAY DISPLAY

# The program's own run: its exit code and output are this script's.
{
    echo '#!/bin/sh'
    printf 'cd %q\n' "$PWD"
    printf 'QT_QPA_PLATFORM=xcb'
    printf ' %q' "${program[@]}"
    printf ' >%q 2>&1\necho $? >%q\n' "$home/output" "$home/status"
} >"$home/run.sh"
chmod 700 "$home/run.sh"
finish() {
    cat "$home/output" 2>/dev/null || true
    [[ -s "$home/status" ]] || { echo "the window manager ended before the program did:" >&2; cat "$home/manager.log" >&2; exit 1; }
    exit "$(cat "$home/status")"
}

if [[ "$manager" == openbox ]]; then
    # The server says its display once it takes clients.
    coproc XSERVER { exec Xvfb -displayfd 1 -screen 0 1600x600x24 -nolisten tcp 2>/dev/null; }
    pids+=("$XSERVER_PID")
    read -r number <&"${XSERVER[0]}" || { echo "Xvfb did not start" >&2; exit 1; }
    export DISPLAY=:$number
    # openbox runs the program once it manages windows, and ends with it.
    echo 'exec openbox --exit' >>"$home/run.sh"
    openbox --config-file "$config" --startup "$home/run.sh" >"$home/manager.log" 2>&1 &
    pids+=($!)
    wait "${pids[-1]}" || true
    finish
fi

# weston says its X server's display once that takes clients (it starts Xwayland at the first).
coproc WESTON {
    exec weston --no-config --backend=headless-backend.so --use-pixman --xwayland \
        --width=1600 --height=600 \
        --socket=lanterix-title-bar --idle-time=0 2>&1
}
pids+=("$WESTON_PID")
number=""
while read -r line <&"${WESTON[0]}"; do
    echo "$line" >>"$home/manager.log"
    if [[ "$line" =~ xserver\ listening\ on\ display\ :([0-9]+) ]]; then
        number=${BASH_REMATCH[1]}
        break
    fi
done
[[ -n "$number" ]] || { echo "weston did not start its X server:" >&2; cat "$home/manager.log" >&2; exit 1; }
# The rest of its output, drained so that it never waits on a full pipe; a background job does
# not inherit the coprocess's descriptors, so it gets one of its own.
exec {westonOutput}<&"${WESTON[0]}"
cat <&"$westonOutput" >>"$home/manager.log" &
pids+=($!)
DISPLAY=:$number "$home/run.sh" || true
finish
