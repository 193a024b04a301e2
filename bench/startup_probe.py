"""Start-up timings for startup_bench.sh: a program is started here, and the clock runs from the
moment before its exec to what it is waiting for. Polls every 10 ms, at most `--patience` s.

  startup_probe.py serve [--probe SOCKET] HOST:PORT -- COMMAND...
      starts COMMAND (left running; its PID is printed first, "pid N"), then prints
      "tls <s>" once HOST:PORT completes a TLS handshake, and with --probe "window <s>" once
      the window's test probe at SOCKET shows the alias (the screen is up)
  startup_probe.py first-byte PORT -- COMMAND...
      listens on 127.0.0.1:PORT, starts COMMAND, prints "first_byte <s>" when it connects (its
      first packet on the wire), closes the connection and waits for COMMAND to end
"""
import argparse
import json
import socket
import ssl
import subprocess
import sys
import time

POLL = 0.01


def tls_accepted(host, port):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    try:
        with socket.create_connection((host, port), timeout=1) as raw:
            with context.wrap_socket(raw):
                return True
    except OSError:
        return False


def window_shown(path):
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(1)
            s.connect(path)
            s.sendall(b"dump\n")
            state = json.loads(s.makefile().readline())["state"]
            return bool(state["alias"]["text"])
    except (OSError, ValueError, KeyError, TypeError):
        return False


def serve(args, command):
    host, port = args.address.rsplit(":", 1)
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=args.log)
    print(f"pid {process.pid}", flush=True)
    waiting = {"tls": lambda: tls_accepted(host, int(port))}
    if args.probe:
        waiting["window"] = lambda: window_shown(args.probe)
    while waiting and time.monotonic() - start < args.patience:
        if process.poll() is not None:
            sys.exit(f"the program ended with {process.returncode}")
        for name, met in list(waiting.items()):
            if met():
                print(f"{name} {time.monotonic() - start:.3f}", flush=True)
                del waiting[name]
        time.sleep(POLL)
    if waiting:
        sys.exit("not met: " + ", ".join(waiting))


def first_byte(args, command):
    with socket.socket() as listener:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", args.port))
        listener.listen()
        listener.settimeout(args.patience)
        start = time.monotonic()
        process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=args.log)
        connection, _ = listener.accept()
        print(f"first_byte {time.monotonic() - start:.3f}", flush=True)
        connection.close()
    try:
        process.wait(timeout=args.patience)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--patience", type=float, default=30)
    parser.add_argument("--log", type=argparse.FileType("a"), default=subprocess.DEVNULL)
    modes = parser.add_subparsers(dest="mode", required=True)
    serving = modes.add_parser("serve")
    serving.add_argument("--probe")
    serving.add_argument("address")
    sending = modes.add_parser("first-byte")
    sending.add_argument("port", type=int)
    argv = sys.argv[1:]
    split = argv.index("--")
    args = parser.parse_args(argv[:split])
    command = argv[split + 1:]
    if args.mode == "serve":
        serve(args, command)
    else:
        first_byte(args, command)


if __name__ == "__main__":
    main()
