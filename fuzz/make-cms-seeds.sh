#!/usr/bin/env bash
# Makes the CMS fuzzer's fixed trusted roots and its seed signatures over
# fuzz/data/cms-manifest, from a throw-away test PKI whose private keys are not kept.
# Usage: fuzz/make-cms-seeds.sh
set -euo pipefail
cd "$(dirname "$0")"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
../tests/support/make-test-pki.sh "$work/pki" "$work/roots.pem" >/dev/null 2>&1
pki=$work/pki
# Rewrites the seeds below; regression seeds kept beside them stay.
out=corpus/cms
mkdir -p "$out"

sign() {  # NAME SIGNER [openssl cms options...]
  local name=$1 signer=$2
  shift 2
  openssl cms -sign -binary -outform DER -md sha256 -in data/cms-manifest \
    -signer "$pki/$signer.pem" -inkey "$pki/$signer.key" "$@" -out "$out/$name"
}

cp "$work/roots.pem" data/cms-trusted-roots.pem
sign developer-with-chain developer -certfile "$pki/chain.pem"
sign developer-without-chain developer
sign no-team no-team -certfile "$pki/chain.pem"
sign no-code-signing no-code-signing -certfile "$pki/chain.pem"
sign untrusted untrusted-developer
sign attached developer -certfile "$pki/chain.pem" -nodetach
sign sha1 developer -certfile "$pki/chain.pem" -md sha1
sign no-attributes developer -certfile "$pki/chain.pem" -noattr
# Two signers: refused whatever they are.
openssl cms -sign -binary -outform DER -md sha256 -in data/cms-manifest \
  -signer "$pki/developer.pem" -inkey "$pki/developer.key" \
  -signer "$pki/no-team.pem" -inkey "$pki/no-team.key" -certfile "$pki/chain.pem" \
  -out "$out/two-signers"
# A signature over other bytes.
printf 'tamblor-seal 1\nidentifier com.tamblor.other\n' > "$work/other"
openssl cms -sign -binary -outform DER -md sha256 -in "$work/other" \
  -signer "$pki/developer.pem" -inkey "$pki/developer.key" -certfile "$pki/chain.pem" \
  -out "$out/other-content"
head -c 200 "$out/developer-with-chain" > "$out/truncated"
