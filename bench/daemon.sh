# shellcheck shell=bash
# Sourced by the benchmarks: a daemon instance of their own in a temporary
# directory, on a free loopback port, with the simulated drives.
#
#   $bench_dir                                   this directory (the Python helpers)
#   bench_build_dir [BUILD_DIR]                  prints it as an absolute path (default:
#                  the checkout's build/); fails when it holds no kelvane
#   bench_instance BUILD_DIR [config lines...]   sets $work, $port, $daemon_pid
#                  (drives in $BENCH_VDRIVE when set, else $work/vdrive)
#   bench_stop                                   ends the daemon (by its pid)
#   bench_rss_kib / bench_hwm_kib                resident memory now / at its peak
#   now, best VALUES...                          timing helpers
# The caller's EXIT trap should call bench_cleanup.

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

bench_build_dir() {
  local me build
  me=$(basename "$0")
  build=$(cd "${1:-$bench_dir/../build}" 2> /dev/null && pwd) ||
    { echo "$me: no directory ${1:-$bench_dir/../build}" >&2; return 1; }
  [ -x "$build/kelvane" ] || { echo "$me: no $build/kelvane (build first)" >&2; return 1; }
  echo "$build"
}

now() { date +%s.%N; }
best() { printf '%s\n' "$@" | sort -g | head -1; }

bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

bench_instance() {
  local build=$1; shift
  work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-bench-XXXXXX")
  port=$(bench_free_port)
  for d in config spool log home export default_files vdrive; do mkdir -p "$work/$d"; done
  cp -r "$(dirname "${BASH_SOURCE[0]}")/../web/." "$work/config/"
  {
    cat <<EOF
user = $(id -un)
group = $(id -gn)
portNo = $port
homeDir = $work/home
logDir = $work/log
spoolDir = $work/spool
exportDir = $work/export
defaultFilesDir = $work/default_files
logLevel = 1
simulation = on
cdrecordPath = $build/cdrecord
cdrdaoPath = $build/cdrdao
growisofsPath = $build/growisofs
DVDplusRW_formatPath = $build/dvd+rw-format
verifyPath = $build/KLVverify
setSchedulerPath = $build/setScheduler
mkisofsPath = $build/mkisofs-dummy
DVDSupport = off
verify = off
cdrdao = off
# Every client of a benchmark comes from 127.0.0.1: the per-address limits
# would measure themselves.
maxTLSHandshakesPerMinute = 0
maxPendingConnectionsPerPeer = 0
maxKeptConnectionsPerPeer = 0
maxEventStreamsPerPeer = 0
EOF
    for line in "$@"; do echo "$line"; done
  } > "$work/config/config"
  KelvaneConfig="$work/config/config" pidFile="$work/kelvane.pid" KELVANE_VDRIVE_DIR="${BENCH_VDRIVE:-$work/vdrive}" \
    PATH="$build:$PATH" "$build/kelvane" --fg --stdout > "$work/daemon.out" 2>&1 < /dev/null &
  daemon_pid=$!
  for _ in $(seq 200); do
    (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null && return 0
    sleep 0.05
  done
  echo "the daemon does not listen on $port:" >&2
  cat "$work/daemon.out" >&2
  return 1
}

bench_stop() {
  [ -n "${daemon_pid:-}" ] || return 0
  kill -TERM "$daemon_pid" 2> /dev/null || true
  for _ in $(seq 50); do kill -0 "$daemon_pid" 2> /dev/null || break; sleep 0.1; done
  kill -KILL "$daemon_pid" 2> /dev/null || true
  wait "$daemon_pid" 2> /dev/null || true
  daemon_pid=
}

bench_cleanup() {
  bench_stop
  [ -n "${work:-}" ] && rm -rf "$work"
}

bench_rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$daemon_pid/status"; }
bench_hwm_kib() { awk '/^VmHWM/ {print $2}' "/proc/$daemon_pid/status"; }
