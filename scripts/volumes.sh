# shellcheck shell=bash
# The disk-image volumes of the images below one folder, for the demo and the benchmark
# to find and take down what they mounted, and nothing that other work mounted. Sourced.

# volumes_of_images_in FOLDER: the mount points, one a line, of the images whose file
# lies below FOLDER (also once removed or renamed): a squashfuse daemon reading one, named
# or handed as /dev/fd/N, or the kernel's squashfs on a loop device backed by one.
volumes_of_images_in() {
  local folder=$1 process image device
  local -a arguments
  for process in /proc/[0-9]*; do
    mapfile -d '' -t arguments 2>/dev/null < "$process/cmdline" || continue
    [ "${#arguments[@]}" -ge 3 ] || continue
    case $(basename "${arguments[0]}") in squashfuse | squashfuse_ll) ;; *) continue ;; esac
    image=${arguments[-2]}
    case $image in /dev/fd/*) image=$(readlink "$process/fd/${image#/dev/fd/}" 2>/dev/null) ;; esac
    case $image in "$folder"/*) echo "${arguments[-1]}" ;; esac
  done
  for image in /sys/block/loop*/loop/backing_file; do
    case $(cat "$image" 2>/dev/null) in "$folder"/*) ;; *) continue ;; esac
    device=/dev/$(basename "$(dirname "$(dirname "$image")")")
    findmnt -rn -o TARGET -S "$device" || true
  done
}

# detach_volumes_of_images_in HDIUTIL FOLDER: detaches them with the disk-image tool.
detach_volumes_of_images_in() {
  local hdiutil=$1 folder=$2 mount_point
  volumes_of_images_in "$folder" | while read -r mount_point; do
    "$hdiutil" detach "$mount_point" >/dev/null 2>&1 || true
  done
}
