#!/usr/bin/env python3
"""Fault-injecting HTTP server for the updater's tests; loopback only, standard library only.

Routes:
  /file/<path>        the file <path> below --root, 200
  /chunked/<path>     the file <path> below --root, 200, chunked, without a Content-Length
  /status/<code>      that status with a short text body; 3xx answers carry "Location: /"
  /hang               reads the request and never answers
  /redirect/<path>    302 with a Location header naming /<path> on this server
  /drip/<ms>          a 200 answer of 1 MiB announced, one byte every <ms> milliseconds
  /endless            a 200 answer without length whose body never ends
  /gzip/<path>        the file <path> below --root (already gzip data) sent with
                      "Content-Encoding: gzip", whatever the request accepts
  /stall/<n>          a 200 answer of 2n bytes announced; sends n bytes, then nothing more until
                      the client goes away
  /reset/<n>          a 200 answer of 2n bytes announced; sends n bytes, then resets the connection
  /short/<n>          a 200 answer of 2n bytes announced; sends n bytes, then closes the
                      connection in order
  /cut/<n>/<path>     the file <path> below --root with an ETag, honouring "Range: bytes=a-" (206)
                      when "If-Range" names that ETag; every answer ends after n bytes of body, the
                      connection closed in order; each answer's range is appended to cut.log in
                      --root ("a-b" a line)
Routes that take a number or nothing ignore any further path, so that a client which appends a
version folder and a file name (/status/404/977/client/a.bin) still reaches them.
Prints "PORT <n>" on its first line once it listens.
"""
import argparse
import http.server
import os
import socket
import socketserver
import struct
import sys
import threading
import time


def first_segment(rest):
    return rest.split("/", 1)[0]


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

    def read_below_root(self, rest):
        """The bytes of the file <rest> below --root, or None after a 404 answer."""
        path = os.path.realpath(os.path.join(self.root, rest))
        if not path.startswith(os.path.realpath(self.root) + os.sep) or not os.path.isfile(path):
            self.send_body(404, b"no such file\n", "text/plain")
            return None
        with open(path, "rb") as f:
            return f.read()

    def route_file(self, rest):
        data = self.read_below_root(rest)
        if data is not None:
            self.send_body(200, data)

    def route_chunked(self, rest):
        path = os.path.realpath(os.path.join(self.root, rest))
        if not path.startswith(os.path.realpath(self.root) + os.sep) or not os.path.isfile(path):
            self.send_body(404, b"no such file\n", "text/plain")
            return
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        with open(path, "rb") as f:
            while True:
                chunk = f.read(1000)
                if not chunk:
                    break
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
        self.wfile.write(b"0\r\n\r\n")

    def route_status(self, rest):
        code = int(first_segment(rest) or "500")
        body = ("status %d from testserver\n" % code).encode()
        self.send_response(code)
        if 300 <= code < 400:
            self.send_header("Location", "/")
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_partial(self, rest):
        """Announces 2n bytes and sends the first n; returns False when the client went away."""
        count = int(first_segment(rest) or "1000")
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Length", str(2 * count))
        self.end_headers()
        try:
            self.wfile.write(b"s" * count)
            self.wfile.flush()
            return True
        except OSError:
            return False

    def route_stall(self, rest):
        if self.send_partial(rest):
            self.route_hang(rest)

    def route_reset(self, rest):
        if self.send_partial(rest):
            # A linger time of zero makes close() send a reset instead of an orderly end.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()

    def route_short(self, rest):
        if self.send_partial(rest):
            self.connection.shutdown(socket.SHUT_RDWR)

    def route_cut(self, rest):
        count_text, _, name = rest.partition("/")
        count = int(count_text or "1000")
        data = self.read_below_root(name)
        if data is None:
            return
        etag = '"%x-%x"' % (len(data), hash(data) & 0xFFFFFFFF)
        start = 0
        wanted = self.headers.get("Range", "")
        if wanted.startswith("bytes=") and wanted.endswith("-") and self.headers.get("If-Range") == etag:
            start = int(wanted[6:-1])
        self.close_connection = True
        if start:
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
        else:
            self.send_response(200)
        self.send_header("ETag", etag)
        self.send_header("Content-Length", str(len(data) - start))
        self.end_headers()
        end = min(len(data), start + count)
        with open(os.path.join(self.root, "cut.log"), "a") as log:
            log.write("%d-%d\n" % (start, end))
        try:
            self.wfile.write(data[start:end])
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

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
        interval = int(first_segment(rest) or "1000") / 1000.0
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

    ROUTES = {"file": route_file, "chunked": route_chunked, "status": route_status, "hang": route_hang,
              "redirect": route_redirect, "drip": route_drip, "endless": route_endless, "gzip": route_gzip,
              "stall": route_stall, "reset": route_reset, "short": route_short, "cut": route_cut}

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

    def handle_error(self, request, client_address):
        # Clients that drop a connection mid-answer are what many routes are about; no traceback.
        if isinstance(sys.exc_info()[1], (ConnectionError, BrokenPipeError)):
            return
        super().handle_error(request, client_address)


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
