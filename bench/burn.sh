#!/bin/bash
# A data burn on the fly through the daemon against the image tool alone:
# a tree of SIZE MiB (default 1024) in the export directory is linked into a
# session ("linkFile", so no upload is timed) and burnt with "burnSession" on
# a simulated writer in its fastest mode, timed from the command to the final
# reply. The same tree is then written by mkisofs with the same image options
# straight to /dev/null. Both in the same run; the best of RUNS each. For
# context two more figures: mkisofs through a pipe into /dev/null (the cost
# of the pipe between the image tool and the writer), and through a pipe
# into a file, the least that any simulated writer (which keeps the disc as
# a file) has to do. These warm-cache figures (the tree in the page cache)
# give the ratio of the target.
#
# Run as root, the script also times mkisofs to /dev/null and burnSession
# once more in each run with a cold cache (sync; echo 3 >
# /proc/sys/vm/drop_caches before each of the two), so that both read the
# tree from the disk as a real spool usually is, and prints their ratio
# apart, labelled as such. Without root, or where the page cache cannot be
# dropped, it says so and skips that pair.
#
#   bench/burn.sh [BUILD_DIR]     (default: build)
#   SIZE=MiB (default 1024), RUNS=n (default 3)
#
# Needs about twice SIZE free under $TMPDIR (the tree and the simulated disc).
set -euo pipefail

# shellcheck source=bench/daemon.sh
. "$(dirname "$0")/daemon.sh"
build=$(bench_build_dir "${1:-}")
size=${SIZE:-1024}
runs=${RUNS:-3}
trap bench_cleanup EXIT

bench_instance "$build" "ejectOnDone = off" "ejectOnReservation = off" "waitForCD = 1" \
  "imageOnTheFly = on" "maxMBytesPerSession = $((size + 64))" "maxMBytesInSpoolDir = $((size + 128))" \
  "CDwriters = 0,0,0"
vdrive() { "$build/kelvane-vdrive" --dir "$work/vdrive" "$@" > /dev/null; }
vdrive speed fast

# The cold-cache pair needs root and a writable drop_caches (tried before
# the tree is made, so that the first warm run finds it in the cache).
drop_caches() { sync && echo 3 > /proc/sys/vm/drop_caches; }
cold_skip=
if [ "$(id -u)" -ne 0 ]; then
  cold_skip="not root"
elif ! drop_caches 2> /dev/null; then
  cold_skip="cannot write /proc/sys/vm/drop_caches"
fi
[ -z "$cold_skip" ] || echo "burn.sh: no cold-cache figures: $cold_skip" >&2

# The tree: 64 MiB files of varied bytes (a repeated random block; no
# compression anywhere, so its contents do not matter beyond being real data).
tree=$work/export/tree
mkdir -p "$tree"
head -c $((1 << 20)) /dev/urandom > "$work/block"
files=$((size / 64)); [ "$files" -ge 1 ] || files=1
per=$((size / files))
for i in $(seq -w 1 "$files"); do
  for _ in $(seq "$per"); do cat "$work/block"; done > "$tree/f$i.bin"
done
bytes=$(du -sb "$tree" | cut -f1)
sectors=$((bytes / 2048 + 20000))

image_to_null() { mkisofs -quiet -follow-links -full-iso9660-filenames -rational-rock -joliet -o /dev/null "$tree"; }

# One burnSession of the tree as session $1 (the disc must be in); prints
# the seconds from the command to its reply.
burn_once() {
  PYTHONPATH="$bench_dir" python3 - "$port" "$tree" "$1" << 'EOF'
import os, socket, sys, time
from klvp import Connection
port, tree, name = int(sys.argv[1]), sys.argv[2], sys.argv[3]
sock = socket.create_connection(("127.0.0.1", port), timeout=30)
sock.settimeout(3600)
daemon = Connection(sock, "burn.sh")
command = daemon.command
if not daemon.hello().startswith("OK"):
    sys.exit("burn.sh: refused")
for line in ["newSession " + name] + ["linkFile tree/%s %s" % (f, f) for f in sorted(os.listdir(tree))]:
    r = command(line)
    if not r.startswith("OK"):
        sys.exit("burn.sh: %s: %s" % (line, r))
t0 = time.monotonic()
r = command("burnSession")
t1 = time.monotonic()
if r != "OK cdrecord success":
    sys.exit("burn.sh: burnSession: " + r)
print("%.3f" % (t1 - t0))
command("quit")
EOF
}

direct=()
nullpipe=()
piped=()
burns=()
cold_direct=()
cold_burns=()
for run in $(seq "$runs"); do
  sync; sleep 1
  t0=$(now)
  image_to_null
  direct+=("$(echo "$(now) - $t0" | bc)")
  t0=$(now)
  mkisofs -quiet -follow-links -full-iso9660-filenames -rational-rock -joliet "$tree" | cat > /dev/null
  nullpipe+=("$(echo "$(now) - $t0" | bc)")
  sync; sleep 1
  t0=$(now)
  mkisofs -quiet -follow-links -full-iso9660-filenames -rational-rock -joliet "$tree" | cat > "$work/piped.iso"
  piped+=("$(echo "$(now) - $t0" | bc)")
  rm -f "$work/piped.iso"

  vdrive insert 0 cd-r --capacity "$sectors"
  sync; sleep 1
  burns+=("$(burn_once "run$run")")

  # The cold pair comes last: the cold burn reads the whole tree again, so
  # the next run's warm figures find it in the cache as before.
  if [ -z "$cold_skip" ]; then
    drop_caches
    t0=$(now)
    image_to_null
    cold_direct+=("$(echo "$(now) - $t0" | bc)")
    vdrive insert 0 cd-r --capacity "$sectors"
    drop_caches
    cold_burns+=("$(burn_once "cold$run")")
  fi
done
written=$("$build/kelvane-vdrive" --dir "$work/vdrive" list | grep -m1 'medium:' | sed 's/^ *medium: *//')

d=$(best "${direct[@]}")
n=$(best "${nullpipe[@]}")
p=$(best "${piped[@]}")
b=$(best "${burns[@]}")
echo "data burn on the fly: $files files, $bytes bytes; the last disc: $written"
echo "warm cache (the tree in the page cache), the target's figures:"
echo "mkisofs to /dev/null : ${direct[*]} s (best $d)"
echo "mkisofs | /dev/null  : ${nullpipe[*]} s (best $n)"
echo "mkisofs | cat > file : ${piped[*]} s (best $p)"
echo "burnSession          : ${burns[*]} s (best $b)"
echo "ratio                : $(echo "scale=3; $b / $d" | bc)   (target <= 1.3)"
echo "ratio to pipe + file : $(echo "scale=3; $b / $p" | bc)"
if [ -z "$cold_skip" ]; then
  cold_d=$(best "${cold_direct[@]}")
  cold_b=$(best "${cold_burns[@]}")
  echo "cold cache (page cache dropped before each; not the target's figures):"
  echo "mkisofs to /dev/null : ${cold_direct[*]} s (best $cold_d)"
  echo "burnSession          : ${cold_burns[*]} s (best $cold_b)"
  echo "cold ratio           : $(echo "scale=3; $cold_b / $cold_d" | bc)"
else
  echo "cold cache           : skipped ($cold_skip)"
fi
