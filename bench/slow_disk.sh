#!/usr/bin/env bash
# Runs the file-transfer benchmark's slow-disk rows against a real slow disk: an ext4 file system
# on a loop device whose writes the kernel's block layer holds to RATE MB/s, with the device's
# share of dirty page cache kept to 16 MiB (strictly), so a writer waits for the disk as it does
# for a USB stick instead of filling memory. Takes it all down afterwards. Needs root.
# Usage: bench/slow_disk.sh BENCH_FILETRANSFER_BINARY [RATE_MB_PER_S]   (default 10)
set -euo pipefail
bench=${1:?usage: bench/slow_disk.sh BENCH_FILETRANSFER_BINARY [RATE_MB_PER_S]}
rate=${2:-10}
[ "$(id -u)" -eq 0 ] || { echo "slow_disk: needs root (a loop device and the kernel's write throttle)" >&2; exit 1; }
[ -x "$bench" ] || { echo "slow_disk: $bench is not a program" >&2; exit 1; }
case "$rate" in ''|*[!0-9]*) echo "slow_disk: the rate is a whole number of MB/s" >&2; exit 1 ;; esac

work=$(mktemp -d "${TMPDIR:-/var/tmp}/quorvin-slow-disk-XXXXXX")
loop="" mnt="$work/mnt" dev="" throttle="" group=""
cleanup() {
  set +e
  [ -n "$throttle" ] && echo "$dev 0" >"$throttle" 2>/dev/null
  [ -n "$group" ] && rmdir "$group" 2>/dev/null
  mountpoint -q "$mnt" && umount "$mnt"
  [ -n "$loop" ] && losetup -d "$loop"
  rm -rf "$work"
}
trap cleanup EXIT

truncate -s 3G "$work/disk.img"
loop=$(losetup -f --show "$work/disk.img")
mkfs.ext4 -q -F "$loop"
mkdir -p "$mnt"
mount "$loop" "$mnt"
dev=$(printf '%d:%d' "0x$(stat -c %t "$loop")" "0x$(stat -c %T "$loop")")

# The device's dirty page cache: 16 MiB, strictly (max_bytes on newer kernels, else 1 % of the
# machine's dirty limit).
bdi=/sys/class/bdi/$dev
if [ -w "$bdi/max_bytes" ]; then echo $((16 << 20)) >"$bdi/max_bytes"; else echo 1 >"$bdi/max_ratio"; fi
[ -w "$bdi/strict_limit" ] && echo 1 >"$bdi/strict_limit"

bps=$((rate * 1000000))
run=("$bench" "--benchmark_filter=BM_FileTransfer/[0-9]+/[01]/1/")
export QUORVIN_BENCH_SLOW_DISK="$mnt" QUORVIN_BENCH_SLOW_DISK_MBPS="$rate"
if [ -w /sys/fs/cgroup/blkio/blkio.throttle.write_bps_device ]; then
  # cgroup v1: the root group's throttle holds every write to the device, writeback included.
  throttle=/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device
  echo "$dev $bps" >"$throttle"
  "${run[@]}"
elif [ -f /sys/fs/cgroup/cgroup.controllers ] && grep -qw io /sys/fs/cgroup/cgroup.controllers; then
  # cgroup v2: a group of its own with io.max; writeback is charged to the group that dirtied.
  echo +io >/sys/fs/cgroup/cgroup.subtree_control 2>/dev/null || true
  group=/sys/fs/cgroup/quorvin-slow-disk-$$
  mkdir "$group"
  echo "$dev wbps=$bps" >"$group/io.max"
  bash -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' _ "$group" "${run[@]}"
else
  echo "slow_disk: no block-layer write throttle here (neither cgroup v1 blkio nor v2 io)" >&2
  exit 1
fi
