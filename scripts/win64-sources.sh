#!/usr/bin/env bash
# Usage: win64-sources.sh SRC_DIR CACHE_DIR
#
# Prints the folder that holds the Windows build's source tarballs and a
# SHA256SUMS covering them: SRC_DIR when it has its SHA256SUMS, otherwise
# CACHE_DIR, filled from Debian's archive with the tarballs pinned in
# win64-sources.txt. Every fetched file must match its pinned checksum
# before it counts; a file already in CACHE_DIR that matches is kept.
#
# Exit codes: 0 the folder is printed; 1 a fetched file does not match its
# checksum (nothing of it is kept); 3 the archive cannot serve a pinned
# tarball (no network, or the version has left the archive: update the pins).
# OSTREL_DEBIAN_MIRROR replaces http://deb.debian.org, OSTREL_WIN64_PINS the
# pin list (tests use both).
set -euo pipefail

if [ "$#" -ne 2 ]; then
  echo "usage: $0 SRC_DIR CACHE_DIR" >&2
  exit 2
fi
src_dir=$1
cache_dir=$2
pins=${OSTREL_WIN64_PINS:-"$(cd "$(dirname "$0")" && pwd)/win64-sources.txt"}
mirror=${OSTREL_DEBIAN_MIRROR:-http://deb.debian.org}

if [ -f "$src_dir/SHA256SUMS" ]; then
  echo "$src_dir"
  exit 0
fi

mkdir -p "$cache_dir"
sums="$cache_dir/SHA256SUMS.partial"
: >"$sums"
while read -r sha file path; do
  case "$sha" in '' | \#*) continue ;; esac
  target="$cache_dir/$file"
  if [ -f "$target" ] && echo "$sha  $target" | sha256sum --quiet --strict -c 2>/dev/null; then
    echo "$sha  $file" >>"$sums"
    continue
  fi
  echo "win64-sources: fetching $file" >&2
  if ! curl -fsSL --retry 2 --connect-timeout 20 --max-time 600 -o "$target.part" "$mirror/$path"; then
    rm -f "$target.part"
    echo "win64-sources: $mirror/$path cannot be fetched (no network, or the archive no longer serves this version)" >&2
    exit 3
  fi
  if ! echo "$sha  $target.part" | sha256sum --quiet --strict -c 2>/dev/null; then
    rm -f "$target.part"
    echo "win64-sources: $file from $mirror does not match its pinned checksum; not used" >&2
    exit 1
  fi
  mv "$target.part" "$target"
  echo "$sha  $file" >>"$sums"
done <"$pins"
mv "$sums" "$cache_dir/SHA256SUMS"
echo "$cache_dir"
