#!/usr/bin/env python3
"""Loopback servers for the remote-cache tests and the benchmark.

  qnc_servers.py http ROOT LOG [PORT]   HTTP/1.1 with keep-alive; the first path part picks a mode:
      /ok/NAME        206 ranges, Last-Modified from the file's time
      /full/NAME      200 with the whole file, whatever the range
      /late200/NAME   206 to the probe, then 200 with the whole file
      /shift/NAME     206 whose range starts one byte later than asked (probe answered right)
      /redirect/NAME  302 to /ok/NAME
      /huge/NAME      a total of 2^64 in Content-Range
      /big/NAME       a total of 2^44 (fits 63 bits; its cache table would not fit)
      /stall/NAME     the first ranged response of NAME stops after 96 KiB and stalls; later ones are whole
  qnc_servers.py ftp ROOT LOG [PORT]    pyftpdlib: anonymous, alice/s3cret, and nopass (230 after USER);
                                 PASV replies name 127.0.0.2, where nothing listens

Prints the port on the first line of standard output, then serves until killed. Every request
(HTTP: "GET PATH RANGE"; FTP: each command, PASS hidden) is appended to LOG.
"""
import os
import sys
import threading
import time
from email.utils import formatdate

mode_name, root, log_path = sys.argv[1], sys.argv[2], sys.argv[3]
listen_port = int(sys.argv[4]) if len(sys.argv) > 4 else 0  # 0: any free port
log_lock = threading.Lock()


def log(line):
    with log_lock, open(log_path, "a") as f:
        f.write(line + "\n")


def serve_http():
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    stalled = set()  # names whose stall happened

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True  # headers and body go out at once, no delayed-ACK waits

        def log_message(self, *args):
            pass

        def handle(self):
            try:
                super().handle()
            except (BrokenPipeError, ConnectionResetError):
                pass  # the client dropped a response it no longer wanted

        def do_GET(self):
            rng = self.headers.get("Range", "")
            log("GET %s %s" % (self.path, rng))
            parts = self.path.split("/", 2)
            if len(parts) < 3:
                return self.send_error(404)
            mode, name = parts[1], parts[2]
            if mode == "redirect":
                self.send_response(302)
                self.send_header("Location", "/ok/" + name)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            path = os.path.join(root, name)
            try:
                st = os.stat(path)
            except OSError:
                return self.send_error(404)
            size, mtime = st.st_size, st.st_mtime
            start = 0
            end = size - 1
            if rng.startswith("bytes="):
                a, _, b = rng[6:].partition("-")
                start = int(a)
                if b:
                    end = min(int(b), size - 1)
            if mode == "full" or not rng or (mode == "late200" and rng != "bytes=0-0"):
                self.send_response(200)
                first, count = 0, size
            else:
                if start >= size:
                    self.send_response(416)
                    self.send_header("Content-Range", "bytes */%d" % size)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                total = {"huge": "18446744073709551616", "big": str(1 << 44)}.get(mode, str(size))
                first = start + 1 if mode == "shift" and rng != "bytes=0-0" else start
                count = end + 1 - first
                self.send_response(206)
                self.send_header("Content-Range", "bytes %d-%d/%s" % (first, first + count - 1, total))
            self.send_header("Content-Length", str(count))
            self.send_header("Last-Modified", formatdate(mtime, usegmt=True))
            self.end_headers()
            try:
                with open(path, "rb") as f:
                    f.seek(first)
                    if mode == "stall" and rng != "bytes=0-0" and name not in stalled:
                        stalled.add(name)
                        self.wfile.write(f.read(min(count, 96 * 1024)))
                        self.wfile.flush()
                        time.sleep(120)
                        self.close_connection = True
                        return
                    while count > 0:
                        piece = f.read(min(count, 65536))
                        if not piece:
                            break
                        self.wfile.write(piece)
                        count -= len(piece)
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True

    server = ThreadingHTTPServer(("127.0.0.1", listen_port), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


def serve_ftp():
    import logging
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import ThreadedFTPServer

    logging.basicConfig(level=logging.CRITICAL)
    auth = DummyAuthorizer()
    auth.add_anonymous(root, perm="elr")
    auth.add_user("alice", "s3cret", root, perm="elr")
    auth.add_user("nopass", "unused", root, perm="elr")

    class Handler(FTPHandler):
        masquerade_address = "127.0.0.2"

        def pre_process_command(self, line, cmd, arg):
            log("PASS ***" if cmd == "PASS" else line)
            return super().pre_process_command(line, cmd, arg)

        def ftp_USER(self, line):
            if line == "nopass":
                # A server that needs no password answers USER with 230.
                self.username = line
                self.handle_auth_success(root, "", "Welcome.")
                return
            return super().ftp_USER(line)

    Handler.authorizer = auth
    server = ThreadedFTPServer(("127.0.0.1", listen_port), Handler)
    print(server.address[1], flush=True)
    server.serve_forever()


if mode_name == "http":
    serve_http()
else:
    serve_ftp()
