#!/usr/bin/env python3
"""Loopback HTTP server for the download task tests.

Listens on 127.0.0.1 on a free port, prints "PORT <n>" once it accepts connections and exits by
itself after --lifetime seconds. Paths:
  /file/<anything>?key=K&n=N   N bytes (i % 251); query options:
      ranges=0      "Range" is ignored (whole 200 answers, no "Accept-Ranges")
      fail=F        the first F requests for K answer 503
      disposition=X adds 'Content-Disposition: attachment; filename="X"'
      chunk=C&pause=MS   the body goes out in pieces of C bytes with MS milliseconds between them
  /log?key=K    one line per request for K: "<method> <range or -> <status> <sent>", sent being the
                body bytes written so far
"""
import argparse
import socketserver
import sys
import threading
import time
import http.server
import urllib.parse

LOG = {}
LOCK = threading.Lock()


def pattern(count, start=0):
    return bytes((index % 251) for index in range(start, start + count))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *arguments):
        pass

    def do_HEAD(self):
        self.answer()

    def do_GET(self):
        self.answer()

    def answer(self):
        parts = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(parts.query, keep_blank_values=True))
        if parts.path == "/log":
            with LOCK:
                lines = ["%s %s %d %d\n" % (entry["method"], entry["range"] or "-", entry["status"], entry["sent"])
                         for entry in LOG.get(query.get("key", ""), [])]
            body = "".join(lines).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        key = query.get("key", "")
        entry = {"method": self.command, "range": self.headers.get("Range", ""), "status": 0, "sent": 0}
        with LOCK:
            LOG.setdefault(key, []).append(entry)
            count = len(LOG[key])
        if not parts.path.startswith("/file/"):
            self.plain(entry, 404, b"not here")
            return
        if count <= int(query.get("fail", "0")):
            self.plain(entry, 503, b"try later")
            return
        total = int(query.get("n", "0"))
        ranges = query.get("ranges", "1") != "0"
        first, last, status = 0, total - 1, 200
        wanted = self.headers.get("Range", "")
        if ranges and wanted.startswith("bytes="):
            start, _, end = wanted[6:].partition("-")
            first = int(start)
            last = min(int(end), total - 1) if end else total - 1
            if first >= total:
                self.plain(entry, 416, b"", [("Content-Range", "bytes */%d" % total)])
                return
            status = 206
        length = max(last - first + 1, 0)
        entry["status"] = status
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(length))
        self.send_header("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT")
        if ranges:
            self.send_header("Accept-Ranges", "bytes")
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, total))
        if "disposition" in query:
            self.send_header("Content-Disposition", 'attachment; filename="%s"' % query["disposition"])
        self.end_headers()
        if self.command == "HEAD":
            return
        chunk = int(query.get("chunk", "0")) or max(length, 1)
        pause = int(query.get("pause", "0")) / 1000.0
        body = pattern(length, first)
        try:
            for offset in range(0, length, chunk):
                self.wfile.write(body[offset:offset + chunk])
                self.wfile.flush()
                with LOCK:
                    entry["sent"] += len(body[offset:offset + chunk])
                if pause:
                    time.sleep(pause)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def plain(self, entry, status, body, extra=()):
        entry["status"] = status
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lifetime", type=float, default=300)
    arguments = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    threading.Timer(arguments.lifetime, server.shutdown).start()
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()
    sys.exit(0)


if __name__ == "__main__":
    main()
