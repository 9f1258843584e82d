#!/usr/bin/env bash
# Takes a screenshot of the panel's window under a virtual X server: docs/window.png.
# COM1 is pointed at /dev/null, which is no terminal, so the panel first shows
# "COM Interface Error" (docs/message.png); the script answers it with Return.
set -euo pipefail
cd "$(dirname "$0")/.."
LANTERIX_WITH_X=1 scripts/setup.sh
cmake -S . -B build >/dev/null && cmake --build build -j "$(nproc)" >/dev/null

display=:${LANTERIX_DISPLAY:-97}
Xvfb "$display" -screen 0 800x600x24 -nolisten tcp &
xvfb=$!
trap 'kill $panel $wm $xvfb 2>/dev/null || true' EXIT
export DISPLAY=$display
sleep 1
openbox >/dev/null 2>&1 &
wm=$!
sleep 1
KORVEL_COM1=/dev/null build/lanterix &
panel=$!
for _ in $(seq 50); do
    box=$(xdotool search --name '^Lanterix$' 2>/dev/null | head -n 1 || true)
    [[ -n "$box" ]] && break
    sleep 0.2
done
sleep 1
mkdir -p docs
import -window root docs/message.png
xdotool key --window "$box" Return
sleep 1
window=$(xdotool search --name '^Lanterix$' | tail -n 1)
import -window "$window" -frame docs/window.png
echo "wrote docs/window.png"
