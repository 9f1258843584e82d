#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Guards against binaries built without Debian's hardening: fails on any check that says no.
# Control flow integrity is left out: every object of ours carries the IBT and SHSTK note, but
# Debian 12's own C start-up files (Scrt1.o, crti.o, crtn.o) carry none, so no program linked
# on it, /usr/bin/ls included, gets the note in the end.
# Usage: check_hardening.sh FILE...
set -euo pipefail
hardening-check --nocfprotection "$@"
