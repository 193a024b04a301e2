#!/usr/bin/env python3
"""Hostile load for load_test.sh: idle TLS connections, slow-header TLS connections (one byte
a second) and, once those are open, plain TCP connections beyond the server's connection cap.
Loopback only; every loop is bounded by --seconds. Prints "ready" once everything is open,
then one summary line of how many of each the server closed and when."""
import argparse
import asyncio
import ssl
import sys
import time

HEADER = b"GET /api/skiffline/v2/info HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 4000 + b"\r\n\r\n"


def tls_context():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


async def watch_close(reader, closed, started):
    try:
        while await reader.read(4096):
            pass
    except (ConnectionError, ssl.SSLError, OSError):
        pass
    closed.append(time.monotonic() - started)


async def idle(host, port, closed, started, opened):
    try:
        reader, writer = await asyncio.open_connection(host, port, ssl=tls_context())
    except (ConnectionError, ssl.SSLError, OSError):
        closed.append(0.0)
        return
    opened.append(writer)
    await watch_close(reader, closed, started)


async def slow(host, port, closed, started, opened, seconds):
    try:
        reader, writer = await asyncio.open_connection(host, port, ssl=tls_context())
    except (ConnectionError, ssl.SSLError, OSError):
        closed.append(0.0)
        return
    opened.append(writer)
    watcher = asyncio.ensure_future(watch_close(reader, closed, started))
    for byte in HEADER[: int(seconds) + 1]:
        if watcher.done():
            return
        try:
            writer.write(bytes([byte]))
            await writer.drain()
        except (ConnectionError, OSError):
            break
        await asyncio.sleep(1)
    await watcher


async def excess(host, port, closed, started, opened):
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), 10)
    except (OSError, asyncio.TimeoutError):
        closed.append(0.0)  # never accepted counts as refused
        return
    opened.append(writer)
    await watch_close(reader, closed, started)


def describe(name, count, closed):
    refused = sum(1 for t in closed if t == 0.0)
    later = [t for t in closed if t > 0.0]
    text = f"{name}: {count} tried, {refused} refused or failed to open, {len(later)} closed by the server"
    if later:
        text += f" (first after {min(later):.1f}s, last after {max(later):.1f}s)"
    return text


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--idle", type=int, default=1000)
    parser.add_argument("--slow", type=int, default=200)
    parser.add_argument("--excess", type=int, default=0)
    parser.add_argument("--seconds", type=float, default=90)
    args = parser.parse_args()
    host = "127.0.0.1"
    started = time.monotonic()
    opened, idle_closed, slow_closed, excess_closed = [], [], [], []
    tasks = []
    batch = 50  # handshakes in flight at once, so the open phase does not trip the accept queue
    for i in range(0, args.idle, batch):
        group = [asyncio.ensure_future(idle(host, args.port, idle_closed, started, opened))
                 for _ in range(min(batch, args.idle - i))]
        tasks += group
        await asyncio.sleep(0.05)
    tasks += [asyncio.ensure_future(slow(host, args.port, slow_closed, started, opened, args.seconds))
              for _ in range(args.slow)]
    await asyncio.sleep(2)
    tasks += [asyncio.ensure_future(excess(host, args.port, excess_closed, started, opened))
              for _ in range(args.excess)]
    await asyncio.sleep(2)
    print("ready", flush=True)
    await asyncio.wait(tasks, timeout=max(1.0, args.seconds - (time.monotonic() - started)))
    print(describe("idle TLS", args.idle, idle_closed) + "; " +
          describe("slow header", args.slow, slow_closed) + "; " +
          describe("beyond the cap", args.excess, excess_closed), flush=True)
    for writer in opened:
        writer.transport.abort()


if __name__ == "__main__":
    asyncio.run(main())
    sys.exit(0)
