#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Guards against an install that lays out the wrong files, whose panel cannot find its library,
# or that finds no port without a variable, as after a start from the menu: stages an install
# with DESTDIR, checks what it holds, has the staged korvel-ports write a user's port table that
# names a virtual device, and starts the staged panel with no KORVEL_COMn from another working
# folder on the offscreen platform.
# Usage: staged_install.sh BUILD_DIR PANEL_DRIVER DEVICE [SANITIZED]
set -euo pipefail
build=$1 driver=$2 device=$3 sanitized=${4:-}
stage=$(mktemp -d "${TMPDIR:-/tmp}/lanterix-stage.XXXXXX")
elsewhere=$(mktemp -d "${TMPDIR:-/tmp}/lanterix-cwd.XXXXXX")
device_pid=
cleanup() {
    [[ -n "$device_pid" ]] && kill "$device_pid" 2>/dev/null || true
    rm -rf "$stage" "$elsewhere"
}
trap cleanup EXIT

DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
libdir=$(cd "$stage/usr" && find lib* -name libKORVEL.so -printf '%h\n')
fail=0
for file in usr/bin/lanterix usr/bin/lanterix-device usr/bin/korvel-ports \
    "usr/$libdir/libKORVEL.so" usr/share/applications/lanterix.desktop \
    usr/share/icons/hicolor/scalable/apps/lanterix.svg \
    usr/share/metainfo/org.lanterix.Lanterix.metainfo.xml usr/share/man/man1/lanterix.1.gz \
    usr/share/man/man1/lanterix-device.1.gz usr/share/man/man1/korvel-ports.1.gz \
    usr/share/doc/lanterix/copyright usr/share/doc/lanterix/README \
    usr/share/doc/lanterix/examples/70-lanterix.rules; do
    [[ -e "$stage/$file" ]] || { echo "missing from the install: $file"; fail=1; }
done
[[ "$libdir" == */lanterix ]] || { echo "libKORVEL.so is not in a private folder: $libdir"; fail=1; }
if find "$stage" -path '*/udev/rules.d/*' | grep -q .; then
    echo "the udev rule is installed as an active rule"
    fail=1
fi
runpath=$(readelf -d "$stage/usr/bin/lanterix" | sed -n 's/.*RUNPATH.*\[\(.*\)\]/\1/p')
[[ "$runpath" == "\$ORIGIN/../$libdir" ]] ||
    { echo "the staged panel's RUNPATH is not its private folder alone: $runpath"; fail=1; }
[[ ":$runpath:" != *":\$ORIGIN:"* ]] ||
    { echo "the staged panel looks for its library in its own folder: $runpath"; fail=1; }
[[ ":$runpath:" != *"::"* ]] || { echo "an empty RUNPATH entry: $runpath"; fail=1; }

coproc DEVICE { exec "$device" --print; }
device_pid=$DEVICE_PID
read -r -t 10 port <&"${DEVICE[0]}"
home=$stage/home
mkdir -p "$home"
unset KORVEL_COM1 KORVEL_COM2 KORVEL_COM3 KORVEL_COM4 XDG_CONFIG_HOME
HOME=$home ASAN_OPTIONS="${ASAN_OPTIONS:-}" "$stage/usr/bin/korvel-ports" --set COM1 "$port" >/dev/null ||
    { echo "the staged korvel-ports did not write the port table"; fail=1; }
grep -qx "COM1=$port" "$home/.config/korvel/ports" 2>/dev/null ||
    { echo "the user's port table does not name $port"; fail=1; }
environment=(QT_QPA_PLATFORM=offscreen LD_PRELOAD="$driver" HOME="$home"
    LANTERIX_DRIVER_SCRIPT="type Text1(0) 9;type Text1(7) &HFF;click Ausgabe;close")
if [[ -n "$sanitized" ]]; then
    # A sanitizer's dlopen looks in its own runtime's RUNPATH, not the panel's.
    environment+=(LD_LIBRARY_PATH="$stage/usr/$libdir"
        ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0")
else
    environment+=(LD_LIBRARY_PATH=)
fi
(cd "$elsewhere" && timeout 60 env "${environment[@]}" "$stage/usr/bin/lanterix") >"$stage/out" 2>&1 ||
    { echo "the staged panel failed:"; cat "$stage/out"; fail=1; }
frames=()
while read -r -t 2 line <&"${DEVICE[0]}"; do
    frames+=("${line#* }")
    [[ ${#frames[@]} -lt 8 ]] || break
done
expected=("1 1 9" "1 2 0" "1 3 0" "1 4 0" "1 5 0" "1 6 0" "1 7 0" "1 8 255")
[[ "${frames[*]}" == "${expected[*]}" ]] ||
    { echo "the device decoded: ${frames[*]}"; echo "expected: ${expected[*]}"; fail=1; }
[[ $fail -eq 0 ]] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit "$fail"
