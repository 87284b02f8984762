#!/usr/bin/env python3
"""Loopback HTTP server for the remote size tests: python's own file server over ROOT, except
that /nolength/NAME answers HEAD without a Content-Length. Prints the port, then serves."""
import sys
from functools import partial
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer


class Handler(SimpleHTTPRequestHandler):
    def do_HEAD(self):
        if self.path.startswith("/nolength/"):
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            return
        super().do_HEAD()

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer(("127.0.0.1", 0), partial(Handler, directory=sys.argv[1]))
print(server.server_address[1], flush=True)
server.serve_forever()
