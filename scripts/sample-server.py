#!/usr/bin/env python3
"""Serves a folder over HTTP on 127.0.0.1, as a static update host does, at most at a given rate.

    sample-server.py FOLDER PORT [RATE]

RATE is bytes per second for all transfers together, with K, M or G for KiB, MiB or GiB
("20M"); 0 or none serves as fast as the machine can. The request log goes to standard error.
"""

import functools
import http.server
import sys
import threading
import time

PIECE = 16 << 10


def parse_rate(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    scale = units.get(text[-1:].upper(), 1)
    number = text[:-1] if scale != 1 else text
    try:
        rate = float(number) * scale
    except ValueError:
        raise SystemExit(f"sample-server: {text!r} is not a rate such as 20M or 500K")
    if rate < 0:
        raise SystemExit(f"sample-server: the rate {text!r} is below zero")
    return rate


class Pace:
    """One line shared by every transfer: each piece waits for its turn, as on a real link."""

    def __init__(self, rate):
        self.rate = rate
        self.lock = threading.Lock()
        self.free_at = time.monotonic()

    def wait_for(self, size):
        with self.lock:
            now = time.monotonic()
            start = max(now, self.free_at)
            self.free_at = start + size / self.rate
        if start > now:
            time.sleep(start - now)


class Handler(http.server.SimpleHTTPRequestHandler):
    pace = None

    def copyfile(self, source, outputfile):
        if self.pace is None:
            return super().copyfile(source, outputfile)
        while piece := source.read(PIECE):
            self.pace.wait_for(len(piece))
            outputfile.write(piece)


def main():
    folder, port = sys.argv[1], int(sys.argv[2])
    rate = parse_rate(sys.argv[3]) if len(sys.argv) > 3 else 0
    Handler.pace = Pace(rate) if rate > 0 else None
    handler = functools.partial(Handler, directory=folder)
    with http.server.ThreadingHTTPServer(("127.0.0.1", port), handler) as server:
        server.serve_forever()


if __name__ == "__main__":
    main()
