#!/usr/bin/env python3
"""TLS against plain on the daemon's own port: the same upload ("putFile",
MIB MiB over loopback) sent in plain and through TLS in turn, in the same
run and to the same daemon, every stored file checked by its digest. The
sender and the bytes are those of uploads.py.

    tls_upload.py --port P --spool DIR --pid PID --ca CERT [--mib M] [--runs R]

Prints one line per run, the best of each side and the ratio TLS/plain
(throughput). Asserts nothing about time; exits non-zero only when an upload
fails or a stored file is not what was sent.
"""
import argparse
import glob
import os
import ssl
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uploads  # noqa: E402  (the sender, the digests, the settling)


def upload(port, spool, ca, seed, nbytes, digest, name):
    sock = uploads.connect(port)
    if ca:
        ctx = ssl.create_default_context(cafile=ca)
        sock = ctx.wrap_socket(sock, server_hostname="localhost")
    conn = uploads.Protocol(sock)
    sock.sendall(b"KLVP / HTTP/1.0\r\n\r\n")
    ok = conn.reply().startswith("OK")
    sock.sendall(b"newSession\n")
    ok = conn.reply().startswith("OK") and ok
    start = time.monotonic()
    sock.sendall(("putFile %s %d 644 0\n" % (name, nbytes)).encode())
    uploads.send(sock, seed, nbytes)
    reply = conn.reply()
    took = time.monotonic() - start
    found = glob.glob(os.path.join(spool, "*", "track*", name))
    stored = len(found) == 1 and uploads.file_digest(found[0]) == digest
    version = sock.version() if ca else "plain"
    sock.sendall(b"quit\n")
    conn.reply()
    sock.close()
    if not (ok and reply == "OK file stored" and stored):
        raise SystemExit("tls_upload.py: the %s upload failed: %s" % (version, reply))
    return took, version


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--spool", required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--ca", required=True)
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    nbytes = args.mib * uploads.MIB
    digest = uploads.expected_digest(1, nbytes)
    times = {"plain": [], "tls": []}
    print("one client x %d MiB over loopback, %d runs (each run: plain, then TLS)"
          % (args.mib, args.runs))
    for run in range(args.runs):
        line = []
        for side, ca in (("plain", None), ("tls", args.ca)):
            uploads.settle()
            took, version = upload(args.port, args.spool, ca, 1, nbytes, digest,
                                   "%s%d.bin" % (side, run))
            times[side].append(took)
            line.append("%s %.2f s (%.0f MiB/s)" % (version, took, args.mib / took))
        print("  run %d: %s; TLS/plain %.2f" % (run + 1, ", ".join(line),
                                              times["plain"][-1] / times["tls"][-1]))
    best = {k: min(v) for k, v in times.items()}
    print("  best: plain %.2f s = %.0f MiB/s, TLS %.2f s = %.0f MiB/s"
          % (best["plain"], args.mib / best["plain"], best["tls"], args.mib / best["tls"]))
    print("RESULT mib=%d plain_best=%.3f tls_best=%.3f ratio=%.2f (target >= 0.5)"
          % (args.mib, best["plain"], best["tls"], best["plain"] / best["tls"]))


if __name__ == "__main__":
    main()
