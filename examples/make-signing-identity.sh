#!/usr/bin/env bash
# Makes a code-signing identity for an app's developer team with openssl: a root (the
# one certificate the updaters trust), an intermediate that issues signing
# certificates, and a signing certificate whose OU is the team identifier.
#
# Usage: make-signing-identity.sh DIR TEAM [ORGANIZATION]
#
# DIR receives root.key/root.pem, intermediate.key/intermediate.pem,
# developer.key/developer.pem and chain.pem (the intermediate, which signatures carry).
# The keys are readable by their owner only. Keep root.key offline: only the
# intermediate and the developer certificate are needed to sign.
set -euo pipefail

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 DIR TEAM [ORGANIZATION]" >&2
  exit 2
fi
mkdir -p "$1"
cd "$1"
TEAM=$2
ORGANIZATION=${3:-$TEAM}

# --- recipe: docs/app-developers.md shows these lines as they are ---
umask 077
cat > extensions.cnf <<'CNF'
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
CNF
# The root: self-signed, ten years.
openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 \
  -keyout root.key -out root.pem -days 3650 -subj "/O=$ORGANIZATION/CN=$ORGANIZATION Root" \
  -addext "basicConstraints=critical,CA:true" -addext "keyUsage=critical,keyCertSign,cRLSign"
# The intermediate, issued by the root.
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout intermediate.key -out intermediate.csr -subj "/O=$ORGANIZATION/CN=$ORGANIZATION Signing CA"
openssl x509 -req -in intermediate.csr -CA root.pem -CAkey root.key -sha256 -days 3650 \
  -set_serial "0x$(openssl rand -hex 16)" -extfile extensions.cnf -extensions intermediate \
  -out intermediate.pem
# The signing certificate: code signing only, the team in the OU.
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout developer.key -out developer.csr -subj "/O=$ORGANIZATION/OU=$TEAM/CN=$ORGANIZATION ($TEAM)"
openssl x509 -req -in developer.csr -CA intermediate.pem -CAkey intermediate.key -sha256 -days 825 \
  -set_serial "0x$(openssl rand -hex 16)" -extfile extensions.cnf -extensions code_signing \
  -out developer.pem
cp intermediate.pem chain.pem
chmod 644 root.pem intermediate.pem developer.pem chain.pem
rm intermediate.csr developer.csr extensions.cnf
# --- end of recipe ---
