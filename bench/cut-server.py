#!/usr/bin/env python3
"""Serves a folder on 127.0.0.1 with ranges, as a download that resumes meets them.

    cut-server.py FOLDER PORT

Every file has a strong ETag; a GET with "Range: bytes=N-" gets 206 and the rest of the file,
unless an If-Range names another ETag, which gets the whole file with 200. The first GET of a
file whose name ends in "-cut.7z" sends half of its body and closes the connection: a network
that breaks half-way. Every range answered is told on standard output ("resumed NAME from N").
"""

import http.server
import os
import re
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    cut_done = set()
    cut_lock = threading.Lock()

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.answer(send_body=False)

    def do_GET(self):
        self.answer(send_body=True)

    def answer(self, send_body):
        name = os.path.basename(self.path.split("?", 1)[0])
        path = os.path.join(self.server.folder, name)
        if not name or not os.path.isfile(path):
            self.send_error(404)
            return
        stat = os.stat(path)
        size = stat.st_size
        etag = f'"{stat.st_mtime_ns:x}-{size:x}"'

        start = 0
        wanted = re.fullmatch(r"bytes=(\d+)-", self.headers.get("Range", ""))
        if_range = self.headers.get("If-Range")
        if wanted and (if_range is None or if_range == etag):
            start = int(wanted.group(1))
            if start >= size:
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{size}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(206)
            print(f"resumed {name} from {start}", flush=True)
            self.send_header("Content-Range", f"bytes {start}-{size - 1}/{size}")
        else:
            self.send_response(200)
        self.send_header("Content-Length", str(size - start))
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("ETag", etag)
        self.end_headers()
        if not send_body:
            return

        count = size - start
        if name.endswith("-cut.7z"):
            with Handler.cut_lock:
                cut_now = name not in Handler.cut_done
                Handler.cut_done.add(name)
            if cut_now:
                count = (size - start) // 2
                self.close_connection = True
        self.wfile.flush()
        with open(path, "rb") as body:
            self.connection.sendfile(body, offset=start, count=count)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    folder, port = sys.argv[1], int(sys.argv[2])
    server = Server(("127.0.0.1", port), Handler)
    server.folder = folder
    server.serve_forever()


if __name__ == "__main__":
    main()
