#!/usr/bin/env bash
# scripts/win64-sources.sh: a folder with its SHA256SUMS is used as it is;
# otherwise the pinned tarballs are fetched from a mirror (here a local HTTP
# server over stand-ins) and kept only when they match their pins; a
# tarball the mirror does not serve is exit 3, one that does not match is
# exit 1 with nothing of it kept.
set -uo pipefail
script=$1
work=$(mktemp -d)
server=
trap '[ -n "$server" ] && kill "$server"; rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL $1"; failures=$((failures + 1)); }

mkdir -p "$work/mirror/pool" "$work/given"
for t in a_1.orig.tar.gz b_2.orig.tar.xz; do printf 'stand-in for %s\n' "$t" >"$work/mirror/pool/$t"; done
pin() { echo "$(sha256sum "$work/mirror/pool/$1" | cut -d' ' -f1)  $1  pool/$1"; }
{ echo "# pins"; pin a_1.orig.tar.gz; pin b_2.orig.tar.xz; } >"$work/pins"
touch "$work/given/SHA256SUMS"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/mirror" >/dev/null 2>&1 &
server=$!
for _ in $(seq 50); do curl -fs "http://127.0.0.1:$port/" >/dev/null && break; sleep 0.1; done
export OSTREL_DEBIAN_MIRROR=http://127.0.0.1:$port OSTREL_WIN64_PINS=$work/pins

out=$("$script" "$work/given" "$work/cache0" 2>&1) && [ "$out" = "$work/given" ] &&
  [ ! -e "$work/cache0" ] && echo "ok   given folder used" || fail "given folder: $out"

out=$("$script" "$work/absent" "$work/cache" 2>/dev/null)
if [ "$out" = "$work/cache" ] && (cd "$work/cache" && sha256sum --quiet --strict -c SHA256SUMS) &&
   [ "$(wc -l <"$work/cache/SHA256SUMS")" -eq 2 ]; then echo "ok   fetched and summed"; else fail "fetch: $out"; fi

rm "$work/mirror/pool/a_1.orig.tar.gz"   # kept from the last run: not fetched again
"$script" "$work/absent" "$work/cache" >/dev/null 2>&1 && echo "ok   cached tarballs kept" || fail "cache reuse"

"$script" "$work/absent" "$work/cache-404" >/dev/null 2>&1
rc=$?; [ "$rc" -eq 3 ] && [ ! -e "$work/cache-404/SHA256SUMS" ] && echo "ok   not served: 3" || fail "not served: exit $rc"

printf 'stand-in for a_1.orig.tar.gz, altered\n' >"$work/mirror/pool/a_1.orig.tar.gz"
"$script" "$work/absent" "$work/cache-bad" >/dev/null 2>&1
rc=$?
if [ "$rc" -eq 1 ] && ! compgen -G "$work/cache-bad/a_1*" >/dev/null && [ ! -e "$work/cache-bad/SHA256SUMS" ]; then
  echo "ok   altered tarball refused"; else fail "altered: exit $rc, $(ls "$work/cache-bad")"; fi

[ "$failures" -eq 0 ]
