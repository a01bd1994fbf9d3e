#!/usr/bin/env bash
# Generates the test and demo PKI with openssl into OUTDIR (created; an
# existing OUTDIR is replaced). No key leaves OUTDIR and none is committed.
#
#   trusted-root         self-signed root, the only trust anchor (anchors/)
#   intermediate         CA under trusted-root
#   foreign-root         self-signed root that no anchor names
#   signers (each NAME.key, NAME.pem, NAME-chain.pem = certificates to embed):
#     trusted   leaf under intermediate, code signing, pinned
#     second    second leaf under intermediate, code signing, pinned
#     unpinned  leaf under intermediate, code signing, not in the list
#     expired   leaf under intermediate, code signing, pinned, expired in 2021
#     noeku     leaf under intermediate, serverAuth only
#     foreign   leaf under foreign-root, code signing
#   trusted-list.json    compact trusted list pinning trusted, second and
#                        expired under root index 0 (trusted-root)
#
# Usage: make-test-pki.sh OUTDIR
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
out=$1
tmp="${out}.tmp.$$"
rm -rf "$tmp"
mkdir -p "$tmp/anchors" "$tmp/ca/new"
trap 'rm -rf "$tmp"' EXIT
umask 077

cat > "$tmp/ext.cnf" <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[root]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[intermediate]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[codesign]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[server]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ca]
default_ca = ca_default
[ca_default]
dir = CADIR
database = $dir/index.txt
new_certs_dir = $dir/new
serial = $dir/serial
default_md = sha256
policy = policy_any
unique_subject = no
email_in_dn = no
[policy_any]
commonName = supplied
organizationName = optional
CNF
sed -i "s|CADIR|$tmp/ca|" "$tmp/ext.cnf"
: > "$tmp/ca/index.txt"
echo 01 > "$tmp/ca/serial"

key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$tmp/$1.key" 2>/dev/null; }
serial() { echo "0x$(openssl rand -hex 8)"; }

root() {  # name subject
  key "$1"
  openssl req -x509 -new -key "$tmp/$1.key" -subj "$2" -days 3650 -sha256 \
    -config "$tmp/ext.cnf" -extensions root -set_serial "$(serial)" -out "$tmp/$1.pem"
}

issue() {  # name subject issuer profile
  key "$1"
  openssl req -new -key "$tmp/$1.key" -subj "$2" -config "$tmp/ext.cnf" -out "$tmp/$1.csr"
  openssl x509 -req -in "$tmp/$1.csr" -CA "$tmp/$3.pem" -CAkey "$tmp/$3.key" \
    -set_serial "$(serial)" -days 1825 -sha256 -extfile "$tmp/ext.cnf" -extensions "$4" \
    -out "$tmp/$1.pem" 2>/dev/null
  rm -f "$tmp/$1.csr"
}

root trusted-root "/O=Ostrel Test/CN=Ostrel Test Root"
root foreign-root "/O=Ostrel Foreign/CN=Ostrel Foreign Root"
issue intermediate "/O=Ostrel Test/CN=Ostrel Test Code Signing CA" trusted-root intermediate
issue trusted "/O=Ostrel Test/CN=Ostrel Trusted Signer" intermediate codesign
issue second "/O=Ostrel Test/CN=Ostrel Second Signer" intermediate codesign
issue unpinned "/O=Ostrel Test/CN=Ostrel Unpinned Signer" intermediate codesign
issue noeku "/O=Ostrel Test/CN=Ostrel Server Only" intermediate server
issue foreign "/O=Ostrel Foreign/CN=Ostrel Foreign Signer" foreign-root codesign

# The expired leaf needs dates in the past, which only `openssl ca` sets.
key expired
openssl req -new -key "$tmp/expired.key" -subj "/O=Ostrel Test/CN=Ostrel Expired Signer" \
  -config "$tmp/ext.cnf" -out "$tmp/expired.csr"
openssl ca -batch -config "$tmp/ext.cnf" -cert "$tmp/intermediate.pem" -keyfile "$tmp/intermediate.key" \
  -in "$tmp/expired.csr" -out "$tmp/expired.pem" -notext -startdate 20200101000000Z \
  -enddate 20210101000000Z -extfile "$tmp/ext.cnf" -extensions codesign 2>/dev/null
rm -rf "$tmp/expired.csr" "$tmp/ca"

for leaf in trusted second unpinned expired noeku; do
  cp "$tmp/intermediate.pem" "$tmp/$leaf-chain.pem"
done
: > "$tmp/foreign-chain.pem"
cp "$tmp/trusted-root.pem" "$tmp/anchors/trusted-root.pem"

# --- the trusted list --------------------------------------------------------
hex() { od -An -tx1 -v | tr -d ' \n'; }

# The DER of the n-th element of a certificate's TBSCertificate (1 version,
# 4 issuer, 6 subject), as hex.
tbs_field() {  # cert.pem n
  openssl x509 -in "$1" -outform DER -out "$tmp/field.der"
  local line off hl len
  line=$(openssl asn1parse -inform DER -in "$tmp/field.der" | grep ':d=2 ' | sed -n "${2}p")
  off=$(echo "$line" | sed -E 's/^ *([0-9]+):.*/\1/')
  hl=$(echo "$line" | sed -E 's/.*hl= *([0-9]+).*/\1/')
  len=$(echo "$line" | sed -E 's/.* l= *([0-9]+).*/\1/')
  tail -c +"$((off + 1))" "$tmp/field.der" | head -c "$((hl + len))" | hex
  rm -f "$tmp/field.der"
}
public_key() {  # cert.pem: the subject public key bits (DER RSAPublicKey)
  openssl x509 -in "$1" -noout -pubkey | openssl rsa -pubin -RSAPublicKey_out -outform DER 2>/dev/null | hex
}
thumbprint() {
  openssl x509 -in "$1" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' | tr 'A-F' 'a-f'
}
record() {  # name root-index
  printf '{"TRUSTED_CERT_PK":"%s","TRUSTED_CERT_SUBJECT":"%s","trustedRootRecordIndex":%s}' \
    "$(public_key "$tmp/$1.pem")" "$(tbs_field "$tmp/$1.pem" 6)" "$2"
}
{
  printf '{"trustedCerts":[%s,%s,%s],' "$(record trusted 0)" "$(record second 0)" "$(record expired 0)"
  printf '"trustedRoot":[{"assignedIndex":0,"issuer":"%s","thumbPrint":"%s"}]}' \
    "$(tbs_field "$tmp/trusted-root.pem" 4)" "$(thumbprint "$tmp/trusted-root.pem")"
} > "$tmp/trusted-list.json"

rm -f "$tmp/ext.cnf"
chmod 644 "$tmp"/*.pem "$tmp"/anchors/*.pem "$tmp/trusted-list.json"
rm -rf "$out"
mv "$tmp" "$out"
trap - EXIT
touch "$out/.complete"
