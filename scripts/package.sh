#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The package command: installs what building the Debian package needs, builds it hardened as a
# release under /usr, and writes build-package/lanterix_<version>_<arch>.deb. With --check it
# then runs lintian on it, and fails on any error or warning lintian gives.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh package
cmake --preset package >/dev/null
cmake --build --preset package -j "$(nproc)"
cpack --preset package >/dev/null
deb=$(ls build-package/lanterix_*.deb)
echo "package: $deb"
if [[ "${1:-}" == --check ]]; then
    lintian --info --fail-on error,warning "$deb"
    echo "package: lintian found no error or warning"
fi
