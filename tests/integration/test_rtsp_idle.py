"""Silent RTSP connections against the real executable: one that never
completes a request is closed after about 30 s, one that plays or publishes
(with media) stays however long it sends no request."""
import socket
import struct
import time
import unittest

import harness

SDP = ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=idle\r\nt=0 0\r\n"
       "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:streamid=0\r\n")


def rtp(seq, payload):
    return struct.pack("!BBHII", 0x80, 0x80 | 96, seq, seq * 3600, 1) + payload


class Conn:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.buf = b""
        self.cseq = 0

    def request(self, method, url, headers=(), body=""):
        self.cseq += 1
        text = f"{method} {url} RTSP/1.0\r\nCSeq: {self.cseq}\r\n"
        for h in headers:
            text += h + "\r\n"
        if body:
            text += f"Content-Length: {len(body)}\r\n"
        self.s.sendall((text + "\r\n" + body).encode())
        while b"\r\n\r\n" not in self.buf:
            data = self.s.recv(65536)
            if not data:
                raise AssertionError(f"closed while waiting for the answer to {method}")
            self.buf += data
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":", 1)[1])
        while len(self.buf) < length:
            self.buf += self.s.recv(65536)
        self.buf = self.buf[length:]
        return int(head.split()[1])

    def closed(self):
        """True when the server has closed the connection (data before the end is skipped)."""
        self.s.settimeout(0.2)
        try:
            while True:
                data = self.s.recv(65536)
                if not data:
                    return True
                self.buf += data
        except (socket.timeout, BlockingIOError):
            return False
        except ConnectionResetError:
            return True

    def read_frame(self, timeout=5):
        self.s.settimeout(timeout)
        while True:
            if len(self.buf) >= 4 and self.buf[0:1] == b"$":
                n = struct.unpack("!H", self.buf[2:4])[0]
                if len(self.buf) >= 4 + n:
                    frame, self.buf = self.buf[:4 + n], self.buf[4 + n:]
                    return frame[1], frame[4:]
            data = self.s.recv(65536)
            if not data:
                return None
            self.buf += data


class IdleConnectionTest(harness.CamrelayTestCase):
    def test_silent_connections(self):
        relay = self.start_relay()
        port = relay.rtsp_port
        url = f"rtsp://127.0.0.1:{port}/idle/test"

        sender = Conn(port)
        self.assertEqual(sender.request("ANNOUNCE", url, ["Content-Type: application/sdp"], SDP), 200)
        self.assertEqual(sender.request("SETUP", url + "/streamid=0",
                                        ["Transport: RTP/AVP/TCP;unicast;interleaved=0-1"]), 200)
        self.assertEqual(sender.request("RECORD", url), 200)
        player = Conn(port)
        self.assertEqual(player.request("DESCRIBE", url), 200)
        self.assertEqual(player.request("SETUP", url + "/streamid=0",
                                        ["Transport: RTP/AVP/TCP;unicast;interleaved=0-1"]), 200)
        self.assertEqual(player.request("PLAY", url), 200)

        nothing = Conn(port)  # connects and sends nothing
        mid_head = Conn(port)  # stops in the middle of a request head
        mid_head.s.sendall(f"OPTIONS {url} RTSP/1.0\r\nCSeq: 1\r\n".encode())
        after_request = Conn(port)  # one request answered, then silence
        self.assertEqual(after_request.request("OPTIONS", url), 200)
        start = time.monotonic()

        # The sender sends no request, only media now and then (a
        # publisher without media is closed too, after 30 s).
        seq = 0

        def sleep_until(t):
            nonlocal seq
            while time.monotonic() - start < t:
                seq += 1
                pkt = rtp(seq, b"\x41\x9a")
                sender.s.sendall(b"$\x00" + struct.pack("!H", len(pkt)) + pkt)
                time.sleep(min(5.0, max(0.0, t - (time.monotonic() - start))))

        sleep_until(24)
        for name, c in (("nothing", nothing), ("mid-head", mid_head), ("after a request", after_request)):
            self.assertFalse(c.closed(), f"{name}: closed after only {time.monotonic() - start:.0f} s")
        sleep_until(33)
        for name, c in (("nothing", nothing), ("mid-head", mid_head), ("after a request", after_request)):
            self.assertTrue(c.closed(), f"{name}: still open after {time.monotonic() - start:.0f} s")

        # The sender and the silent player are still there, and media still flows.
        self.assertFalse(player.closed())
        self.assertFalse(sender.closed())
        pkt = rtp(seq + 1, b"\x65\x88\x84")
        sender.s.sendall(b"$\x00" + struct.pack("!H", len(pkt)) + pkt)
        while True:
            frame = player.read_frame()
            self.assertIsNotNone(frame, "the player was closed")
            if frame[1][12:] == pkt[12:]:
                break
        self.assertEqual(frame, (0, pkt))


if __name__ == "__main__":
    unittest.main()
