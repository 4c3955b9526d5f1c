#!/usr/bin/env python3
"""A file server on loopback with one slow lane, for the benchmark.

Serves one file with byte ranges and keep-alive. Every connection sends at
FAST bytes per second, except one: the first whose first ranged request
starts in the second tenth of the file sends, for as long as it lives, at
SLOW bytes per second. Every tool that splits the file into ten even parts
opens such a connection, so each meets the same slow lane. The lane is free
again once no connection is open (between two downloads).

Usage: slow_lane_server.py FILE PORT [SLOW FAST]   (bytes per second;
default 500000 and 8000000). Prints "ready" once it listens.
"""
import http.server
import os
import re
import sys
import threading
import time

CHUNK = 64 * 1024


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.rate = None  # decided by the connection's first ranged request
        with self.server.lock:
            self.server.open_connections += 1

    def finish(self):
        super().finish()
        with self.server.lock:
            self.server.open_connections -= 1
            if self.server.open_connections == 0:
                self.server.lane_taken = False

    def do_HEAD(self):
        self.answer(send_body=False)

    def do_GET(self):
        self.answer(send_body=True)

    def answer(self, send_body):
        size = self.server.size
        first, last, status = 0, size - 1, 200
        match = re.fullmatch(r"bytes=(\d*)-(\d*)", self.headers.get("Range", ""))
        if match and (match.group(1) or match.group(2)):
            if match.group(1):
                first = int(match.group(1))
                last = min(int(match.group(2)), size - 1) if match.group(2) else size - 1
            else:
                first = max(size - int(match.group(2)), 0)
            if first > last or first >= size:
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{size}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            status = 206
            if self.rate is None:
                with self.server.lock:
                    slow = size // 10 <= first < 2 * size // 10 and not self.server.lane_taken
                    self.server.lane_taken = self.server.lane_taken or slow
                self.rate = self.server.slow if slow else self.server.fast
        length = last - first + 1
        self.send_response(status)
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(length))
        if status == 206:
            self.send_header("Content-Range", f"bytes {first}-{last}/{size}")
        self.end_headers()
        if send_body:
            self.send_range(first, length, self.rate or self.server.fast)

    def send_range(self, offset, length, rate):
        started = time.monotonic()
        sent = 0
        with open(self.server.path, "rb") as source:
            source.seek(offset)
            while sent < length:
                block = source.read(min(CHUNK, length - sent))
                if not block:
                    break
                self.wfile.write(block)
                sent += len(block)
                ahead = sent / rate - (time.monotonic() - started)
                if ahead > 0:
                    time.sleep(ahead)


def main():
    path, port = sys.argv[1], int(sys.argv[2])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    server.path = path
    server.size = os.path.getsize(path)
    server.slow = int(sys.argv[3]) if len(sys.argv) > 3 else 500_000
    server.fast = int(sys.argv[4]) if len(sys.argv) > 4 else 8_000_000
    server.lock = threading.Lock()
    server.open_connections = 0
    server.lane_taken = False
    print("ready", flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
