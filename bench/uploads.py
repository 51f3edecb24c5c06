#!/usr/bin/env python3
"""Upload throughput over loopback: N clients each send MIB MiB at once, to
the daemon ("putFile", one session each) and, in the same run, to N plain
receivers side by side that move socket -> pipe -> file with splice(2) in
1 MiB pieces (and, with --socat, to socat). Every sender is the same code
and sends the same bytes; every stored file is checked by its digest. The
daemon's peak resident memory (VmHWM) is read before and after.

    uploads.py --port P --spool DIR --pid PID --work DIR [--clients N]
               [--mib M] [--runs R] [--socat]

Prints one line per run and side, then the best and the spread. Asserts
nothing about time; exits non-zero only when a transfer fails or a stored
file is not what was sent.
"""
import argparse
import fcntl
import glob
import hashlib
import multiprocessing as mp
import os
import random
import socket
import statistics
import subprocess
import sys
import time

from klvp import Connection as Protocol  # one reader of the replies

MIB = 1 << 20


def pieces(seed, nbytes):
    """The bytes of one upload in 1 MiB pieces: a random block whose first
    eight bytes number the piece, so a lost, doubled or misplaced piece
    changes the digest."""
    base = random.Random(seed).randbytes(MIB)
    for k in range((nbytes + MIB - 1) // MIB):
        piece = (seed * 1000003 + k).to_bytes(8, "little") + base[8:]
        yield piece[: min(MIB, nbytes - k * MIB)]


def expected_digest(seed, nbytes):
    h = hashlib.sha256()
    for p in pieces(seed, nbytes):
        h.update(p)
    return h.hexdigest()


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(4 * MIB)
            if not b:
                return h.hexdigest()
            h.update(b)


def connect(port):
    for _ in range(200):
        try:
            return socket.create_connection(("127.0.0.1", port))
        except ConnectionRefusedError:
            time.sleep(0.02)
    raise SystemExit("uploads.py: nothing listens on %d" % port)


def send(sock, seed, nbytes):
    for p in pieces(seed, nbytes):
        sock.sendall(p)


# --- the plain receivers -------------------------------------------------------


def splice_receive(listener, path, nbytes):
    """The zero-copy copier: socket -> pipe -> file, 1 MiB at a time."""
    conn, _ = listener.accept()
    r, w = os.pipe()
    try:
        fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, MIB)
    except OSError:
        pass
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    left = nbytes
    while left > 0:
        k = os.splice(conn.fileno(), w, min(left, MIB))
        if k == 0:
            break
        left -= k
        while k > 0:
            k -= os.splice(r, fd, k)
    os.close(fd)
    conn.close()
    return left == 0


def copier_receiver(listener, path, nbytes, barrier, results):
    barrier.wait()
    ok = splice_receive(listener, path, nbytes)
    results.put(("recv", time.monotonic(), ok))


def plain_sender(port, seed, nbytes, barrier, results):
    barrier.wait()
    sock = connect(port)
    send(sock, seed, nbytes)
    sock.close()
    results.put(("sent", time.monotonic(), True))


# --- the daemon's clients ------------------------------------------------------


def daemon_client(port, spool, index, seed, nbytes, digest, barrier, results):
    sock = connect(port)
    conn = Protocol(sock)
    sock.sendall(b"KLVP / HTTP/1.0\r\n\r\n")
    ok = conn.reply().startswith("OK")
    sock.sendall(b"newSession\n")
    ok = conn.reply().startswith("OK") and ok
    name = "upload%d.bin" % index
    barrier.wait()
    sock.sendall(("putFile %s %d 644 0\n" % (name, nbytes)).encode())
    send(sock, seed, nbytes)
    reply = conn.reply()
    end = time.monotonic()
    ok = ok and reply == "OK file stored"
    # The session is the connection's own and goes with it: check first.
    found = glob.glob(os.path.join(spool, "*", "track*", name))
    stored = len(found) == 1 and file_digest(found[0]) == digest
    sock.sendall(b"quit\n")
    conn.reply()
    sock.close()
    results.put(("daemon", end, ok and stored, reply if not ok else ("" if stored else "digest")))


# --- runs ----------------------------------------------------------------------


def run_copiers(args, seeds, digests):
    barrier = mp.Barrier(2 * args.clients + 1)
    results = mp.Queue()
    procs, listeners, paths = [], [], []
    for i in range(args.clients):
        lst = socket.socket()
        lst.bind(("127.0.0.1", 0))
        lst.listen(1)
        listeners.append(lst)
        paths.append(os.path.join(args.work, "copy%d.bin" % i))
        procs.append(mp.Process(target=copier_receiver,
                                args=(lst, paths[i], args.bytes, barrier, results)))
        procs.append(mp.Process(target=plain_sender,
                                args=(lst.getsockname()[1], seeds[i], args.bytes, barrier, results)))
    for p in procs:
        p.start()
    barrier.wait()
    start = time.monotonic()
    out = [results.get(timeout=900) for _ in procs]
    for p in procs:
        p.join()
    for lst in listeners:
        lst.close()
    end = max(t for kind, t, ok in out if kind == "recv")
    if not all(ok for _, _, ok in out):
        raise SystemExit("uploads.py: a copier did not receive everything")
    for path, digest in zip(paths, digests):
        if file_digest(path) != digest:
            raise SystemExit("uploads.py: the copier's file %s differs" % path)
        os.unlink(path)
    return end - start


def run_socat(args, seeds, digests):
    """One socat receiver per client (-u, default buffer), same senders."""
    ports, socats, paths = [], [], []
    for i in range(args.clients):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        ports.append(s.getsockname()[1])
        s.close()
        paths.append(os.path.join(args.work, "socat%d.bin" % i))
        socats.append(subprocess.Popen(
            ["socat", "-u", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % ports[i],
             "CREATE:" + paths[i]]))
    barrier = mp.Barrier(args.clients + 1)
    results = mp.Queue()
    procs = [mp.Process(target=plain_sender, args=(ports[i], seeds[i], args.bytes, barrier, results))
             for i in range(args.clients)]
    for p in procs:
        p.start()
    barrier.wait()
    start = time.monotonic()
    for p in procs:
        p.join()
    for s in socats:
        s.wait(timeout=900)
    end = time.monotonic()
    for path, digest in zip(paths, digests):
        if file_digest(path) != digest:
            raise SystemExit("uploads.py: socat's file %s differs" % path)
        os.unlink(path)
    return end - start


def run_daemon(args, seeds, digests):
    barrier = mp.Barrier(args.clients + 1)
    results = mp.Queue()
    procs = [mp.Process(target=daemon_client,
                        args=(args.port, args.spool, i, seeds[i], args.bytes, digests[i], barrier,
                              results))
             for i in range(args.clients)]
    for p in procs:
        p.start()
    barrier.wait()
    start = time.monotonic()
    out = [results.get(timeout=900) for _ in procs]
    for p in procs:
        p.join()
    bad = [why for _, _, ok, why in out if not ok]
    if bad:
        raise SystemExit("uploads.py: daemon uploads failed: %s" % ", ".join(bad))
    return max(t for _, t, _, _ in out) - start


def hwm_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def settle():
    # Every side writes through the page cache; the write-back of the run
    # before must not be charged to the next one.
    os.sync()
    time.sleep(1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--spool", required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--clients", type=int, default=1)
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--socat", action="store_true")
    args = ap.parse_args()
    args.bytes = args.mib * MIB
    mp.set_start_method("fork")

    seeds = [1 + i for i in range(args.clients)]
    digests = [expected_digest(s, args.bytes) for s in seeds]
    sides = [("splice copier", run_copiers), ("daemon putFile", run_daemon)]
    if args.socat:
        sides.insert(0, ("socat", run_socat))
    total_mib = args.clients * args.mib
    hwm_before = hwm_kib(args.pid)
    times = {name: [] for name, _ in sides}
    print("%d client(s) x %d MiB over loopback, %d runs (each run: every side once, in turn)"
          % (args.clients, args.mib, args.runs))
    for run in range(args.runs):
        line = []
        for name, side in sides:
            settle()
            t = side(args, seeds, digests)
            times[name].append(t)
            line.append("%s %.2f s (%.0f MiB/s)" % (name, t, total_mib / t))
        ratio = times["splice copier"][-1] / times["daemon putFile"][-1]
        print("  run %d: %s; daemon/copier %.2f" % (run + 1, ", ".join(line), ratio))
    hwm_after = hwm_kib(args.pid)
    for name, _ in sides:
        ts = times[name]
        print("  %-15s best %.2f s = %.0f MiB/s total, median %.2f s, worst %.2f s"
              % (name, min(ts), total_mib / min(ts), statistics.median(ts), max(ts)))
    ratios = [c / d for c, d in zip(times["splice copier"], times["daemon putFile"])]
    print("  ratio daemon/copier per run: %s (best-of-runs ratio %.2f)"
          % (" ".join("%.2f" % r for r in ratios),
             min(times["splice copier"]) / min(times["daemon putFile"])))
    if "socat" in times:
        print("  ratio daemon/socat per run: %s" % " ".join(
            "%.2f" % (s / d) for s, d in zip(times["socat"], times["daemon putFile"])))
    print("  daemon peak resident memory (VmHWM): %d KiB before, %d KiB after: %+d KiB, %+d KiB"
          " per connection" % (hwm_before, hwm_after, hwm_after - hwm_before,
                               (hwm_after - hwm_before) // args.clients))
    print("RESULT clients=%d mib=%d copier_best=%.3f daemon_best=%.3f daemon_mibs=%.1f" % (
        args.clients, args.mib, min(times["splice copier"]), min(times["daemon putFile"]),
        total_mib / min(times["daemon putFile"])))


if __name__ == "__main__":
    main()
