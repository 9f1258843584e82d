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
    qt6-base-dev qt6-base-dev-tools libgl-dev libudev-dev
    fonts-liberation fonts-dejavu-core
)
case "$job" in
build) ;;
test)
    packages+=(
        libgtest-dev libgmock-dev locales
        clang libclang-rt-14-dev
        umockdev libumockdev-dev
        xvfb xauth dbus at-spi2-core python3-pyatspi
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

install() {
    echo "setup: installing $*"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@"
}

mapfile -t missing < <(missing_of "${packages[@]}")
mapfile -t machine_missing < <(missing_of "${machine_packages[@]}")
if ((${#missing[@]} + ${#machine_missing[@]} > 0)); then
    as_root apt-get update -q
fi
if ((${#missing[@]} > 0)); then
    install "${missing[@]}"
fi
if ((${#machine_missing[@]} > 0)); then
    install "${machine_missing[@]}" ||
        echo "setup: could not install ${machine_missing[*]}; the emulated machine's stage will fail"
fi

# The text-rule tests check a decimal-comma locale; generate one when the host has none.
if [[ "$job" == test ]] && ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
    echo "setup: generating the de_DE.UTF-8 locale for the locale tests"
    as_root localedef -i de_DE -f UTF-8 de_DE.UTF-8 || echo "setup: no de_DE locale, skipping"
fi
