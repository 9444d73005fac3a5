#!/usr/bin/env python3
"""Reads one direction of the host-worker link as an outsider: a plain socket, its own chunk
parser and its own RC4, so the wire format is checked without any of the product's code.

Usage: notificationendpoint_reader.py PORT TOKEN FRAMES
Prints "rc4 ok", then "status <code>", one "header <name>: <value>" per response header, then
"frame <chunk length> <document parsed and written again>", "raw <document>" and "length
<bytes deciphered>" per frame (FRAMES of them), then "eof" when the server
closes, "bad <reason>" on anything malformed. Every line is flushed at once.
"""

import json
import socket
import sys


def rc4(key):
    state = list(range(256))
    j = 0
    for i in range(256):
        j = (j + state[i] + key[i % len(key)]) % 256
        state[i], state[j] = state[j], state[i]
    i = j = 0
    while True:
        i = (i + 1) % 256
        j = (j + state[i]) % 256
        state[i], state[j] = state[j], state[i]
        yield state[(state[i] + state[j]) % 256]


def keystream(key, offset, count):
    stream = rc4(key)
    for _ in range(offset):
        next(stream)
    return bytes(next(stream) for _ in range(count))


# RFC 6229, the 40-bit and 128-bit keys: key stream bytes at offsets 0, 16 and 240.
VECTORS = [
    ("0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"),
    ("0102030405", 16, "6982944f18fc82d589c403a47a0d0919"),
    ("0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"),
    ("0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"),
    ("0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"),
]


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.buffer += data

    def line(self):
        while b"\r\n" not in self.buffer:
            self.fill()
        text, self.buffer = self.buffer.split(b"\r\n", 1)
        return text

    def exactly(self, count):
        while len(self.buffer) < count:
            self.fill()
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data


def main():
    for key, offset, expected in VECTORS:
        if keystream(bytes.fromhex(key), offset, 16).hex() != expected:
            say("bad rc4 vector %s@%d" % (key, offset))
            return 1
    say("rc4 ok")
    port, token, frames = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    request = "GET /%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nEndPoint-ID: python-reader\r\n\r\n" % (token, port)
    sock.sendall(request.encode())
    reader = Reader(sock)
    try:
        status = reader.line().decode()
        say("status %s" % status.split(" ")[1])
        while True:
            header = reader.line().decode()
            if header == "":
                break
            say("header %s" % header)
        cipher = rc4(token.encode())
        for _ in range(frames):
            size_text = reader.line()
            size = int(size_text, 16)
            if size_text.decode() != "%x" % size:
                say("bad chunk size %r" % size_text)
                return 1
            enciphered = reader.exactly(size)
            if reader.exactly(2) != b"\r\n":
                say("bad chunk end")
                return 1
            document = bytes(byte ^ next(cipher) for byte in enciphered)
            parsed = json.loads(document.decode("utf-8"))
            say("frame %d %s" % (size, json.dumps(parsed, ensure_ascii=False, separators=(",", ":"))))
            say("raw %s" % document.decode("utf-8"))
            say("length %d" % len(document))
        reader.fill()
        say("more")
    except EOFError:
        say("eof")
    except socket.timeout:
        say("timeout")
    return 0


if __name__ == "__main__":
    sys.exit(main())
