#!/usr/bin/env bash
# Installs the Debian 12 packages that the build, the tests, the benchmarks and the demo
# need, skipping those already present.
set -euo pipefail

# libplist: the disk-image tool's report and the tests' binary property lists; clang and
# its runtimes: the fuzzers; gnuplot: the benchmark's plot.
packages=(
  g++ cmake ninja-build pkg-config
  libgtest-dev
  libssl-dev openssl libplist-dev libxml2-dev nlohmann-json3-dev libutf8proc-dev
  libcurl4-openssl-dev ca-certificates   # the client library's downloads
  libzstd-dev   # deltas between builds: platform/linux/DeltaFormat.h
  squashfs-tools squashfuse fuse3  # disk images: platform/linux/DiskImageFormat.h
  e2fsprogs xfsprogs
  acl           # test-only: grants the tests' ordinary user /dev/fuse
  clang libclang-rt-14-dev
  gnuplot-nox
  clang-format shellcheck  # scripts/lint.sh, CI's first gate
  scdoc         # the manual pages
  nginx-light   # test-only and the demo: the web server that serves the releases
  # Test-only: the manual pages' lint and the packages' checks.
  mandoc lintian
  systemd       # test-only: systemd-socket-activate starts the update service, and
                # systemd-analyze checks its units
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
  echo "setup: updating the package lists"
  $sudo apt-get update -qq
  echo "setup: installing ${#missing[@]} packages: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: the ${#packages[@]} packages needed are installed"
fi
