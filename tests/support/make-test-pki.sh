#!/usr/bin/env bash
# Makes the test PKI at test time. Usage: make-test-pki.sh PKI_DIR TRUST_FILE
#
# PKI_DIR receives, each as NAME.key and NAME.pem:
#   root                 the trusted root (also written to TRUST_FILE)
#   intermediate         issued by root
#   developer            code-signing leaf of team TAMBLORT01, issued by intermediate
#   no-team              code-signing leaf without an OU, issued by intermediate
#   no-code-signing      TLS server leaf of team TAMBLORT01, issued by intermediate
#   untrusted-root       a root nobody trusts
#   untrusted-developer  code-signing leaf of team TAMBLORT01, issued by untrusted-root
#   other-team           code-signing leaf of team OTHERTEAM1, issued by intermediate
#   expired-developer    code-signing leaf of team TAMBLORT01 that expired in 2021
#   future-developer     code-signing leaf of team TAMBLORT01, valid only from 2100
# and chain.pem, the intermediate to carry in signatures.
#
# Running it again keeps a complete PKI and only rewrites TRUST_FILE; an incomplete one
# is made again from scratch, in a temporary folder renamed into place.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 PKI_DIR TRUST_FILE" >&2
  exit 2
fi
pki_dir=$1
trust_file=$2
team=TAMBLORT01

write_trust_file() {
  mkdir -p "$(dirname "$trust_file")"
  local temporary
  temporary=$(mktemp "$trust_file.XXXXXX")
  cp "$pki_dir/root.pem" "$temporary"
  chmod 644 "$temporary"
  mv -f "$temporary" "$trust_file"
}

# A PKI made before its newest certificate was added counts as incomplete.
if [ -f "$pki_dir/complete" ] && [ -f "$pki_dir/future-developer.pem" ]; then
  write_trust_file
  exit 0
fi

mkdir -p "$(dirname "$pki_dir")"
work=$(mktemp -d "$pki_dir.new.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

cat > extensions.cnf <<'EOF'
[root]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[intermediate]
basicConstraints = critical, CA:true, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[code_signing]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[tls_server]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF

new_key() {  # NAME [rsa]
  if [ "${2:-}" = rsa ]; then
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null
  else
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"
  fi
}

new_root() {  # NAME SUBJECT
  new_key "$1"
  openssl req -new -x509 -key "$1.key" -subj "$2" -days 3650 -sha256 \
    -addext "basicConstraints=critical,CA:true" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$1.pem"
}

new_certificate() {  # NAME SUBJECT ISSUER EXTENSIONS [rsa]
  new_key "$1" "${5:-}"
  openssl req -new -key "$1.key" -subj "$2" -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -set_serial "0x$(openssl rand -hex 8)" \
    -days 3650 -sha256 -extfile extensions.cnf -extensions "$4" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr"
}

# Issued with the given validity (YYYYMMDDHHMMSSZ), which `openssl x509` cannot set.
new_dated_certificate() {  # NAME SUBJECT ISSUER EXTENSIONS START END
  new_key "$1"
  openssl req -new -key "$1.key" -subj "$2" -out "$1.csr"
  mkdir -p "$1.ca"
  : > "$1.ca/index.txt"
  openssl rand -hex 8 > "$1.ca/serial"
  cat > "$1.ca/ca.cnf" <<CNF
[ca]
default_ca = dated
[dated]
database = $1.ca/index.txt
serial = $1.ca/serial
new_certs_dir = $1.ca
default_md = sha256
policy = anything
[anything]
organizationName = optional
organizationalUnitName = optional
commonName = supplied
CNF
  openssl ca -batch -config "$1.ca/ca.cnf" -cert "$3.pem" -keyfile "$3.key" -in "$1.csr" \
    -out "$1.pem" -startdate "$5" -enddate "$6" -extfile extensions.cnf -extensions "$4" \
    -notext -preserveDN 2>/dev/null
  rm -rf "$1.csr" "$1.ca"
}

new_root root "/O=Tamblor Test/CN=Tamblor Test Root"
new_certificate intermediate "/O=Tamblor Test/CN=Tamblor Test Developer CA" root intermediate
new_certificate developer "/O=Tamblor Test/OU=$team/CN=Tamblor Developer: Test ($team)" \
  intermediate code_signing
new_certificate no-team "/O=Tamblor Test/CN=Tamblor Developer: No Team" intermediate code_signing rsa
new_certificate no-code-signing "/O=Tamblor Test/OU=$team/CN=www.tamblor.test" intermediate tls_server
new_root untrusted-root "/O=Somebody Else/CN=Untrusted Root"
new_certificate untrusted-developer "/O=Somebody Else/OU=$team/CN=Impostor ($team)" \
  untrusted-root code_signing
new_certificate other-team "/O=Other Test/OU=OTHERTEAM1/CN=Other Developer (OTHERTEAM1)" \
  intermediate code_signing
new_dated_certificate expired-developer "/O=Tamblor Test/OU=$team/CN=Retired ($team)" \
  intermediate code_signing 20200101000000Z 20210101000000Z
new_dated_certificate future-developer "/O=Tamblor Test/OU=$team/CN=Early ($team)" \
  intermediate code_signing 21000101000000Z 21010101000000Z
cp intermediate.pem chain.pem
rm -f extensions.cnf
touch complete

# Replace whatever incomplete attempt was there.
rm -rf "$pki_dir"
mv "$work" "$pki_dir"
trap - EXIT
write_trust_file
