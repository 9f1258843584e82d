#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Guards against a desktop entry or AppStream metainfo that the desktop would reject.
# Usage: validate_desktop_files.sh DESKTOP_FILE METAINFO_FILE
set -euo pipefail
desktop-file-validate "$1"
appstreamcli validate --no-net "$2"
