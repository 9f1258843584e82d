#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Takes the README's screenshots under a virtual X server, working the window with xdotool:
# - docs/message.png: COM1 is /dev/null, which is no terminal, so "COM Interface Error" comes
#   up before the window;
# - docs/window.png: the panel on its own, its port open;
# - docs/panel-and-device.png: the panel beside the virtual LED device, after typed levels
#   went out and a moving light started on address 5;
# - docs/title-waiting.png: the title while the adapter is away, on the tests' umockdev adapter
#   (port_state_bench's window, the panel's own).
# openbox runs with its default configuration and theme, as a user who never changed them has
# it: the script gives it a home of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh x
cmake -S . -B build >/dev/null && cmake --build build -j "$(nproc)" >/dev/null

display=:${LANTERIX_DISPLAY:-97}
Xvfb "$display" -screen 0 1060x480x24 -nolisten tcp &
xvfb=$!
pids=()
home=""
trap 'kill "${pids[@]}" $xvfb 2>/dev/null || true; [[ -z "$home" ]] || rm -rf "$home"' EXIT
export DISPLAY=$display
sleep 1
home=$(mktemp -d)
export HOME=$home XDG_CONFIG_HOME=$home/.config
openbox --config-file /etc/xdg/openbox/rc.xml >/dev/null 2>&1 &
pids+=($!)
sleep 1

# The panel's window (or, while it is up, the message box), by a title: "Lanterix" by default.
panelWindow() {
    local title=${1:-^Lanterix$}
    for _ in $(seq 50); do
        local found
        found=$(xdotool search --onlyvisible --name "$title" 2>/dev/null | tail -n 1 || true)
        if [[ -n "$found" ]]; then echo "$found"; return; fi
        sleep 0.2
    done
    echo "screenshot: no window came up" >&2
    exit 1
}
# Clicks at a point of the panel's client area, in pixels.
click() {
    xdotool mousemove --window "$panel" "$1" "$2" click 1
    sleep 0.15
}

mkdir -p docs
KORVEL_COM1=/dev/null build/lanterix &
pids+=($!)
box=$(panelWindow)
sleep 1
import -window root docs/message.png
# The box closes on the key, and xdotool's key release then finds no window: not a failure.
xdotool key --window "$box" Return 2>/dev/null || true
panel=$(panelWindow '^COM1 not open — Lanterix$')
xdotool windowactivate --sync "$panel" key alt+F4
sleep 1

coproc DEVICE { exec build/lanterix-device --line 9600; }
pids+=($DEVICE_PID)
read -r line <&"${DEVICE[0]}"
KORVEL_COM1=$line build/lanterix &
pids+=($!)
panel=$(panelWindow)
sleep 0.5
import -window "$panel" -frame docs/window.png
xdotool windowmove "$panel" 10 80
device=$(xdotool search --onlyvisible --name 'virtual LED device' | head -n 1)
xdotool windowmove "$device" 380 20
sleep 0.5
levels=(255 200 150 100 60 30 10 0)
for index in "${!levels[@]}"; do
    click $((32 + 40 * index)) 185
    xdotool key ctrl+a type "${levels[$index]}"
done
click 172 224                                 # output
click 200 40                                  # address 5
for _ in $(seq 10); do click 300 72; done     # scroll bar's right arrow: 20 ms
click 68 136                                  # moving light
sleep 1
import -window root docs/panel-and-device.png
kill "$DEVICE_PID" 2>/dev/null || true

QT_QPA_PLATFORM=xcb build/port_state_bench --rounds 1 --pause 4000 \
    --wait-seconds 0 >/dev/null 2>&1 &
pids+=($!)
waiting=""
for _ in $(seq 50); do
    waiting=$(xdotool search --onlyvisible --name 'unplugged, waiting' 2>/dev/null | tail -n 1 || true)
    [[ -n "$waiting" ]] && break
    sleep 0.2
done
[[ -n "$waiting" ]] || { echo "screenshot: the waiting title never came up" >&2; exit 1; }
sleep 0.5
import -window "$waiting" -frame docs/title-waiting.png
echo "wrote docs/message.png, docs/window.png, docs/panel-and-device.png and docs/title-waiting.png"
