#!/usr/bin/env bash
# Formats every manual page in FOLDER with man -l and fails on any warning
# of the formatter (a bad macro, an escape it does not know, a line it
# cannot break).
#
#   read-man-pages.sh FOLDER
set -euo pipefail
folder=${1:?usage: read-man-pages.sh FOLDER}
status=0
pages=("$folder"/*.[1-8])
[[ -f "${pages[0]}" ]] || { echo "no manual pages in $folder" >&2; exit 1; }
for page in "${pages[@]}"; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) || status=1
  if [[ -n "$warnings" ]]; then
    echo "$(basename "$page"): $warnings" >&2
    status=1
  fi
done
echo "read ${#pages[@]} manual pages"
exit $status
