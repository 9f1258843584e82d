#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The package command: installs what building the Debian package needs, builds it hardened as a
# release under /usr, writes build-package/lanterix_<version>_<arch>.deb and prints its SHA-256.
#
# The package does not depend on who builds it or when: its modes are set when it is staged,
# whatever the builder's umask, and its times are clamped to SOURCE_DATE_EPOCH, by default the
# time of the last commit, so two builds of one commit give the same file byte for byte. The
# command fails when a folder or file in the package has another mode than 0755 or 0644, or
# when lintian finds a wrong mode or owner. With --check it fails on any error or warning that
# lintian gives. LANTERIX_JOBS sets the build's parallel jobs (all cores by default).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh package
if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) ||
        { echo "package: no commit to date the package by; set SOURCE_DATE_EPOCH" >&2; exit 1; }
fi
export SOURCE_DATE_EPOCH
cmake --preset package >/dev/null
cmake --build --preset package -j "${LANTERIX_JOBS:-$(nproc)}"
rm -f build-package/lanterix_*.deb
# What is inside is normalised when it is staged (packaging/normalise_staging.cmake); the .deb's
# own members, its ar archive's, take their modes from the umask CPack writes them under.
(umask 022 && cpack --preset package >/dev/null)
deb=$(ls build-package/lanterix_*.deb)
echo "package: $deb"

# Modes as Debian lays them out: no folder or file that group or others may write to, nothing
# set-id; whatever the umask of the build.
wrong=$(dpkg-deb --fsys-tarfile "$deb" | tar -tvf - |
    awk '$1 !~ /^(drwxr-xr-x|-rwxr-xr-x|-rw-r--r--|lrwxrwxrwx)$/ || $2 != "root/root"')
if [[ -n "$wrong" ]]; then
    echo "package: modes or owners other than 0755/0644 root/root in $deb:" >&2
    echo "$wrong" >&2
    exit 1
fi
# lintian's own word on modes and owners counts always; with --check, every error or warning.
tags=$(lintian --tags non-standard-dir-perm,non-standard-file-perm,non-standard-executable-perm,wrong-file-owner-uid-or-gid,executable-is-not-world-readable,shared-library-is-executable,shlib-with-executable-bit,setuid-binary,setgid-binary "$deb" || true)
if [[ -n "$tags" ]]; then
    echo "package: lintian finds wrong modes or owners:" >&2
    echo "$tags" >&2
    exit 1
fi
if [[ "${1:-}" == --check ]]; then
    lintian --info --fail-on error,warning "$deb"
    echo "package: lintian found no error or warning"
fi
echo "package: SHA-256 $(sha256sum "$deb" | cut -d' ' -f1), dated by SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH"
