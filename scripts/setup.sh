#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what Lanterix needs on Debian 12, and nothing that is already there; uses sudo when
# not run as root. What is installed depends on the job:
#   scripts/setup.sh build     building and running (the run command)
#   scripts/setup.sh test      that, and what the test command needs
#   scripts/setup.sh x         that, and the virtual X server for the screenshots
#   scripts/setup.sh package   that, and what building and checking the Debian package needs
set -euo pipefail
job=${1:-build}

packages=(
    build-essential cmake pkg-config
    qt6-base-dev qt6-base-dev-tools libgl-dev libudev-dev libola-dev
    fonts-liberation fonts-dejavu-core
)
case "$job" in
build) ;;
test)
    packages+=(
        libgtest-dev libgmock-dev locales
        clang libclang-rt-14-dev
        umockdev libumockdev-dev ola
        xvfb xauth openbox weston xwayland libxcb1-dev dbus at-spi2-core python3-pyatspi
        desktop-file-utils appstream devscripts dpkg-dev file
    )
    ;;
x) packages+=(xvfb xauth openbox xdotool imagemagick x11-utils) ;;
package) packages+=(dpkg-dev file lintian desktop-file-utils appstream) ;;
*)
    echo "usage: scripts/setup.sh [build|test|x|package]" >&2
    exit 2
    ;;
esac

# The emulated machine's stage of the test command. Where these cannot be installed, the rest
# of the suite still runs and that stage fails, saying why.
machine_packages=()
[[ "$job" == test ]] && machine_packages=(qemu-system-x86 busybox-static cpio)

missing_of() {
    local package status
    for package in "$@"; do
        status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
        [[ "$status" == "install ok installed" ]] || echo "$package"
    done
}

as_root() {
    if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

# apt's own output only when it fails: it runs into a log, and a line every 15 s says how far
# it has come, so a long install is never silent for long.
log=$(mktemp "${TMPDIR:-/tmp}/lanterix-setup.XXXXXX")
trap 'rm -f "$log"' EXIT
quietly() {
    local what=$1 total=$2 started=$SECONDS pid
    shift 2
    "$@" >"$log" 2>&1 &
    pid=$!
    while ! wait_for "$pid" 15; do
        local done_count
        done_count=$(grep -c '^Setting up ' "$log" || true)
        if ((total > 0)); then
            echo "setup: still $what, $done_count of $total packages set up, $((SECONDS - started)) s"
        else
            echo "setup: still $what, $((SECONDS - started)) s"
        fi
    done
    if ! wait "$pid"; then
        echo "setup: $what failed; apt said:" >&2
        cat "$log" >&2
        return 1
    fi
}

# Whether pid ends within seconds; it is reaped by the wait that follows.
wait_for() {
    local pid=$1 seconds=$2 tick
    for ((tick = 0; tick < seconds * 5; tick++)); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.2
    done
    return 1
}

count() {
    if (($1 == 1)); then echo "1 package"; else echo "$1 packages"; fi
}

install() {
    local what=$1 total started=$SECONDS
    shift
    # How many packages apt adds with their dependencies, as its dry run counts them.
    total=$(apt-get install -s -q --no-install-recommends "$@" 2>/dev/null | grep -c '^Inst ' || true)
    echo "setup: installing $(count "$total") for $what: $*"
    quietly "installing" "$total" as_root env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -q --no-install-recommends "$@" || return 1
    echo "setup: installed $(count "$total") in $((SECONDS - started)) s"
}

case "$job" in
build) purpose="building and running" ;;
test) purpose="the tests" ;;
x) purpose="the screenshots" ;;
package) purpose="the package" ;;
esac

mapfile -t missing < <(missing_of "${packages[@]}")
mapfile -t machine_missing < <(missing_of "${machine_packages[@]}")
if ((${#missing[@]} + ${#machine_missing[@]} > 0)); then
    echo "setup: updating apt's package lists"
    quietly "updating apt's package lists" 0 as_root apt-get update -q
fi
if ((${#missing[@]} > 0)); then
    install "$purpose" "${missing[@]}"
fi
if ((${#machine_missing[@]} > 0)); then
    install "the emulated machine" "${machine_missing[@]}" ||
        echo "setup: could not install ${machine_missing[*]}; the emulated machine's stage will fail"
fi

# The text-rule tests check a decimal-comma locale; generate one when the host has none.
if [[ "$job" == test ]] && ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
    echo "setup: generating the de_DE.UTF-8 locale for the locale tests"
    as_root localedef -i de_DE -f UTF-8 de_DE.UTF-8 || echo "setup: no de_DE locale, skipping"
fi
