#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What Orca says when the port's state changes: runs the panel under a virtual X server with
# openbox and Orca, whose speech goes through speech-dispatcher's generic module into a file,
# and prints that file. Not part of the suite: it needs orca and speech-dispatcher
# (apt-get install orca speech-dispatcher), and takes about a minute.
#   1. COM1 missing at start: the box, answered with Return, then the window; then COM2, also
#      missing, pressed: the box again, answered;
#   2. port_state_bench's rounds, slowed down: the umockdev adapter unplugged and back, then
#      random on a terminal whose flow control is held, and let go;
#   3. on the virtual device's terminal, random and random off pressed with Space;
#   4. that terminal, closed under the panel: gone, with nothing to wait for.
# Usage: scripts/screen-reader-check.sh [BUILD_DIR], BUILD_DIR holding lanterix, lanterix-device
# and port_state_bench (default build-release).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-release}")
for program in orca speech-dispatcher Xvfb openbox xdotool dbus-run-session; do
    command -v "$program" >/dev/null || { echo "screen-reader-check: $program is missing" >&2; exit 1; }
done
for program in lanterix lanterix-device port_state_bench; do
    [[ -x "$build/$program" ]] || { echo "screen-reader-check: no $build/$program" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/.config/speech-dispatcher/modules" "$work/run" "$work/log" "$work/empty"
chmod 700 "$work/run"
cat >"$work/home/.config/speech-dispatcher/speechd.conf" <<CONF
AudioOutputMethod "alsa"
LogLevel 3
LogDir "$work/log"
AddModule "file" "sd_generic" "file.conf"
DefaultModule file
DefaultLanguage "en"
CONF
cat >"$work/home/.config/speech-dispatcher/modules/file.conf" <<CONF
GenericExecuteSynth "printf '%s\\\\n' \\'\$DATA\\' >> $work/speech.log"
AddVoice "en" "MALE1" "default"
GenericLanguage "en" "english" "utf-8"
CONF
# No sound card: speech goes to the file only.
printf 'pcm.!default { type null }\nctl.!default { type hw card 0 }\n' >"$work/home/.asoundrc"

cat >"$work/session.sh" <<'SESSION'
#!/usr/bin/env bash
set -u
say() { echo "== $1" >>"$WORK/speech.log"; }
openbox >/dev/null 2>&1 &
sleep 1
orca --replace >/dev/null 2>&1 &
orca=$!
sleep 6
say "COM1 missing at start"
KORVEL_COM1=/dev/lanterix-no-such-port KORVEL_COM2=/dev/lanterix-no-such-port-2 \
    "$BUILD/lanterix" 2>>"$WORK/panel.err" &
panel=$!
sleep 4
xdotool key Return
sleep 4
say "COM2 missing, pressed with Space"
xdotool key Tab
sleep 2
xdotool key space
sleep 4
xdotool key Return
sleep 4
kill $panel
sleep 2
say "the adapter unplugged and back; a stuck line and its moving again"
"$BUILD/port_state_bench" --rounds 1 --pause 4000 --wait-seconds 0 >/dev/null 2>>"$WORK/panel.err"
sleep 3
say "a terminal without an identity"
coproc DEVICE { exec env QT_QPA_PLATFORM=offscreen "$BUILD/lanterix-device" --print; }
read -r terminal <&"${DEVICE[0]}"
cat <&"${DEVICE[0]}" >/dev/null &
KORVEL_COM1=$terminal "$BUILD/lanterix" 2>>"$WORK/panel.err" &
panel=$!
sleep 4
say "random and random off pressed with Space"
xdotool key Tab Tab Tab Tab Tab Tab
sleep 2
xdotool key space
sleep 3
xdotool key Tab
sleep 2
xdotool key space
sleep 3
say "the terminal closed under the panel"
kill "$DEVICE_PID"
sleep 4
kill $panel
sleep 2
kill $orca
SESSION
chmod +x "$work/session.sh"

display=:${LANTERIX_DISPLAY:-94}
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
sleep 1
env HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_RUNTIME_DIR="$work/run" \
    DISPLAY="$display" QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 \
    KORVEL_COM2= KORVEL_COM3= KORVEL_COM4= WORK="$work" BUILD="$build" \
    dbus-run-session -- "$work/session.sh" >/dev/null 2>&1 || true
kill $xvfb 2>/dev/null || true
echo "what the panel wrote on stderr:"
grep '^libKORVEL' "$work/panel.err" || true
echo "what Orca said:"
cat "$work/speech.log"
