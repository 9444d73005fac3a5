#!/usr/bin/env python3
"""Local HTTP(S) server for the web request tests.

Listens on 127.0.0.1 on a free port, prints "PORT <n>" once it accepts connections, and exits by
itself after --lifetime seconds. Paths:
  /echo               any method; JSON with the method, path, request headers and body digest
  /setcookie?n=v      sets the cookie n=v (Path=/), answers like /echo
  /bytes?n=N          N bytes (i % 251), honours "Range: bytes=a-b" / "bytes=a-"
  /whole?n=N          N bytes, always a whole 200 answer with "Accept-Ranges: bytes"
  /disposition?filename=X   a body with Content-Disposition: attachment; filename="X"
  /typed?type=T&body=B   the body B with the content type T
  /track/?log=F&status=N&redirect=URL&stall=S&body=B   analytics posts: appends "<events> <X-Api-Key>"
                      to F (and the body as one line to B), answers N (default 200), or 302 to URL,
                      after S seconds
  /tofile?to=URL      a 302 answer pointing at URL (by default a file URL)
  /login              sets the cookie session=server-secret-7, answers "welcome"
  /xcache             X-ServedBy "cache-a, cache-b" then X-Cache "HIT from cache-a, MISS"
  /headers?h=Name:value&h=...&body=B&type=T   B (default "headers") as T (default text/html) with
                      each h as a response header, in order
  /basic              Basic realm="Files" (alice / s3cret)
  /digest             Digest realm="Vault", qop=auth, MD5 (alice / s3cret)
  /redirect?code=N&to=URL   an N answer (default 302) pointing at URL
  /chain?n=K          K redirects (302) down to /chain?n=0, which answers like /echo
  /counted?key=K&delay=S&cc=V   waits S seconds, then the number of requests for K so far, with
                      Cache-Control V when given
  /validated?key=K    "fresh-N" with "Cache-Control: no-cache"; a request with If-Modified-Since gets
                      304 (N counts every request for K)
Requests in absolute form ("GET http://host/path") are taken as a proxy would: answered from the
paths above with "X-Via-Proxy: 1"; with "proxyauth=1" in the query the proxy first asks for
credentials (407 offering Basic and Digest) and names the scheme it got in "X-Proxy-Auth".
  /flaky?key=K&fail=N&status=S&delay=MS   counts the requests for K; waits MS milliseconds; the
                      first N answer S (default 503), later ones JSON {"attempt", "path", "headers"};
                      with "peek" in the query, the count so far without counting this request
  /slow?ms=N          "slow" after N milliseconds; counts the /slow requests served at once
  /peak               the most /slow requests served at once so far, then starts counting anew
"""
import argparse
import hashlib
import http.server
import json
import os
import secrets
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

USER = "alice"
PASSWORD = "s3cret"
NONCE = secrets.token_hex(16)
COUNTS = {}
COUNTS_LOCK = threading.Lock()
SLOW_LOCK = threading.Lock()
SLOW = {"now": 0, "peak": 0}


def pattern(count, start=0):
    return bytes((index % 251) for index in range(start, start + count))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *arguments):
        pass

    def read_body(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def send(self, code, body, content_type="application/octet-stream", extra=()):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def echo(self, extra=()):
        body = self.read_body()
        report = {
            "method": self.command,
            "path": self.path,
            "headers": {name.lower(): value for name, value in self.headers.items()},
            "bodyLength": len(body),
            "bodySha256": hashlib.sha256(body).hexdigest(),
        }
        self.send(200, json.dumps(report).encode(), "application/json", extra)

    def query(self):
        return dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query, keep_blank_values=True))

    def bytes_answer(self, whole):
        count = int(self.query().get("n", "0"))
        self.read_body()
        wanted = self.headers.get("Range", "")
        if whole or not wanted.startswith("bytes="):
            self.send(200, pattern(count), extra=[("Accept-Ranges", "bytes")])
            return
        first, _, last = wanted[6:].partition("-")
        first = int(first)
        last = int(last) if last else count - 1
        if first >= count:
            self.send(416, b"", extra=[("Content-Range", "bytes */%d" % count)])
            return
        last = min(last, count - 1)
        self.send(206, pattern(last - first + 1, first),
                  extra=[("Accept-Ranges", "bytes"), ("Content-Range", "bytes %d-%d/%d" % (first, last, count))])

    def basic(self):
        import base64
        expected = "Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
        if self.headers.get("Authorization", "") == expected:
            self.echo()
            return
        self.read_body()
        self.send(401, b"denied", "text/plain", [("WWW-Authenticate", 'Basic realm="Files"')])

    def digest(self):
        self.read_body()
        given = self.headers.get("Authorization", "")
        if given.startswith("Digest "):
            fields = {}
            for part in urllib.request.parse_http_list(given[7:]):
                name, _, value = part.partition("=")
                fields[name.strip()] = value.strip().strip('"')
            ha1 = hashlib.md5(("%s:%s:%s" % (USER, "Vault", PASSWORD)).encode()).hexdigest()
            ha2 = hashlib.md5(("%s:%s" % (self.command, fields.get("uri", ""))).encode()).hexdigest()
            expected = hashlib.md5(("%s:%s:%s:%s:%s:%s" % (ha1, fields.get("nonce"), fields.get("nc"),
                                                             fields.get("cnonce"), fields.get("qop"),
                                                             ha2)).encode()).hexdigest()
            if fields.get("username") == USER and fields.get("nonce") == NONCE and fields.get("response") == expected:
                self.send(200, b"digest ok", "text/plain")
                return
        challenge = 'Digest realm="Vault", qop="auth", algorithm=MD5, nonce="%s"' % NONCE
        self.send(401, b"denied", "text/plain", [("WWW-Authenticate", challenge)])

    def proxy_answer(self):
        target = urllib.parse.urlsplit(self.path)
        scheme = self.headers.get("Proxy-Authorization", "").partition(" ")[0]
        if "proxyauth=1" in target.query and scheme != "Digest":
            self.read_body()
            self.send_response(407)
            self.send_header("Proxy-Authenticate", 'Basic realm="Gate"')
            self.send_header("Proxy-Authenticate", 'Digest realm="Gate", qop="auth", nonce="%s"' % NONCE)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.path = target.path + ("?" + target.query if target.query else "")
        self.proxy_headers = [("X-Via-Proxy", "1"), ("X-Proxy-Auth", scheme or "none")]
        self.route()

    def send_header_block(self):
        for name, value in getattr(self, "proxy_headers", ()):
            http.server.BaseHTTPRequestHandler.send_header(self, name, value)

    def end_headers(self):
        self.send_header_block()
        self.proxy_headers = ()
        http.server.BaseHTTPRequestHandler.end_headers(self)

    def counted(self):
        query = self.query()
        self.read_body()
        time.sleep(float(query.get("delay", "0")))
        with COUNTS_LOCK:
            COUNTS[query.get("key", "")] = COUNTS.get(query.get("key", ""), 0) + 1
            count = COUNTS[query.get("key", "")]
        extra = [("Cache-Control", query["cc"])] if "cc" in query else []
        if "json" in query:
            self.send(200, b'{"count": "%d"}' % count, "application/json", extra)
        else:
            self.send(200, str(count).encode(), "text/plain", extra)

    def flaky(self):
        query = self.query()
        self.read_body()
        key = query.get("key", "")
        with COUNTS_LOCK:
            if "peek" not in query:
                COUNTS[key] = COUNTS.get(key, 0) + 1
            count = COUNTS.get(key, 0)
        time.sleep(int(query.get("delay", "0")) / 1000.0)
        if "peek" not in query and count <= int(query.get("fail", "0")):
            self.send(int(query.get("status", "503")), b"try again", "text/plain")
            return
        report = {
            "attempt": count,
            "path": self.path,
            "headers": {name.lower(): value for name, value in self.headers.items()},
        }
        self.send(200, json.dumps(report).encode(), "application/json")

    def track(self):
        query = self.query()
        body = self.read_body()
        if "stall" in query:
            time.sleep(float(query["stall"]))
        log = query.get("log")
        if log:
            try:
                count = len(json.loads(body.decode() or "[]"))
            except ValueError:
                count = -1
            with open(log, "a") as output:
                output.write("%d %s\n" % (count, self.headers.get("X-Api-Key", "-")))
        if "body" in query:
            with open(query["body"], "ab") as output:
                output.write(body + b"\n")
        if "redirect" in query:
            self.send(302, b"moved", "text/plain", [("Location", query["redirect"])])
        else:
            self.send(int(query.get("status", "200")), b"", "text/plain")

    def route(self):
        if self.path.startswith("http://"):
            self.proxy_answer()
            return
        path = urllib.parse.urlsplit(self.path).path
        if path == "/redirect":
            query = self.query()
            self.read_body()
            self.send(int(query.get("code", "302")), b"moved", "text/plain", [("Location", query.get("to", "/echo"))])
        elif path == "/chain":
            left = int(self.query().get("n", "0"))
            if left <= 0:
                self.echo()
            else:
                self.read_body()
                self.send(302, b"moved", "text/plain", [("Location", "/chain?n=%d" % (left - 1))])
        elif path == "/counted":
            self.counted()
        elif path == "/validated":
            key = self.query().get("key", "")
            self.read_body()
            with COUNTS_LOCK:
                COUNTS[key] = COUNTS.get(key, 0) + 1
                count = COUNTS[key]
            if self.headers.get("If-Modified-Since"):
                self.send_response(304)
                self.send_header("X-Count", str(count))
                self.end_headers()
            else:
                self.send(200, b"fresh-%d" % count, "text/plain", [("Cache-Control", "no-cache")])
        elif path == "/echo":
            self.echo()
        elif path == "/setcookie":
            self.echo([("Set-Cookie", "%s=%s; Path=/" % item) for item in self.query().items()])
        elif path == "/bytes":
            self.bytes_answer(False)
        elif path == "/whole":
            self.bytes_answer(True)
        elif path == "/disposition":
            name = self.query().get("filename", "")
            self.read_body()
            self.send(200, b"disposition body", "text/plain",
                      [("Content-Disposition", 'attachment; filename="%s"' % name)])
        elif path == "/typed":
            query = self.query()
            self.read_body()
            time.sleep(int(query.get("delay", "0")) / 1000.0)
            self.send(int(query.get("status", "200")), query.get("body", "").encode(), query.get("type", "text/plain"))
        elif path == "/track/":
            self.track()
        elif path == "/tofile":
            self.read_body()
            self.send(302, b"moved", "text/plain", [("Location", self.query().get("to", "file:///etc/hostname"))])
        elif path == "/login":
            self.read_body()
            self.send(200, b"welcome", "text/plain", [("Set-Cookie", "session=server-secret-7; Path=/")])
        elif path == "/xcache":
            self.read_body()
            self.send(200, b"cached", "text/plain", [("X-ServedBy", "cache-a, cache-b"),
                                                     ("X-Cache", "HIT from cache-a, MISS")])
        elif path == "/headers":
            self.read_body()
            pairs = urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query, keep_blank_values=True)
            extra = [tuple(value.split(":", 1)) for name, value in pairs if name == "h" and ":" in value]
            body = dict(pairs).get("body", "headers").encode()
            self.send(200, body, dict(pairs).get("type", "text/html"), [(n, v.strip()) for n, v in extra])
        elif path == "/flaky":
            self.flaky()
        elif path == "/slow":
            self.read_body()
            with SLOW_LOCK:
                SLOW["now"] += 1
                SLOW["peak"] = max(SLOW["peak"], SLOW["now"])
            time.sleep(int(self.query().get("ms", "100")) / 1000.0)
            with SLOW_LOCK:
                SLOW["now"] -= 1
            self.send(200, b"slow", "text/plain")
        elif path == "/peak":
            self.read_body()
            with SLOW_LOCK:
                peak = SLOW["peak"]
                SLOW["peak"] = SLOW["now"]
            self.send(200, str(peak).encode(), "text/plain")
        elif path == "/basic":
            self.basic()
        elif path == "/digest":
            self.digest()
        else:
            self.read_body()
            self.send(404, b"not found", "text/plain")

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = do_OPTIONS = route


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--lifetime", type=float, default=120.0)
    options = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    if options.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.cert, options.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Timer(options.lifetime, lambda: os._exit(0)).start()
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    import urllib.request
    sys.exit(main())
