#!/usr/bin/python3
"""A time-stamp authority (RFC 3161) on 127.0.0.1 for the signing test, made of `openssl ts
-reply`: each request POSTed to it is answered with a time-stamp signed by the test's own
certificate. Prints its port, then serves until it is ended, and at most SECONDS.

    time-stamp-server.py FOLDER SECONDS

FOLDER holds openssl.cnf (with a [tsa] section), authority.pem, time_stamping.pem and .key
(tests/support/certificates.sh makes them).
"""

import http.server
import os
import subprocess
import sys
import tempfile
import threading

folder, seconds = sys.argv[1], float(sys.argv[2])


class TimeStampHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with tempfile.TemporaryDirectory() as work:
            query_file = os.path.join(work, "query.tsq")
            reply_file = os.path.join(work, "reply.tsr")
            with open(query_file, "wb") as out:
                out.write(query)
            openssl = subprocess.run(
                ["openssl", "ts", "-reply", "-config", "openssl.cnf", "-queryfile", query_file,
                 "-signer", "time_stamping.pem", "-inkey", "time_stamping.key",
                 "-chain", "authority.pem", "-out", reply_file],
                cwd=folder, capture_output=True, timeout=30)
            if openssl.returncode != 0:
                self.send_error(500, "openssl ts failed", openssl.stderr.decode(errors="replace"))
                return
            with open(reply_file, "rb") as reply:
                body = reply.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        sys.stderr.write("%s\n" % (format % args))


server = http.server.HTTPServer(("127.0.0.1", 0), TimeStampHandler)
print(server.server_address[1], flush=True)
threading.Timer(seconds, server.shutdown).start()
server.serve_forever()
