#!/usr/bin/env bash
# Fails on any mandoc warning in the built pages, except the empty paragraph macros that
# scdoc writes after every heading (harmless, and not in our hands).
# Usage: lint.sh PAGE...
set -uo pipefail
warnings=$(mandoc -T lint -W warning "$@" 2>&1 | grep -v -e 'skipping paragraph macro: PP empty' \
                                                   -e 'skipping paragraph macro: PP after SH')
if [ -n "$warnings" ]; then
  printf '%s\n' "$warnings"
  exit 1
fi
echo "$# pages, no warnings"
