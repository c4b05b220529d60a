"""Reading HTTP-FLV answers: the HTTP head, the FLV header and the tags."""
import http.client
import struct

FLV_HEADER_VIDEO = bytes.fromhex("464c5601010000000900000000")


class FlvViewer:
    """One HTTP-FLV request; the body is read through http.client, which
    undoes the chunked coding and notices a body cut short."""

    def __init__(self, port, path, timeout=10):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        self.conn.request("GET", path)
        self.resp = self.conn.getresponse()
        self.status = self.resp.status
        self.headers = {k.lower(): v for k, v in self.resp.getheaders()}

    def read_exact(self, n):
        data = self.resp.read(n)
        if len(data) != n:
            raise EOFError("body ended after %d of %d bytes" % (len(data), n))
        return data

    def header(self):
        return self.read_exact(13)

    def tag(self):
        """(type, timestamp ms, body) of the next tag; checks its trailer."""
        head = self.read_exact(11)
        size = int.from_bytes(head[1:4], "big")
        ts = int.from_bytes(head[4:7], "big") | (head[7] << 24)
        body = self.read_exact(size)
        (prev,) = struct.unpack(">I", self.read_exact(4))
        if prev != size + 11:
            raise AssertionError("previous tag size %d after a body of %d" % (prev, size))
        return head[0], ts, body

    def close(self):
        self.conn.close()


def kind(body):
    """'seq' for an AVC sequence header, 'key' / 'inter' for NAL unit tags."""
    if body[1] == 0:
        return "seq"
    return "key" if body[0] == 0x17 else "inter"
