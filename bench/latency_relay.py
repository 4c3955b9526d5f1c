#!/usr/bin/env python3
"""A TCP relay on loopback that makes a server seem far away, for the benchmark.

Every chunk read from either side is held DELAY milliseconds, then written to
the other side, in order; nothing else is limited. The kernel accepts a
connection at once, so the handshake's round trip is paid by the
connection's first bytes: they go only 2 x DELAY after the accept, then
DELAY on their way, as on a real far connection. A new connection so costs a
round trip more than a kept one, and every request at least one.

Usage: latency_relay.py LISTEN_PORT TARGET_PORT [DELAY_MS]   (default 40).
Prints "ready" once it listens.
"""
import asyncio
import sys
import time


async def pump(reader, writer, delay, not_before=0.0):
    queue = asyncio.Queue()

    async def send():
        while True:
            due, data = await queue.get()
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                break
            writer.write(data)
            await writer.drain()
        try:
            writer.write_eof()
        except OSError:
            pass

    sender = asyncio.ensure_future(send())
    try:
        while True:
            data = await reader.read(256 * 1024)
            queue.put_nowait((max(time.monotonic(), not_before) + delay, data or None))
            if not data:
                break
    except OSError:
        queue.put_nowait((time.monotonic() + delay, None))
    try:
        await sender
    except OSError:
        pass


async def relay(client_reader, client_writer, target_port, delay):
    handshake_done = time.monotonic() + 2 * delay
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        client_writer.close()
        return
    await asyncio.gather(pump(client_reader, server_writer, delay, handshake_done), pump(server_reader, client_writer, delay))
    for writer in (client_writer, server_writer):
        writer.close()


async def main():
    listen_port, target_port = int(sys.argv[1]), int(sys.argv[2])
    delay = (float(sys.argv[3]) if len(sys.argv) > 3 else 40.0) / 1000
    server = await asyncio.start_server(
        lambda r, w: relay(r, w, target_port, delay), "127.0.0.1", listen_port, backlog=1024)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
