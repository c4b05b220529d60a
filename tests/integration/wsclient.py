"""A small WebSocket client for tests: it plays WebSocket-FLV from the relay,
drives Chromium's DevTools, and can also misbehave on purpose (a bad key or
version, frames a viewer would not send, a frame far too large)."""
import base64
import hashlib
import json
import os
import socket
import struct
import threading
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

TEXT, BINARY, CLOSE, PING, PONG = 0x1, 0x2, 0x8, 0x9, 0xA


class WsClient:
    """Opens a connection and sends an upgrade request for `path`. After the
    constructor, `status` and `headers` hold the answer; `upgraded` says
    whether it was a 101 with the right accept value."""

    def __init__(self, port, path, host="127.0.0.1", timeout=10, key=None, version="13", rcvbuf=None,
                 origin=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            # Before connecting, so that the window offered stays small.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(timeout)
        self.sock.connect((host, port))
        self.key = key if key is not None else base64.b64encode(os.urandom(16)).decode()
        lines = [f"GET {path} HTTP/1.1", f"Host: {host}:{port}", "Upgrade: websocket", "Connection: Upgrade",
                 f"Sec-WebSocket-Key: {self.key}", f"Sec-WebSocket-Version: {version}"]
        if origin:
            lines.append(f"Origin: {origin}")
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        self.buf = b""
        head = self._read_until(b"\r\n\r\n")
        first, *rest = head.decode("latin-1").split("\r\n")
        self.status = int(first.split()[1])
        self.headers = {}
        for line in rest:
            if ":" in line:
                k, v = line.split(":", 1)
                self.headers[k.strip().lower()] = v.strip()
        accept = base64.b64encode(hashlib.sha1(self.key.encode() + GUID).digest()).decode()
        self.upgraded = self.status == 101 and self.headers.get("sec-websocket-accept") == accept
        if not self.upgraded and "content-length" in self.headers:
            self.body = self._read_exact(int(self.headers["content-length"]))
        else:
            self.body = b""

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        self.buf += data

    def _read_until(self, sep):
        while sep not in self.buf:
            self._fill()
        i = self.buf.index(sep) + len(sep)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def _read_exact(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def send_frame(self, opcode, payload=b"", fin=True, length=None):
        """A masked frame, as clients must send; `length` announces another
        length than the payload's (the payload is then sent as it is)."""
        n = len(payload) if length is None else length
        head = bytes([(0x80 if fin else 0) | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        mask = os.urandom(4)
        body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload)) if len(payload) < 65536 else \
            (int.from_bytes(payload, "big") ^ int.from_bytes((mask * (len(payload) // 4 + 1))[:len(payload)], "big")
             ).to_bytes(len(payload), "big")
        self.sock.sendall(head + mask + body)

    def recv_frame(self):
        """(fin, opcode, payload) of the next frame; server frames are not masked."""
        b0, b1 = self._read_exact(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._read_exact(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._read_exact(8))[0]
        if b1 & 0x80:
            raise ValueError("a server frame is masked")
        return bool(b0 & 0x80), b0 & 0x0F, self._read_exact(n)

    def recv_message(self):
        """(opcode, payload) of the next whole message or control frame."""
        fin, op, data = self.recv_frame()
        while not fin and op not in (CLOSE, PING, PONG):
            fin, _, more = self.recv_frame()
            data += more
        return op, data

    def wait_for(self, opcode, timeout=10):
        """Reads frames until one with `opcode`; its payload. Others are skipped."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            op, data = self.recv_message()
            if op == opcode:
                return data
        raise TimeoutError(f"no frame of opcode {opcode}")

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class Reader(threading.Thread):
    """A WebSocket-FLV viewer that keeps up: reads every message, answers
    pings, and counts the FLV bytes it got."""

    def __init__(self, port, path):
        super().__init__(daemon=True)
        self.client = WsClient(port, path)
        self.bytes = 0
        self.error = None
        self._halt = threading.Event()
        self.start()

    def run(self):
        c = self.client
        try:
            while not self._halt.is_set():
                op, data = c.recv_message()
                if op == BINARY:
                    self.bytes += len(data)
                elif op == PING:
                    c.send_frame(PONG, data)
                elif op == CLOSE:
                    break
        except (OSError, EOFError, ValueError) as e:
            if not self._halt.is_set():
                self.error = e

    def close(self):
        self._halt.set()
        self.client.close()
        self.join(timeout=5)


class Lingerer(threading.Thread):
    """A viewer that stays alive but never reads what it is sent: a small
    receive window, and a pong of its own every second, as a client's
    heartbeat, so that it never falls silent."""

    def __init__(self, port, path):
        super().__init__(daemon=True)
        self.client = WsClient(port, path, rcvbuf=4096)
        self.local_port = self.client.sock.getsockname()[1]
        self.gone = False
        self._halt = threading.Event()
        self.start()

    def run(self):
        while not self._halt.wait(1.0):
            try:
                self.client.send_frame(PONG, b"alive")
            except OSError:
                self.gone = True
                return

    def close(self):
        self._halt.set()
        self.join(timeout=5)
        self.client.close()


def close_code(payload):
    return struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None


class DevTools:
    """Chromium's DevTools protocol over one target's WebSocket."""

    def __init__(self, port, path):
        self.ws = WsClient(port, path, timeout=30)
        if not self.ws.upgraded:
            raise RuntimeError(f"DevTools refused: {self.ws.status}")
        self.next_id = 0

    def call(self, method, **params):
        self.next_id += 1
        mid = self.next_id
        self.ws.send_frame(TEXT, json.dumps({"id": mid, "method": method, "params": params}).encode())
        while True:
            op, data = self.ws.recv_message()
            if op != TEXT:
                continue
            msg = json.loads(data)
            if msg.get("id") == mid:
                if "error" in msg:
                    raise RuntimeError(f"{method}: {msg['error']}")
                return msg.get("result", {})

    def evaluate(self, expression):
        r = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in r:
            raise RuntimeError(str(r["exceptionDetails"]))
        return r["result"].get("value")

    def close(self):
        self.ws.close()
