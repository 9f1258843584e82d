#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Guards against binaries built without Debian's hardening, or whose RUNPATH makes the loader
# search the current folder: fails on any check that says no, and on an empty or relative
# RUNPATH entry other than one under $ORIGIN.
# Control flow integrity is left out: every object of ours carries the IBT and SHSTK note, but
# Debian 12's own C start-up files (Scrt1.o, crti.o, crtn.o) carry none, so no program linked
# on it, /usr/bin/ls included, gets the note in the end.
# Usage: check_hardening.sh FILE...
set -euo pipefail
hardening-check --nocfprotection "$@"
fail=0
for file in "$@"; do
    runpath=$(readelf -d "$file" | sed -n 's/.*R\(UN\)\?PATH.*\[\(.*\)\]/\2/p')
    [[ -n "$runpath" ]] || continue
    IFS=: read -r -a entries <<<"$runpath:"
    [[ "$runpath" != *: && "$runpath" != :* && "$runpath" != *::* ]] ||
        { echo "$file: an empty RUNPATH entry, the current folder: $runpath"; fail=1; }
    for entry in "${entries[@]}"; do
        [[ -z "$entry" || "$entry" == /* || "$entry" == '$ORIGIN' || "$entry" == '$ORIGIN/'* ]] ||
            { echo "$file: a RUNPATH entry relative to the current folder: $entry"; fail=1; }
    done
done
exit "$fail"
