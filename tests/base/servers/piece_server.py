#!/usr/bin/env python3
"""Local file server for the HTTP storage tests, with faults chosen by the first path segment.

Listens on 127.0.0.1 on a free port, prints "PORT <n>" once it accepts connections, then one line
"REQ <mode> <path> <range or ->" per request (and "SENT <mode> <path> <bytes>" after an endless
answer), and exits by itself after --lifetime seconds. "/<mode>/<path>" serves the file <path>
under --root:
  plain         the file (its path unescaped); a "Range: bytes=a-b" request gets 206 with
                Content-Range
  missing       404 for every path
  fail500once   the first request for a path answers 500, later ones as plain
  stallonce     the first request for a path sends the plain answer's headers and half its body
                (of the range when one is asked), then stalls (up to 30 s, or until the client
                goes); later ones as plain
  cutonce       the first request for a path announces the plain answer's length, sends half
                and closes
  corruptonce   the first request for a path answers as plain with every byte of the answer
                inverted (same status, length and range); later ones as plain
  endless       200 announcing 64 MiB and sending it until the client goes
  ignorerange   always the whole file with 200
  short206      a range request gets 206 with the asked Content-Range but only half the bytes
  slow          as plain after 0.3 s, so that requests asked together are served together
"""
import argparse
import http.server
import os
import socketserver
import sys
import threading
import time
import urllib.parse

SEEN = {}
SEEN_LOCK = threading.Lock()
OUTPUT_LOCK = threading.Lock()
ENDLESS_BYTES = 64 * 1024 * 1024
STALL_SECONDS = 30


def report(line):
    with OUTPUT_LOCK:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def first_time(key):
    with SEEN_LOCK:
        count = SEEN.get(key, 0)
        SEEN[key] = count + 1
        return count == 0


def invert(data):
    return bytes(byte ^ 0xFF for byte in data)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."

    def log_message(self, *arguments):
        pass

    def answer(self, code, body, extra=(), length=None):
        self.send_response(code)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body) if length is None else length))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def asked_range(self, size):
        wanted = self.headers.get("Range", "")
        if not wanted.startswith("bytes="):
            return None
        first, _, last = wanted[6:].partition("-")
        first = int(first)
        last = min(int(last) if last else size - 1, size - 1)
        return first, last

    def do_GET(self):
        parts = self.path.lstrip("/").split("/", 1)
        mode, rest = parts[0], (parts[1] if len(parts) > 1 else "")
        report("REQ %s %s %s" % (mode, rest, self.headers.get("Range", "-")))
        path = os.path.join(self.root, urllib.parse.unquote(rest))
        if mode == "endless":
            self.endless(mode, rest)
            return
        if mode == "missing" or ".." in rest.split("/") or not os.path.isfile(path):
            self.answer(404, b"missing")
            return
        with open(path, "rb") as source:
            data = source.read()
        key = (mode, rest)
        if mode == "slow":
            time.sleep(0.3)
        if mode == "fail500once" and first_time(key):
            self.answer(500, b"boom")
            return
        # The answer a plain server gives: the file, or the asked range of it.
        code, body, extra = 200, data, [("Accept-Ranges", "bytes")]
        wanted = None if mode == "ignorerange" else self.asked_range(len(data))
        if wanted is not None:
            first, last = wanted
            code, body = 206, data[first : last + 1]
            extra = [("Content-Range", "bytes %d-%d/%d" % (first, last, len(data)))]
        if mode in ("stallonce", "cutonce") and first_time(key):
            # The answer's headers as announced, then half its body; then a stall or a close.
            self.send_response(code)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            for name, value in extra:
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            if mode == "stallonce":
                self.stall()
            self.close_connection = True
            return
        if mode == "short206" and code == 206:
            body = body[: len(body) // 2]
        if mode == "corruptonce" and first_time(key):
            body = invert(body)
        self.answer(code, body, extra)

    def send_headers_only(self, length):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(length))
        self.end_headers()

    def stall(self):
        self.connection.settimeout(0.2)
        deadline = time.time() + STALL_SECONDS
        while time.time() < deadline:
            try:
                if self.connection.recv(1) == b"":
                    return
            except OSError as failure:
                if "timed out" not in str(failure):
                    return

    def endless(self, mode, rest):
        self.send_headers_only(ENDLESS_BYTES)
        sent = 0
        block = bytes(65536)
        try:
            while sent < ENDLESS_BYTES:
                self.wfile.write(block)
                sent += len(block)
        except OSError:
            pass
        self.close_connection = True
        report("SENT %s %s %d" % (mode, rest, sent))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--lifetime", type=float, default=300)
    arguments = parser.parse_args()
    Handler.root = arguments.root
    server = Server(("127.0.0.1", 0), Handler)
    report("PORT %d" % server.server_address[1])
    threading.Timer(arguments.lifetime, server.shutdown).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
