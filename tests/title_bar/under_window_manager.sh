#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a test program under a virtual X server and openbox with its default configuration and
# theme, as a user who never changed them has it: its own empty home, so no rc.xml of the
# machine's users counts. Exits 77 (skipped) where Xvfb, openbox or that configuration is
# missing. Usage: under_window_manager.sh PROGRAM [ARGUMENTS...]
set -euo pipefail
program=("$@")
config=/etc/xdg/openbox/rc.xml
for tool in Xvfb openbox; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (scripts/setup.sh test)"; exit 77; }
done
[[ -r "$config" ]] || { echo "skipped: no openbox default configuration at $config"; exit 77; }

home=$(mktemp -d "${TMPDIR:-/tmp}/lanterix-title-bar.XXXXXX")
chmod 700 "$home"
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$home"
}
trap cleanup EXIT

# The server says its display once it takes clients.
coproc XSERVER { exec Xvfb -displayfd 1 -screen 0 1600x600x24 -nolisten tcp 2>/dev/null; }
pids+=("$XSERVER_PID")
read -r number <&"${XSERVER[0]}" || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$number HOME=$home XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache
unset WAYLAND_DISPLAY
# openbox runs the program once it manages windows, and ends with it; the program's exit code
# and output are this script's.
{
    echo '#!/bin/sh'
    printf 'QT_QPA_PLATFORM=xcb'
    printf ' %q' "${program[@]}"
    printf ' >%q 2>&1\necho $? >%q\nexec openbox --exit\n' "$home/output" "$home/status"
} >"$home/run"
chmod 700 "$home/run"
openbox --config-file "$config" --startup "$home/run" >"$home/openbox.log" 2>&1 &
pids+=($!)
wait "${pids[-1]}" || true
cat "$home/output" 2>/dev/null || true
[[ -s "$home/status" ]] || { echo "openbox ended before the program did:" >&2; cat "$home/openbox.log" >&2; exit 1; }
exit "$(cat "$home/status")"
