#!/bin/bash
# Uploads a long MP3 through "putTrack mp3" to a daemon on loopback and
# compares the time with running the same mpg123 command on the file
# directly, in the same run. The upload is timed from the command line to the
# reply of the following "closeSession", which finishes the track (the end of
# the decoding and the WAV header).
#
# Usage: bench/mp3.sh [BUILD_DIR]   (default: build)
# Environment: MINUTES (length of the signal, default 10), RUNS (default 3;
# the best time of each side is compared).
set -euo pipefail

# shellcheck source=bench/daemon.sh
. "$(dirname "$0")/daemon.sh"
build=$(bench_build_dir "${1:-}")
minutes=${MINUTES:-10}
runs=${RUNS:-3}
for tool in sox lame mpg123 python3; do
  command -v "$tool" > /dev/null || { echo "mp3.sh: $tool is missing" >&2; exit 1; }
done

scratch=$(mktemp -d)  # the signal, the MP3 and the decoder's own output
cleanup() {
  bench_cleanup
  rm -rf "$scratch"
}
trap cleanup EXIT

echo "making $minutes minutes of MP3 ..."
sox -n -r 44100 -c 2 -b 16 "$scratch/long.wav" synth "$((minutes * 60))" sine 200-2000 sine 330 \
  remix 1 2 gain -3
lame --quiet -b 192 "$scratch/long.wav" "$scratch/long.mp3"
rm "$scratch/long.wav"
mp3_bytes=$(stat -c %s "$scratch/long.mp3")


# The decoder alone: the daemon's command line, from and to files.
direct=()
for _ in $(seq "$runs"); do
  t0=$(now)
  mpg123 -q -r 44100 -s --stereo - < "$scratch/long.mp3" > "$scratch/direct.raw"
  t1=$(now)
  direct+=("$(echo "$t1 - $t0" | bc)")
done
direct_bytes=$(stat -c %s "$scratch/direct.raw")
rm "$scratch/direct.raw"

# A daemon instance of its own.
bench_instance "$build" "removeSessions = off"

PYTHONPATH="$(dirname "$0")" python3 - "$port" "$scratch/long.mp3" "$runs" "$work/spool" > "$work/upload.times" << 'EOF'
import os, socket, struct, sys, time
from klvp import Connection

port, path, runs, spool = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
deadline = time.time() + 30
while True:
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        break
    except OSError:
        if time.time() > deadline:
            sys.exit("mp3.sh: the daemon does not listen on %d" % port)
        time.sleep(0.1)
sock.settimeout(600)
daemon = Connection(sock, "mp3.sh")
reply, command = daemon.reply, daemon.command
greeting = daemon.hello()
if not greeting.startswith("OK"):
    sys.exit("mp3.sh: refused: " + greeting)
size = os.path.getsize(path)
for run in range(runs):
    r = command("newSession bench")
    if not r.startswith("OK"):
        sys.exit("mp3.sh: newSession: " + r)
    t0 = time.monotonic()
    sock.sendall(("putTrack mp3 %d\n" % size).encode())
    with open(path, "rb") as f:
        sock.sendfile(f)
    r = reply()
    if r != "OK file stored":
        sys.exit("mp3.sh: putTrack: " + r)
    # The track of this run (a new session of the same name replaced the last one).
    track = None
    for d in os.listdir(spool):
        p = os.path.join(spool, d, "track001.wav")
        if os.path.exists(p):
            track = p
    fd = os.open(track, os.O_RDONLY)
    r = command("closeSession")
    t1 = time.monotonic()
    if not r.startswith("OK"):
        sys.exit("mp3.sh: closeSession: " + r)
    length = os.fstat(fd).st_size
    header = os.pread(fd, 44, 0)
    os.close(fd)
    data = struct.unpack("<I", header[40:44])[0]
    if header[:4] != b"RIFF" or data + 44 != length:
        sys.exit("mp3.sh: the track is not a finished WAV file")
    print("%.6f %d" % (t1 - t0, data))
command("quit")
EOF

mapfile -t upload < <(cut -d' ' -f1 "$work/upload.times")
track_bytes=$(head -1 "$work/upload.times" | cut -d' ' -f2)
d=$(best "${direct[@]}")
u=$(best "${upload[@]}")
echo "MP3: $mp3_bytes bytes, $minutes min; PCM: mpg123 $direct_bytes bytes, track $track_bytes bytes"
echo "mpg123 alone   : ${direct[*]} s (best $d)"
echo "putTrack mp3   : ${upload[*]} s (best $u)"
echo "ratio          : $(echo "scale=3; $u / $d" | bc)   (target <= 1.2)"
