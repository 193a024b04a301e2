#!/usr/bin/env python3
"""The sender of folder_flood.sh: sessions of empty files, each under its own chain of new
folders, uploaded one after another on one kept-alive connection; then one normal file.

Prints one line per session ("session N: 200 x A, 507 x B, ... in S s") and one for the normal
file ("normal: STATUS"). Bounded: --sessions sessions of --files files at most, each request
with a time-out."""
import argparse
import http.client
import json
import os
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=53317)
    parser.add_argument("--sessions", type=int, default=8)
    parser.add_argument("--files", type=int, default=1008)
    parser.add_argument("--depth", type=int, default=64)
    args = parser.parse_args()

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
