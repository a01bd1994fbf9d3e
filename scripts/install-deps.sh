#!/usr/bin/env bash
# Installs the Debian packages this project builds, tests and demos with
# (or the packages named as arguments).
# Idempotent: packages already present are left alone and nothing is fetched
# when everything is installed. Runs apt-get as root, or through sudo.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libzmq3-dev cppzmq-dev
  libgoogle-glog-dev
  libssl-dev openssl
  nlohmann-json3-dev
  libsqlite3-dev sqlite3
  libacl1-dev acl
  uuid-dev
  libgtest-dev libgmock-dev
  libbenchmark-dev
  libboost-dev
  libcpp-httplib-dev
  libcli11-dev
  clang-14 libclang-rt-14-dev clang-format clang-tidy-14 clang-tools-14
  curl binutils
  gnuplot-nox
  systemd libsystemd-dev dpkg-dev
)
# Named packages instead of the list above (the Windows cross build's tools).
if [ "$#" -gt 0 ]; then
  packages=("$@")
fi

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  as_root=(sudo -n)
else
  echo "install-deps: these Debian packages are missing: ${missing[*]}" >&2
  echo "install-deps: run this script as root or with password-less sudo, or install them yourself:" >&2
  echo "  apt-get install ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# A fresh machine may have no package lists yet; refresh them once if an
# install cannot find a package.
if ! "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; then
  "${as_root[@]}" apt-get update
  "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
