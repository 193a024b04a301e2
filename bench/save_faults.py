#!/usr/bin/env python3
"""The sender of save_faults.sh.

flood   sessions of empty files, each under its own chain of new folders, uploaded one after
        another on one kept-alive connection; then one normal file. Prints one line per session
        ("session N: 200 x A, 507 x B, ... in S s") and one for the normal file ("normal: STATUS").
cancel  one session of --files files of 1 MiB, each under its own chain of --depth new folders,
        all begun at once on connections of their own and cancelled by the sender after their
        first bytes; then the connections close. The caller counts what is left.
cut     one upload of 1 MiB into the folder --read-only, begun; the folder made read-only (this
        runs as root, the app as another user); the connection cut.

Bounded: --sessions sessions of --files files at most, each request with a time-out."""
import argparse
import http.client
import json
import os
import socket
import ssl
import sys
import time
from collections import Counter

TIMEOUT_SECONDS = 30


def connection(args):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return http.client.HTTPSConnection(args.host, args.port, timeout=TIMEOUT_SECONDS,
                                       context=context)


def call(conn, target, body):
    conn.request("POST", target, body=body, headers={"Content-Type": "application/json"})
    answer = conn.getresponse()
    return answer.status, answer.read()


def prepare(conn, files):
    body = json.dumps({"info": {"alias": "folder-flood", "fingerprint": os.urandom(8).hex()},
                       "files": {fid: {"id": fid, "fileName": name, "size": size,
                                       "fileType": "application/octet-stream"}
                                 for fid, (name, size) in files.items()}}).encode()
    status, answer = call(conn, "/api/skiffline/v2/prepare-upload", body)
    if status != 200:
        return status, None, None
    parsed = json.loads(answer)
    return status, parsed["sessionId"], parsed["files"]


def target(session, fid, token):
    return f"/api/skiffline/v2/upload?sessionId={session}&fileId={fid}&token={token}"


def begin_uploads(args, names, size):
    """One session of `names`, each file of `size` bytes, every upload begun (its first bytes
    sent) on a connection of its own; (control connection, session, upload connections)."""
    conn = connection(args)
    files = {f"f{i}": (name, size) for i, name in enumerate(names)}
    status, session, tokens = prepare(conn, files)
    if status != 200:
        print(f"{args.what}: prepare answered {status}")
        return conn, None, []
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    uploads = []
    for fid in files:
        raw = socket.create_connection((args.host, args.port), timeout=TIMEOUT_SECONDS)
        upload = context.wrap_socket(raw)
        upload.sendall(f"POST {target(session, fid, tokens[fid])} HTTP/1.1\r\nHost: x\r\n"
                       f"Content-Length: {size}\r\n\r\n".encode() + b"x" * 1000)
        uploads.append(upload)
    time.sleep(1)  # the files are claimed as their bodies begin
    return conn, session, uploads


def cancel(args):
    """Begins every upload of one session, then the sender cancels it and goes."""
    names = [f"c{i}/" + "d/" * (args.depth - 1) + "big.bin" for i in range(args.files)]
    conn, session, uploads = begin_uploads(args, names, 1 << 20)
    if session is None:
        return
    status, _ = call(conn, f"/api/skiffline/v2/cancel?sessionId={session}", b"")
    for upload in uploads:
        upload.close()
    print(f"cancel: {len(uploads)} uploads begun, cancel answered {status}")


def cut(args):
    """Begins an upload into --read-only, makes that folder read-only, then cuts the upload."""
    folder = os.path.basename(args.read_only.rstrip("/"))
    conn, session, uploads = begin_uploads(args, [f"{folder}/big.bin"], 1 << 20)
    if session is None:
        return
    os.chmod(args.read_only, 0o555)
    for upload in uploads:
        upload.close()
    print(f"readonly: {len(uploads)} upload begun, {folder}/ made read-only, the upload cut")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=53317)
    parser.add_argument("--sessions", type=int, default=8)
    parser.add_argument("--files", type=int, default=1008)
    parser.add_argument("--depth", type=int, default=64)
    parser.add_argument("--read-only", help="cut: the folder made read-only mid-upload")
    parser.add_argument("what", choices=["flood", "cancel", "cut"])
    args = parser.parse_args()
    if args.what != "flood":
        {"cancel": cancel, "cut": cut}[args.what](args)
        return 0

    conn = connection(args)
    for number in range(1, args.sessions + 1):
        files = {f"f{i}": ("s%d-%d/" % (number, i) + "d/" * (args.depth - 1) + "e.txt", 0)
                 for i in range(args.files)}
        status, session, tokens = prepare(conn, files)
        if status != 200:
            print(f"session {number}: prepare answered {status}")
            break
        began = time.monotonic()
        answers = Counter()
        for fid in files:
            answers[call(conn, target(session, fid, tokens[fid]), b"")[0]] += 1
        spent = time.monotonic() - began
        shown = ", ".join(f"{code} x {count}" for code, count in sorted(answers.items()))
        print(f"session {number}: {shown} in {spent:.1f} s", flush=True)
        if answers[200] == 0:
            break
        time.sleep(0.2)  # the session closes on the loop's next turn

    data = os.urandom(4096)
    status, session, tokens = prepare(conn, {"n": ("normal.bin", len(data))})
    if status == 200:
        status, _ = call(conn, target(session, "n", tokens["n"]), data)
    print(f"normal: {status}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
