#!/usr/bin/env python3
"""Fault-injecting HTTP server for the updater's tests; loopback only, standard library only.

Routes:
  /file/<path>        the file <path> below --root, 200
  /status/<code>      that status with a short text body
  /hang               reads the request and never answers
  /redirect/<path>    302 with a Location header naming /<path> on this server
  /drip/<ms>          a 200 answer of 1 MiB announced, one byte every <ms> milliseconds
  /endless            a 200 answer without length whose body never ends
  /gzip/<path>        the file <path> below --root (already gzip data) sent with
                      "Content-Encoding: gzip", whatever the request accepts
Prints "PORT <n>" on its first line once it listens.
"""
import argparse
import http.server
import os
import socketserver
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."

    def log_message(self, fmt, *args):
        sys.stderr.write("testserver: " + (fmt % args) + "\n")

    def send_body(self, status, body, content_type="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def route_file(self, rest):
        path = os.path.realpath(os.path.join(self.root, rest))
        if not path.startswith(os.path.realpath(self.root) + os.sep) or not os.path.isfile(path):
            self.send_body(404, b"no such file\n", "text/plain")
            return
        with open(path, "rb") as f:
            self.send_body(200, f.read())

    def route_status(self, rest):
        code = int(rest or "500")
        self.send_body(code, ("status %d from testserver\n" % code).encode(), "text/plain")

    def route_hang(self, _rest):
        # Keep the connection open without a byte of answer until the client gives up.
        self.close_connection = True
        try:
            while self.rfile.read(1):
                pass
        except OSError:
            pass

    def route_redirect(self, rest):
        self.send_response(302)
        self.send_header("Location", "/" + rest)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def route_drip(self, rest):
        interval = int(rest or "1000") / 1000.0
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Length", str(1 << 20))
        self.end_headers()
        try:
            for _ in range(1 << 20):
                self.wfile.write(b"\x08")
                self.wfile.flush()
                time.sleep(interval)
        except OSError:
            pass

    def route_endless(self, _rest):
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.end_headers()
        chunk = b"\x08\x01" * 32768
        try:
            while True:
                self.wfile.write(chunk)
        except OSError:
            pass

    def route_gzip(self, rest):
        path = os.path.realpath(os.path.join(self.root, rest))
        if not path.startswith(os.path.realpath(self.root) + os.sep) or not os.path.isfile(path):
            self.send_body(404, b"no such file\n", "text/plain")
            return
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    ROUTES = {"file": route_file, "status": route_status, "hang": route_hang, "redirect": route_redirect,
              "drip": route_drip, "endless": route_endless, "gzip": route_gzip}

    def do_GET(self):
        parts = self.path.split("?", 1)[0].lstrip("/").split("/", 1)
        route = self.ROUTES.get(parts[0])
        if route is None:
            self.send_body(404, b"unknown route\n", "text/plain")
            return
        route(self, parts[1] if len(parts) > 1 else "")

    do_HEAD = do_GET


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", default=".")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    Handler.root = args.root
    server = Server(("127.0.0.1", args.port), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    # The test that started us ends us by closing our standard input.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
