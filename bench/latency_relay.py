#!/usr/bin/env python3
"""A TCP relay on loopback that makes a server seem far away, or slow, for the benchmark.

Every chunk read from either side is held DELAY milliseconds, then written to
the other side, in order; nothing else is limited. The kernel accepts a
connection at once, so the handshake's round trip is paid by the
connection's first bytes: they go only 2 x DELAY after the accept, then
DELAY on their way, as on a real far connection. A new connection so costs a
round trip more than a kept one, and every request at least one.

With RATE (bytes a second), the server's answers on all connections together
get at most RATE: a limit for the whole server, as a busy mirror has, where a
limit per connection would reward opening more of them.

Usage: latency_relay.py LISTEN_PORT TARGET_PORT [DELAY_MS [RATE]]
(default 40 ms, no rate limit). Prints "ready" once it listens.
"""
import asyncio
import sys
import time


class Pacer:
    """Shares RATE bytes a second among all the connections, first come first served."""

    def __init__(self, rate):
        self.rate = rate
        self.next_free = time.monotonic()

    async def take(self, count):
        now = time.monotonic()
        # A little credit, so that sleeping late does not lower the rate.
        self.next_free = max(now - 0.05, self.next_free) + count / self.rate
        await asyncio.sleep(self.next_free - now)


async def pump(reader, writer, delay, not_before=0.0, pacer=None):
    # Under a rate nothing is read far ahead of what the other side takes:
    # the rate is for what it gets, as a server's would be.
    queue = asyncio.Queue(maxsize=2 if pacer else 0)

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
        while not sender.done():
            # Small reads under a rate, so that connections take turns finely.
            data = await reader.read(16 * 1024 if pacer else 256 * 1024)
            if data and pacer:
                await pacer.take(len(data))
            await queue.put((max(time.monotonic(), not_before) + delay, data or None))
            if not data:
                break
    except OSError:
        if queue.full():
            sender.cancel()
        else:
            queue.put_nowait((time.monotonic() + delay, None))
    except asyncio.CancelledError:
        sender.cancel()
        raise
    try:
        await sender
    except (OSError, asyncio.CancelledError):
        pass


async def relay(client_reader, client_writer, target_port, delay, pacer):
    handshake_done = time.monotonic() + 2 * delay
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        client_writer.close()
        return
    answers = asyncio.ensure_future(pump(server_reader, client_writer, delay, pacer=pacer))
    await pump(client_reader, server_writer, delay, handshake_done)
    # The client closed: it takes no more, and the server stops sending, as
    # it would on the reset of a direct connection.
    answers.cancel()
    try:
        await answers
    except (asyncio.CancelledError, OSError):
        pass
    for writer in (client_writer, server_writer):
        writer.close()


async def main():
    listen_port, target_port = int(sys.argv[1]), int(sys.argv[2])
    delay = (float(sys.argv[3]) if len(sys.argv) > 3 else 40.0) / 1000
    pacer = Pacer(float(sys.argv[4])) if len(sys.argv) > 4 else None
    server = await asyncio.start_server(
        lambda r, w: relay(r, w, target_port, delay, pacer), "127.0.0.1", listen_port, backlog=1024)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
