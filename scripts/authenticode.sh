#!/usr/bin/env bash
# Authenticode signing of the Windows build's files with the test PKI
# (cmake/OstrelTestPki.cmake), through osslsigncode on the build machine.
#
#   authenticode.sh sign PKI_DIR SIGNER IN OUT [CHAIN]
#       OUT = IN signed by PKI_DIR/SIGNER.key, embedding SIGNER.pem and the
#       certificates of CHAIN (default PKI_DIR/SIGNER-chain.pem); a
#       signature IN already carries is removed first. OUT may be IN.
#   authenticode.sh unsign IN OUT
#       OUT = IN without its signature (a copy when it has none).
#   authenticode.sh flip OFFSET FILE
#       Flips the low bit of the byte at OFFSET (counted from the end when
#       negative) in place.
#
# Every result is written beside OUT and renamed into place when complete.
set -euo pipefail

usage() {
  sed -n '4,14p' "$0" >&2
  exit 2
}
[[ $# -ge 1 ]] || usage
tool=${OSSLSIGNCODE:-osslsigncode}

# unsign_to IN OUT: OUT without signature; a file without one is copied.
unsign_to() {
  if ! "$tool" remove-signature -in "$1" -out "$2" >/dev/null 2>&1; then
    rm -f "$2"
    cp "$1" "$2"
  fi
}

case $1 in
  sign)
    [[ $# -eq 5 || $# -eq 6 ]] || usage
    pki=$2 signer=$3 in=$4 out=$5 chain=${6:-$2/$3-chain.pem}
    tmp="$out.signing.$$"
    trap 'rm -f "$tmp" "$tmp.unsigned" "$tmp.certs"' EXIT
    cat "$pki/$signer.pem" "$chain" >"$tmp.certs"
    unsign_to "$in" "$tmp.unsigned"
    "$tool" sign -certs "$tmp.certs" -key "$pki/$signer.key" -h sha256 \
      -in "$tmp.unsigned" -out "$tmp" >/dev/null
    mv -f "$tmp" "$out"
    ;;
  unsign)
    [[ $# -eq 3 ]] || usage
    tmp="$3.unsigning.$$"
    trap 'rm -f "$tmp"' EXIT
    unsign_to "$2" "$tmp"
    mv -f "$tmp" "$3"
    ;;
  flip)
    [[ $# -eq 3 ]] || usage
    offset=$2 file=$3
    size=$(stat -c %s "$file")
    (( offset < 0 )) && offset=$((size + offset))
    (( offset >= 0 && offset < size )) || { echo "authenticode.sh: offset $2 is outside $file" >&2; exit 1; }
    b=$(od -An -tu1 -j"$offset" -N1 "$file" | tr -d ' ')
    printf "$(printf '\\%03o' $((b ^ 1)))" | dd of="$file" bs=1 seek="$offset" conv=notrunc status=none
    ;;
  *)
    usage
    ;;
esac
