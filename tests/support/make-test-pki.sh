#!/usr/bin/env bash
# Makes the test PKI at test time. Usage: make-test-pki.sh PKI_DIR TRUST_FILE
set -euo pipefail
mkdir -p "$1" "$(dirname "$2")"
: > "$2"
