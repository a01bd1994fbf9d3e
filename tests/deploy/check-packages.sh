#!/usr/bin/env bash
# Checks the Debian packages that deploy/build-packages.sh wrote to DEBDIR:
#
#  1. what each package holds: programs, stripped, with their manual pages
#     (read by man -l without a warning); the units, and every target of
#     their Documentation=; the libraries with their SONAMEs and shlibs; the
#     public headers and nothing else; the detached debug symbols;
#  2. lintian: no error, and no warning that deploy/README.md does not list
#     with its reason;
#  3. in a copy-on-write view of this machine (an overlay of / in a mount
#     namespace of its own; needs root): install, the account and folders,
#     an upgrade that keeps what the host and the operator made, and a
#     purge that leaves nothing the packages made and everything the
#     operator put there; where systemd runs, that the upgrade restarted the
#     host;
#  4. in a second such view holding no development package beyond those
#     libostrel-dev depends on (the others are removed there), the -dev
#     package alone builds the sample plugins, the sample servicer, a host
#     and a C servicer with CMake and with pkg-config, and the host loads
#     the sample plugin signed by ostrel_sign_library().
#
#   tests/deploy/check-packages.sh DEBDIR
set -euo pipefail

debdir=$(cd "${1:?usage: check-packages.sh DEBDIR}" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)

# Parts 3 and 4 mount overlays: run in a mount namespace of our own, so
# every mount goes with this process.
if [[ -z "${OSTREL_CHECK_NS:-}" && $(id -u) -eq 0 ]] && unshare -m true 2>/dev/null; then
  exec env OSTREL_CHECK_NS=1 unshare -m --propagation private "$0" "$@"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-packages.XXXXXX")
cleanup() {
  if [[ -n "${OSTREL_CHECK_NS:-}" ]]; then
    # Deepest first.
    findmnt -rn -o TARGET | grep "^$work/" | sort -r | xargs -r -n1 umount -l 2>/dev/null || true
  fi
  # Never into a mount that is still there (the views bind the machine's /dev).
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

status=0
fail() {
  echo "FAIL: $*" >&2
  status=1
}
skip() { echo "SKIP: $*"; }

shopt -s nullglob
declare -A deb
for pkg in ostrel libostrel0 libostrel-dev ostrel-dbgsym libostrel0-dbgsym; do
  found=("$debdir/${pkg}_"*.deb)
  if [[ ${#found[@]} -ne 1 ]]; then
    echo "expected one ${pkg}_*.deb in $debdir, found ${#found[@]}" >&2
    exit 1
  fi
  deb[$pkg]=${found[0]}
  mkdir -p "$work/x/$pkg" "$work/c"
  dpkg-deb -x "${deb[$pkg]}" "$work/x/$pkg"
  dpkg-deb -e "${deb[$pkg]}" "$work/c/$pkg"
  echo "$(basename "${deb[$pkg]}"): $(stat -c %s "${deb[$pkg]}") bytes," \
    "installed $(dpkg-deb -f "${deb[$pkg]}" Installed-Size) KiB"
done
version=$(dpkg-deb -f "${deb[ostrel]}" Version)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

# --- 1. Contents ------------------------------------------------------------
x=$work/x
for program in ostrel-host ostrel-codesign ostrel-registry ostrel-wsclient; do
  file=$x/ostrel/usr/bin/$program
  [[ -x "$file" ]] || { fail "ostrel has no /usr/bin/$program"; continue; }
  readelf -S "$file" | grep -q '\.debug_info' && fail "$program is not stripped"
  readelf -S "$file" | grep -q '\.gnu_debuglink' || fail "$program has no debug link"
done
for page in man1/ostrel-codesign.1 man1/ostrel-wsclient.1 man8/ostrel-host.8 man8/ostrel-registry.8; do
  file=$x/ostrel/usr/share/man/$page.gz
  [[ -f "$file" ]] || { fail "ostrel has no manual page $page"; continue; }
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$file" 2>&1 >/dev/null || echo "man -l failed")
  [[ -z "$warnings" ]] || fail "$page: $warnings"
done
units=$x/ostrel/lib/systemd/system
for unit in ostrel-host.service ostrel-servicer@.service; do
  [[ -f "$units/$unit" ]] || { fail "ostrel has no /lib/systemd/system/$unit"; continue; }
  for target in $(sed -n 's/^Documentation=//p' "$units/$unit"); do
    case "$target" in
      file://*) [[ -f "$x/ostrel${target#file://}" ]] || fail "$unit: Documentation $target is not shipped" ;;
      man:*)
        page=${target#man:}
        name=${page%(*}
        section=${page#*(}
        section=${section%)}
        [[ -f "$x/ostrel/usr/share/man/man$section/$name.$section.gz" ]] ||
          fail "$unit: Documentation $target is not shipped"
        ;;
      *) fail "$unit: Documentation $target is neither a file nor a manual page" ;;
    esac
  done
done
grep -q -- "--plugins /usr/lib/$multiarch/ostrel/plugins --plugins /etc/ostrel/plugins.d " \
  "$units/ostrel-host.service" || fail "the host unit does not read the packaged and the operator's plugin folders"
for dir in "usr/lib/$multiarch/ostrel/plugins" etc/ostrel/plugins.d etc/ostrel/trust-anchors; do
  [[ -d "$x/ostrel/$dir" ]] || fail "ostrel has no folder /$dir"
done

for lib in libostrel libostrelcommon libostrel_servicer; do
  real=("$x/libostrel0/usr/lib/$multiarch/$lib.so.0."*)
  if [[ ${#real[@]} -ne 1 ]]; then
    fail "libostrel0 has no $lib.so.0.*"
    continue
  fi
  soname=$(readelf -d "${real[0]}" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [[ "$soname" == "$lib.so.0" ]] || fail "$lib: SONAME '$soname', not $lib.so.0"
  [[ -L "$x/libostrel0/usr/lib/$multiarch/$lib.so.0" ]] || fail "libostrel0 has no link $lib.so.0"
  [[ -L "$x/libostrel-dev/usr/lib/$multiarch/$lib.so" ]] || fail "libostrel-dev has no link $lib.so"
  readelf -S "${real[0]}" | grep -q '\.debug_info' && fail "$lib is not stripped"
  readelf -d "${real[0]}" | grep -Eq '\((RPATH|RUNPATH)\)' && fail "$lib has a run path"
  grep -q "^$lib 0 libostrel0 " "$work/c/libostrel0/shlibs" || fail "shlibs does not name $lib 0"
done
for binary in "$x"/ostrel/usr/bin/*; do
  readelf -d "$binary" | grep -Eq '\((RPATH|RUNPATH)\)' && fail "$(basename "$binary") has a run path"
done
debug_files=$(find "$x/ostrel-dbgsym" "$x/libostrel0-dbgsym" -path '*/usr/lib/debug/.build-id/*.debug' | wc -l)
[[ $debug_files -eq 7 ]] || fail "expected 7 detached .debug files (4 programs, 3 libraries), found $debug_files"

# The installed headers are exactly the public roots' headers.
(cd "$x/libostrel-dev/usr/include/ostrel" && ls) | sort >"$work/headers.installed"
(cd "$src" && ls includes/ostrel/*.h common/include/ostrel/*.h pluginmanager/include/ostrel/*.h \
  pluginmanager/posix/include/ostrel/*.h servicer/include/ostrel/*.h) | xargs -n1 basename | sort >"$work/headers.public"
diff -u "$work/headers.public" "$work/headers.installed" >&2 ||
  fail "libostrel-dev's headers differ from the public headers (- public only, + installed only)"
for pc in ostrel-headers ostrel-common ostrel ostrel-servicer; do
  [[ -f "$x/libostrel-dev/usr/lib/$multiarch/pkgconfig/$pc.pc" ]] || fail "libostrel-dev has no $pc.pc"
done
for file in OstrelConfig.cmake OstrelConfigVersion.cmake OstrelTargets.cmake OstrelSign.cmake; do
  [[ -f "$x/libostrel-dev/usr/lib/$multiarch/cmake/Ostrel/$file" ]] || fail "libostrel-dev has no $file"
done
# What OstrelConfig.cmake finds, libostrel-dev depends on.
dev_depends=$(dpkg-deb -f "${deb[libostrel-dev]}" Depends)
for needed in cppzmq-dev libgoogle-glog-dev "libostrel0 (= $version)"; do
  [[ ", $dev_depends," == *", $needed,"* ]] || fail "libostrel-dev does not depend on $needed: $dev_depends"
done

# The tools use the plugin manager's internal interfaces, which no SONAME
# covers: the host package takes the libraries of its own build.
[[ ", $(dpkg-deb -f "${deb[ostrel]}" Depends)," == *", libostrel0 (= $version),"* ]] ||
  fail "ostrel does not depend on libostrel0 (= $version)"

for pkg in ostrel libostrel0 libostrel-dev; do
  doc=$x/$pkg/usr/share/doc/$pkg
  [[ -f "$doc/copyright" ]] || fail "$pkg has no copyright file"
  grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$doc/copyright" ||
    fail "$pkg: the copyright file is not machine-readable"
  [[ -f "$doc/changelog.gz" ]] || fail "$pkg has no changelog.gz"
  maintainer=$(dpkg-deb -f "${deb[$pkg]}" Maintainer)
  [[ -n "${MAINTAINER:-}" && "$maintainer" != "$MAINTAINER" ]] && fail "$pkg: Maintainer '$maintainer', not '$MAINTAINER'"
  [[ "$maintainer" == *@* && "$maintainer" != *@localhost* ]] || fail "$pkg: Maintainer '$maintainer'"
done
echo "contents: checked"

# --- 2. lintian -------------------------------------------------------------
# Tags deploy/README.md lists as accepted, each with its reason: lines
# "- `tag` ..." under its heading "Lintian warnings".
mapfile -t accepted < <(sed -n '/^## Lintian warnings/,/^## /s/^- `\([a-z0-9-]*\)`.*/\1/p' "$src/deploy/README.md")
lintian --tag-display-limit 0 "${deb[@]}" >"$work/lintian.txt" 2>&1 || true
grep -v -e '^running with root privileges' -e '^N: ' "$work/lintian.txt" || true
while IFS= read -r line; do
  kind=${line%%:*}
  tag=$(awk '{print $3}' <<<"$line")
  case "$kind" in
    E) fail "lintian: $line" ;;
    W) [[ " ${accepted[*]} " == *" $tag "* ]] || fail "lintian warning not listed in deploy/README.md: $line" ;;
  esac
done < <(grep -E '^[EW]: ' "$work/lintian.txt" || true)
grep -qE '^(E|W|I|P|X|O): |^$' "$work/lintian.txt" || [[ ! -s "$work/lintian.txt" ]] ||
  grep -q '^running with root' "$work/lintian.txt" || fail "lintian did not run: $(head -3 "$work/lintian.txt")"
echo "lintian: checked"

# --- 3 and 4 need an overlay of / -------------------------------------------
if [[ -z "${OSTREL_CHECK_NS:-}" ]]; then
  skip "install, upgrade, purge and the -dev build need root and a mount namespace (unshare -m)"
  exit $status
fi

# A copy-on-write view of / at $work/NAME/root, its changes in
# $work/NAME/upper. The view has its own dpkg database and accounts.
make_root() {
  local name=$1
  mkdir -p "$work/$name/upper" "$work/$name/work" "$work/$name/root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$work/$name/upper,workdir=$work/$name/work" "$work/$name/root"
  mount -t proc proc "$work/$name/root/proc"
  mount --rbind /dev "$work/$name/root/dev"
  mount -t tmpfs tmpfs "$work/$name/root/run"
  mount -t tmpfs tmpfs "$work/$name/root/tmp"
  mkdir -p "$work/$name/root/tmp/debs"
  cp "${deb[@]}" "$work/$name/root/tmp/debs/"
}
# Runs a shell command line in a view, as root, with a clean environment.
in_root() {
  local name=$1
  shift
  chroot "$work/$name/root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive sh -ec "$*"
}
if ! make_root life 2>"$work/mount.log"; then
  skip "no overlay of / here ($(head -1 "$work/mount.log")): install, upgrade, purge and the -dev build not checked"
  exit $status
fi

# Whether systemd manages this machine (then the maintainer scripts talk to it).
systemd_runs=false
[[ -d /run/systemd/system && "$(cat /proc/1/comm)" == systemd ]] && systemd_runs=true

in_root life "dpkg -i /tmp/debs/ostrel_*.deb /tmp/debs/libostrel0_*.deb /tmp/debs/libostrel-dev_*.deb >/tmp/install.log 2>&1" ||
  fail "dpkg -i: $(cat "$work/life/root/tmp/install.log")"
in_root life 'ostrel-host --version && ostrel-codesign --version && ostrel-registry --version && ostrel-wsclient --version' >/dev/null ||
  fail "an installed program does not run"
IFS=: read -r _ _ uid _ _ home shell < <(in_root life 'getent passwd ostrel' || true)
[[ -n "$uid" && "$uid" -lt 1000 && "$shell" == /usr/sbin/nologin && "$home" == /var/lib/ostrel ]] ||
  fail "no system account ostrel with home /var/lib/ostrel and no login shell"
state=$(in_root life 'stat -c "%a %U" /var/lib/ostrel' || true)
[[ "$state" == "750 ostrel" ]] || fail "/var/lib/ostrel is '$state', not '750 ostrel'"
in_root life 'test -d /etc/ostrel/plugins.d && test -d /etc/ostrel/trust-anchors' || fail "no /etc/ostrel folders"

# What the host makes (its settings store, as the host's account), and what
# an operator puts beside it.
in_root life 'runuser -u ostrel -- ostrel-registry --registry /var/lib/ostrel/registry.db set disable-analytics true' ||
  fail "ostrel-registry could not write the store as ostrel"
operator_files=(etc/ostrel/plugins.d/local.so etc/ostrel/trusted-list.json etc/ostrel/trust-anchors/root.pem
  etc/ostrel/host.env var/lib/ostrel/operator-notes.txt)
for file in "${operator_files[@]}"; do
  echo "the operator's" >"$work/life/root/$file"
done

# Upgrade: the same packages as version+1.
for pkg in ostrel libostrel0 libostrel-dev; do
  mkdir -p "$work/repack"
  dpkg-deb -R "${deb[$pkg]}" "$work/repack/$pkg"
  sed -i -e "s/^Version: .*/Version: $version+check1/" -e "s/(= $version)/(= $version+check1)/g" \
    "$work/repack/$pkg/DEBIAN/control"
  dpkg-deb -b "$work/repack/$pkg" "$work/life/root/tmp/debs/next-$pkg.deb" >/dev/null
done
if $systemd_runs; then
  skip "systemd runs here, but not in the overlay's chroot: the restart on upgrade is checked on the machine only by an install there"
else
  skip "systemd is not PID 1 here ($(cat /proc/1/comm)): the restart on upgrade (deb-systemd-invoke) cannot be observed"
fi
in_root life "dpkg -i /tmp/debs/next-*.deb >/tmp/upgrade.log 2>&1" ||
  fail "upgrade: $(cat "$work/life/root/tmp/upgrade.log")"
[[ "$(in_root life "dpkg-query -W -f='\${Version}' ostrel")" == "$version+check1" ]] || fail "upgrade did not install $version+check1"
[[ "$(in_root life 'ostrel-registry --registry /var/lib/ostrel/registry.db get disable-analytics')" == true ]] ||
  fail "the upgrade lost the settings store"
for file in "${operator_files[@]}"; do
  [[ -f "$work/life/root/$file" ]] || fail "the upgrade removed the operator's /$file"
done

# Remove, then purge.
in_root life 'dpkg --remove ostrel libostrel-dev libostrel0 >/tmp/remove.log 2>&1' ||
  fail "remove: $(cat "$work/life/root/tmp/remove.log")"
in_root life 'test -f /var/lib/ostrel/registry.db' || fail "remove (not purge) took the settings store"
in_root life 'dpkg --purge ostrel libostrel-dev libostrel0 >/tmp/purge.log 2>&1' ||
  fail "purge: $(cat "$work/life/root/tmp/purge.log")"
for file in "${operator_files[@]}"; do
  [[ -f "$work/life/root/$file" ]] || fail "purge removed the operator's /$file"
done
# Everything the view still holds that / does not: only dpkg's records, the
# logs and caches of the base system's triggers, the account (Debian keeps
# system accounts, so no later account inherits files of this one), and the
# operator's files with their folders.
allowed='^(var/lib/dpkg/|var/log/|var/cache/(man|ldconfig|debconf)/|etc/ld\.so\.cache$|etc/(passwd|group|shadow|gshadow)-?$|tmp/|run/)'
for file in "${operator_files[@]}"; do
  allowed+="|^${file//./\\.}\$"
done
# A folder counts when / does not have it (the others were only copied up
# to hold a change below them); the lock file is the account tools'; the
# empty state folder is deb-systemd-helper's, shared by every package with
# a unit.
allowed+='|^etc/\.pwd\.lock$|^var/lib/systemd/deb-systemd-helper-enabled$'
left=$(cd "$work/life/upper" && find . -mindepth 1 -printf '%y %P\n' |
  while read -r type path; do
    [[ $type == d && -d "/$path" ]] && continue
    [[ $type == c ]] && continue
    echo "$path"
  done | grep -Ev "$allowed" | grep -Ev '^(etc/ostrel|etc/ostrel/plugins\.d|etc/ostrel/trust-anchors|var/lib/ostrel)$' || true)
if [[ -n "$left" ]]; then
  fail "purge left behind: $(tr '\n' ' ' <<<"$left")"
fi
# Overlay whiteouts (character devices) are files of / that were deleted.
deleted=$(cd "$work/life/upper" && find . -type c -printf '%P\n' | grep -Ev '^(var/lib/dpkg/|var/log/|var/cache/)' || true)
[[ -z "$deleted" ]] || fail "the packages deleted files of the base system: $deleted"
echo "install, upgrade, remove, purge: checked"

# --- 4. libostrel-dev alone -------------------------------------------------
make_root dev
# The development packages allowed in the view: libostrel-dev's dependencies
# with theirs, what a C and C++ compiler needs, cmake and pkg-config, and
# OpenSSL's for the sample servicer, which uses OpenSSL itself.
closure() {
  local -A seen=()
  local queue=("$@") pkg deps
  while ((${#queue[@]})); do
    pkg=${queue[0]}
    queue=("${queue[@]:1}")
    [[ -n "${seen[$pkg]:-}" ]] && continue
    seen[$pkg]=1
    deps=$(dpkg-query -W -f='${Depends}, ${Pre-Depends}' "$pkg" 2>/dev/null || true)
    while IFS= read -r dep; do
      [[ -n "$dep" ]] && dpkg-query -W "$dep" >/dev/null 2>&1 && queue+=("$dep")
    done < <(tr ',|' '\n\n' <<<"$deps" | sed 's/([^)]*)//; s/:any//; s/ //g')
  done
  printf '%s\n' "${!seen[@]}"
}
mapfile -t keep < <(closure build-essential cmake pkg-config libssl-dev \
  $(dpkg-deb -f "${deb[libostrel-dev]}" Depends | tr ',' '\n' | sed 's/([^)]*)//; s/ //g' | grep -v '^libostrel0$'))
mapfile -t dev_installed < <(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" && $2 ~ /-dev$/ {print $2}')
remove=()
for pkg in "${dev_installed[@]}"; do
  [[ " ${keep[*]} " == *" $pkg "* ]] || remove+=("$pkg")
done
echo "removing in the -dev view: ${remove[*]:-nothing}"
if ((${#remove[@]})); then
  in_root dev "dpkg --purge --force-depends ${remove[*]} >/tmp/dev-remove.log 2>&1" ||
    fail "removing the other -dev packages: $(tail -5 "$work/dev/root/tmp/dev-remove.log")"
fi
in_root dev "dpkg -i /tmp/debs/libostrel0_*.deb /tmp/debs/libostrel-dev_*.deb >/tmp/install.log 2>&1" ||
  fail "dpkg -i libostrel0 libostrel-dev: $(cat "$work/dev/root/tmp/install.log")"
# The signing tool from the ostrel package, unpacked beside (not installed),
# and a test PKI made with openssl.
in_root dev "dpkg-deb -x /tmp/debs/ostrel_*.deb /tmp/tools"
mkdir -p "$work/dev/root/tmp/src"
cp -a "$src/samples" "$src/tests" "$src/scripts" "$work/dev/root/tmp/src/"
in_root dev '/tmp/src/scripts/make-test-pki.sh /tmp/pki >/dev/null'
in_root dev 'cmake -S /tmp/src/tests/deploy/consumer -B /tmp/consumer -DOSTREL_SOURCE_DIR=/tmp/src \
  -DOSTREL_CODESIGN=/tmp/tools/usr/bin/ostrel-codesign -DSIGN_KEY=/tmp/pki/trusted.key \
  -DSIGN_CERT=/tmp/pki/trusted.pem -DSIGN_CHAIN=/tmp/pki/trusted-chain.pem >/tmp/cmake.log 2>&1 &&
  cmake --build /tmp/consumer -j 3 >>/tmp/cmake.log 2>&1' ||
  fail "the CMake consumer does not build: $(tail -20 "$work/dev/root/tmp/cmake.log")"
in_root dev 'OSTREL_TRUST_ANCHORS=/tmp/pki/anchors/ /tmp/consumer/install_check_host \
  /tmp/consumer/signed/sample_native.so /tmp/pki/trusted-list.json >/tmp/run.log 2>&1 &&
  /tmp/consumer/install_check_servicer >>/tmp/run.log 2>&1' ||
  fail "the CMake-built host or servicer failed: $(tail -20 "$work/dev/root/tmp/run.log")"
in_root dev '/tmp/tools/usr/bin/ostrel-codesign verify --anchors /tmp/pki/anchors \
  --trusted-list /tmp/pki/trusted-list.json /tmp/consumer/loopback.so >/dev/null' ||
  fail "ostrel_sign_library() did not sign in place"
# The plain compiler lines of docs/plugin-author-guide.md.
in_root dev 'cd /tmp && mkdir -p pc && cd pc &&
  c++ -std=c++17 -fPIC -shared -fvisibility=hidden -o sample_native.so /tmp/src/samples/native/SampleNativePlugin.cpp \
    $(pkg-config --cflags --libs ostrel-headers) &&
  cc -std=c11 -fPIC -shared -o loopback.so -DLOOPBACK_DEFAULT_TOKEN=\"consumer\" /tmp/src/samples/loopback/Loopback.c \
    $(pkg-config --cflags ostrel-headers) &&
  c++ -std=c++17 -o host /tmp/src/tests/install/InstallCheckHost.cpp $(pkg-config --cflags --libs ostrel) &&
  cc -o servicer /tmp/src/tests/install/InstallCheckServicer.c $(pkg-config --cflags --libs ostrel-servicer) &&
  c++ -std=c++17 -o sample-servicer -DSAMPLE_DEFAULT_TOKEN=\"consumer\" -I/tmp/src \
    /tmp/src/samples/servicer/SampleServicer.cpp /tmp/src/samples/servicer/posix/SamplePlatform.cpp \
    $(pkg-config --cflags --libs ostrel-servicer libglog libcrypto) &&
  /tmp/tools/usr/bin/ostrel-codesign sign --key /tmp/pki/trusted.key --cert /tmp/pki/trusted.pem \
    --chain /tmp/pki/trusted-chain.pem sample_native.so &&
  OSTREL_TRUST_ANCHORS=/tmp/pki/anchors/ ./host ./sample_native.so /tmp/pki/trusted-list.json && ./servicer
  ' >"$work/pc.log" 2>&1 || fail "the pkg-config build or its host failed: $(tail -20 "$work/pc.log")"
echo "libostrel-dev alone, CMake and pkg-config: checked"
exit $status
