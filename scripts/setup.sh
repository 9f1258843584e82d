#!/usr/bin/env bash
# Installs what building, testing and running Lanterix needs on Debian 12, and nothing that is
# already there. Uses sudo when not run as root.
set -euo pipefail

packages=(
    build-essential cmake pkg-config
    qt6-base-dev qt6-base-dev-tools libgl-dev
    libgtest-dev libgmock-dev
    fonts-liberation fonts-dejavu-core
    locales
)
# The window screenshot and the desktop check under a virtual X server.
if [[ "${LANTERIX_WITH_X:-0}" == 1 ]]; then
    packages+=(xvfb xauth openbox xdotool imagemagick x11-utils)
fi

missing=()
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

as_root() {
    if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

if ((${#missing[@]} > 0)); then
    echo "setup: installing ${missing[*]}"
    as_root apt-get update -q
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        "${missing[@]}"
fi

# The text-rule tests check a decimal-comma locale; generate one when the host has none.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
    echo "setup: generating the de_DE.UTF-8 locale for the locale tests"
    as_root localedef -i de_DE -f UTF-8 de_DE.UTF-8 || echo "setup: no de_DE locale, skipping"
fi
