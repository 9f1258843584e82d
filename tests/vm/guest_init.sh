#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# The emulated machine's init: mounts what the library and korvel-ports read (/proc, /sys, a
# devtmpfs /dev), loads the USB serial modules, and then runs one job a line, as the host-side
# runner asks for it on the console (ttyS0), until the runner says "poweroff".
#
# Everything the runner reads starts with "@@": "@@ready" once the machine is up, "@@result KEY
# VALUE" for a fact, "@@wait WHAT" where the host must act (it answers with an empty line), and
# "@@end JOB" when a job is over. Kernel messages and anything else on the console are ignored.
/bin/busybox --install -s /bin
export PATH=/bin:/opt/lanterix HOME=/root XDG_RUNTIME_DIR=/tmp/runtime
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mkdir -p /dev/pts /dev/shm "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm

result() {
    echo "@@result $*"
}

while read -r module; do
    insmod "/lib/modules/$module.ko" || result fatal "insmod $module failed"
done </etc/lanterix-vm/modules

# The adapter needs the USB bus scanned first.
for attempt in $(seq 50); do
    [ -c /dev/ttyUSB0 ] && break
    sleep 0.1
done
[ -c /dev/ttyUSB0 ] || result fatal "no /dev/ttyUSB0"

# The runner's answers must not come back to it as echo.
stty -echo

# Leaves a port at settings the library must undo: another baud rate, 7E2, hardware and
# software flow control, a cooked line.
spoil() {
    stty -F "$1" 19200 cs7 parenb -parodd cstopb crtscts ixon ixoff icanon echo opost
}

getty_job() {
    setsid getty 9600 ttyS1 &
    for attempt in $(seq 50); do
        pidof getty >/dev/null && break
        sleep 0.1
    done
    sleep 0.5 # until it has made ttyS1 its session's terminal
    KORVEL_COM1=/dev/ttyS1 vm_guest_driver open COM1:9600,N,8,1
    kill "$(pidof getty)"
    while pidof getty >/dev/null; do sleep 0.1; done
    KORVEL_COM1=/dev/ttyS1 vm_guest_driver open COM1:9600,N,8,1
}

panel_job() {
    KORVEL_COM1=/dev/ttyS1 KORVEL_COM2=/dev/ttyUSB0 QT_QPA_PLATFORM=offscreen \
        LD_PRELOAD=/opt/lanterix/libpanel_driver.so LANTERIX_DRIVER_SCRIPT="$1" \
        lanterix >/tmp/panel.out 2>&1
    result panel_exit $?
    while IFS= read -r line; do result panel "$line"; done </tmp/panel.out
}

echo "@@ready"
while read -r job arguments; do
    case "$job" in
    line) spoil "$arguments" && vm_guest_driver line "$arguments" ;;
    pace | stall | unplug | unplugs | racingunplugs | closereopen) vm_guest_driver "$job" $arguments ;;
    console) env -u KORVEL_COM1 vm_guest_driver open COM1:9600,N,8,1 /dev/ttyS0 ;;
    nochip) env -u KORVEL_COM3 vm_guest_driver open COM3:9600,N,8,1 ;;
    getty) getty_job ;;
    ports) korvel-ports | while IFS= read -r line; do result ports "$line"; done ;;
    panel) panel_job "$arguments" ;;
    poweroff) break ;;
    "") continue ;;
    *) result fatal "unknown job $job" ;;
    esac
    echo "@@end $job"
done
poweroff -f
