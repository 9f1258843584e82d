#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The run command: installs what is missing, builds, and starts the panel with its library.
# With no port named (KORVEL_COM1 unset) it first starts the virtual LED device at 9600 baud and
# points COM1 at the device's terminal; closing the panel then ends the device too. With
# KORVEL_COM1 set, the panel runs on that port alone. korvel-ports is built beside them.
set -euo pipefail
cd "$(dirname "$0")/.."

# A window needs a display; the panel would say so only after the device had started, in the
# same words. A platform that draws nowhere (QT_QPA_PLATFORM=offscreen, minimal, vnc, ...) needs
# none.
platform=${QT_QPA_PLATFORM:-}
if [[ -z "$platform" || "$platform" == *xcb* || "$platform" == *wayland* ]] &&
    [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    echo "run: the panel needs a graphical session (DISPLAY or WAYLAND_DISPLAY), and neither is" \
        "set; start it from the desktop or over ssh -X, or set QT_QPA_PLATFORM=offscreen to run it" \
        "without a window" >&2
    exit 1
fi

scripts/setup.sh build
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target lanterix KORVEL lanterix-device korvel-ports

if [[ -n "${KORVEL_COM1:-}" ]]; then
    exec build/lanterix "$@"
fi

coproc DEVICE { exec build/lanterix-device --line 9600; }
device_pid=$DEVICE_PID
trap 'kill "$device_pid" 2>/dev/null || true; wait "$device_pid" 2>/dev/null || true' EXIT
if ! read -r -t 10 line <&"${DEVICE[0]}" || [[ -z "$line" ]]; then
    echo "run: the virtual LED device did not start" >&2
    exit 1
fi
echo "run: virtual LED device on $line"
status=0
KORVEL_COM1="$line" build/lanterix "$@" || status=$?
exit "$status"
