#!/usr/bin/env bash
# Builds the Debian binary packages (debian/) with dpkg-buildpackage from a
# copy of the source tree, into OUTDIR:
#   ostrel, libostrel0, libostrel-dev, ostrel-dbgsym, libostrel0-dbgsym
# plus the .buildinfo and .changes files.
#
#   deploy/build-packages.sh OUTDIR
#
# The packages' maintainer is MAINTAINER ("Full Name <address>"), else
# DEBFULLNAME and DEBEMAIL as Debian's tools read them, else git's
# user.name and user.email of the source tree. JOBS sets the build's
# parallelism; OSTREL_PACKAGE_CMAKE_FLAGS adds CMake arguments.
#
# The copy holds the files git tracks or would track (the working tree's
# state, uncommitted changes included, no build trees); dpkg-buildpackage
# writes next to the folder it builds in, so the copy is OUTDIR/ostrel-VERSION.
set -euo pipefail

out=${1:?usage: build-packages.sh OUTDIR}
src=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)

maintainer=${MAINTAINER:-}
if [[ -z "$maintainer" && -n "${DEBFULLNAME:-}" && -n "${DEBEMAIL:-}" ]]; then
  maintainer="$DEBFULLNAME <$DEBEMAIL>"
fi
if [[ -z "$maintainer" ]]; then
  name=$(git -C "$src" config user.name || true)
  mail=$(git -C "$src" config user.email || true)
  [[ -n "$name" && -n "$mail" ]] && maintainer="$name <$mail>"
fi
# One name and one address with a domain that is no local one; nothing the
# substitution below would read as its own syntax.
address_re='^[^<>|&\\@]+ <[^<>|&\\@ ]+@[^<>|&\\@ ]+\.[^<>|&\\@ ]+>$'
if [[ -z "$maintainer" ]]; then
  echo "build-packages: no maintainer: set MAINTAINER='Full Name <address>'" >&2
  exit 2
fi
if [[ ! "$maintainer" =~ $address_re || "$maintainer" =~ @(localhost|localdomain)[.\>] ]]; then
  echo "build-packages: MAINTAINER must read 'Full Name <user@domain>', not '$maintainer'" >&2
  exit 2
fi

version=$(sed -n '1s/^ostrel (\([^)]*\)).*/\1/p' "$src/debian/changelog")
project_version=$(sed -n 's/^project(Ostrel VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")
if [[ "${version%%-*}" != "$project_version" ]]; then
  echo "build-packages: debian/changelog is at $version, CMakeLists.txt at $project_version" >&2
  exit 1
fi

stage="$out/ostrel-$version"
rm -rf "$stage"
mkdir -p "$stage"
# Tracked and untracked-but-not-ignored files that exist (a deleted tracked
# file is left out).
(cd "$src" && git ls-files -z --cached --others --exclude-standard) |
  while IFS= read -r -d '' file; do
    [[ -e "$src/$file" || -L "$src/$file" ]] && printf '%s\0' "$file"
  done | tar -C "$src" --null -T - -cf - | tar -C "$stage" -xf -

sed -i "s|@MAINTAINER@|$maintainer|g" \
  "$stage/debian/control" "$stage/debian/changelog" "$stage/debian/copyright"
# The changelog's date is the release's, so two builds of one source give
# the same files.
cd "$stage"
export OSTREL_PACKAGE_CMAKE_FLAGS=${OSTREL_PACKAGE_CMAKE_FLAGS:-}
DEB_BUILD_OPTIONS="parallel=${JOBS:-$(nproc)} ${DEB_BUILD_OPTIONS:-}" \
  dpkg-buildpackage --build=binary --no-sign
echo "build-packages: packages in $out:"
ls -l "$out"/*.deb
