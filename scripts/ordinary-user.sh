#!/usr/bin/env bash
# Makes sure that the ordinary user the tests and the benchmark run as exists and may use
# FUSE the way a desktop user may, and prints its name. Run as root.
#
#   TAMBLOR_TEST_USER   the user, default tamblor-ci (a system user with a home, made
#                       when missing)
#
# Access to /dev/fuse is granted with an ACL, as a desktop's udev rules give it to the
# logged-in user (Debian's own rule makes the device 0666). The ACL lives as long as the
# device node, so it is set again on every run.
set -euo pipefail

user=${TAMBLOR_TEST_USER:-tamblor-ci}

if [ "$(id -u)" -ne 0 ]; then
  echo "ordinary-user: run as root" >&2
  exit 1
fi
if ! id -u "$user" >/dev/null 2>&1; then
  useradd --system --create-home --home-dir "/var/lib/$user" --shell /bin/bash "$user"
fi
[ -e /dev/fuse ] || modprobe fuse
setfacl -m "u:$user:rw" /dev/fuse
echo "$user"
