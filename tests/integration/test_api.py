import json
import re
import socket
import time
import unittest

import media
from harness import Camrelay, CamrelayTestCase, free_port, run_camrelay

TIMESTAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}"


class CommandLineTest(CamrelayTestCase):
    def test_help_prints_usage_and_exits_2(self):
        for flag in ("-h", "-help", "--help"):
            with self.subTest(flag=flag):
                r = run_camrelay([flag])
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, "")
                self.assertIn("Usage of ", r.stderr)
                self.assertIn("  -APIPort int\n    \thttp接口服务端口,默认为1088 (default 1088)\n", r.stderr)
                self.assertIn("  -c string\n    \t汇报状态服务端地址\n", r.stderr)

    def test_bad_command_lines_exit_2_before_starting(self):
        cases = [
            (["-nope"], "flag provided but not defined: -nope"),
            (["-APIPort", "12x"], 'invalid value "12x" for flag -APIPort: parse error'),
            (["-APIPort"], "flag needs an argument: -APIPort"),
            (["-RtspPort=99999999999999999999"],
             'invalid value "99999999999999999999" for flag -RtspPort: value out of range'),
            # The flags after a stray word would otherwise be ignored.
            (["x", "-APIPort", "18199"], "unexpected argument: x"),
            (["-APIPort", "18199", "--", "x"], "unexpected argument: x"),
        ]
        for args, first in cases:
            with self.subTest(args=args):
                r = run_camrelay(args)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stderr.splitlines()[0], first)
                self.assertIn("  -UDPPortMin int\n", r.stderr)
                self.assertEqual(r.stdout, "")  # nothing started

    def test_api_port_in_use_ends_the_process(self):
        port = free_port()
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(holder.close)
        holder.bind(("0.0.0.0", port))
        holder.listen()
        relay = Camrelay(api_port=port)
        self.addCleanup(relay.stop)
        relay.start(wait=False)
        code = relay.wait_exit(timeout=10)
        self.assertNotEqual(code, 0)
        self.assertRegex(relay.stderr(), TIMESTAMP + r" listen tcp :%d: bind: address already in use\n" % port)

    def test_start_up_lines(self):
        # A range reversed by up to 7 is empty but accepted.
        relay = self.start_relay(["-UDPPortMin", "50000", "-UDPPortMax", "49993", "-PublicIP", "10.1.2.3"])
        # A bare line, no date; the RTSP side logs its own prefixed lines there too.
        self.assertIn("http server start on [::]:%d" % relay.api_port, relay.stdout().splitlines())
        self.assertTrue(media.wait_until(lambda: "rtsp server start on %d" % relay.rtsp_port in relay.stdout()))
        first = relay.stderr().splitlines()[0]
        self.assertRegex(first, "^" + TIMESTAMP + " udp ports range:  50000 ~ 49993$")

    def test_udp_port_range_that_cannot_be_a_range_exits_2(self):
        cases = [
            (["-UDPPortMin", "50000", "-UDPPortMax", "100"], "-UDPPortMax lies more than 7 below -UDPPortMin"),
            (["-UDPPortMin", "50000", "-UDPPortMax", "49992"], "-UDPPortMax lies more than 7 below -UDPPortMin"),
            (["-UDPPortMax", "99999999999"], "must lie within 0 and 65536"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = run_camrelay(args)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, "")  # nothing started
                self.assertIn(message, r.stderr.splitlines()[0])
                self.assertNotIn("udp ports range", r.stderr)


    def test_unusable_callback_url_is_reported_once_at_start_up(self):
        relay = self.start_relay(["-c", "https://user:secret@127.0.0.1:9/status"])
        lines = [l for l in relay.stderr().splitlines() if "callback url" in l]
        self.assertEqual(len(lines), 1, relay.stderr())
        self.assertRegex(lines[0], "^" + TIMESTAMP + r' callback url "https://127.0.0.1:9/status" cannot be used '
                                                    r"\(only http:// is supported\): no status will be posted$")
        relay = self.start_relay(["-c", "http://127.0.0.1:9/status"])
        self.assertNotIn("callback url", relay.stderr())


class ApiTest(CamrelayTestCase):
    def setUp(self):
        super().setUp()
        self.relay = self.start_relay()
        self.conn = self.relay.connection()
        self.addCleanup(self.conn.close)

    def call(self, method, path, body=None):
        return self.relay.request(method, path, body=body, conn=self.conn)

    def count(self):
        status, headers, body = self.call("GET", "/manage/keepalive")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json")
        return json.loads(body)["ipc_num"]

    def query(self, path="/manage/queryipc"):
        status, headers, body = self.call("GET", path)
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json")
        return body

    def test_register_query_and_delete(self):
        self.assertEqual(self.call("POST", "/manage/addipc", {"list": []})[0], 200)
        self.assertEqual(self.count(), 0)
        status, headers, body = self.call("POST", "/manage/addipc", {"list": [
            {"rtspurl": "rtsp://nobody/1"},  # no id: skipped
            {"ID": "cam1", "RtspUrl": "rtsp://127.0.0.1:9/cam1"},
            {"id": "cam2", "rtspurl": "rtsp://127.0.0.1:9/cam2", "extra": [1, {"x": None}]},
        ]})
        self.assertEqual((status, headers["content-type"], body), (200, "application/json", b""))
        self.assertEqual(self.count(), 2)

        one = self.query("/manage/queryipc?id=cam1")
        self.assertEqual(one, b'{"list":[{"id":"cam1","online":false,"publish_rtsp":"","publish_flv":"",'
                              b'"publish_rtmp":"","publish_hls":"","publish_ws":""}]}')
        everyone = json.loads(self.query())["list"]
        self.assertEqual(sorted(r["id"] for r in everyone), ["cam1", "cam2"])
        self.assertEqual(self.query("/manage/queryipc?id=nope"), b'{"list":[]}')

        self.assertEqual(self.call("POST", "/manage/delipc", {"list": ["cam1", "nope"]})[0], 200)
        self.assertEqual(self.count(), 1)
        self.assertEqual(self.call("POST", "/manage/delipc", {"list": ["*"]})[0], 200)
        self.assertEqual(self.count(), 0)

    def test_bad_bodies_change_nothing(self):
        self.call("POST", "/manage/addipc", {"list": [{"id": "keep", "rtspurl": "rtsp://127.0.0.1:9/k"}]})
        cases = [
            ("/manage/addipc", b""),
            ("/manage/addipc", b"{"),
            ("/manage/addipc", b'{"list":[{"id":"new","rtspurl":"u"},{"id":7}]}'),
            ("/manage/addipc", b'{"list":[]} {}'),
            ("/manage/delipc", b'{"list":["keep",false]}'),
            ("/manage/delipc", b'{"list":"*"}'),
        ]
        for path, body in cases:
            with self.subTest(path=path, body=body):
                status, headers, data = self.call("POST", path, body)
                self.assertEqual((status, data), (400, b""))
                self.assertEqual(headers["content-type"], "application/json")
        self.assertEqual(json.loads(self.query())["list"][0]["id"], "keep")
        self.assertEqual(self.count(), 1)

    def test_routing(self):
        cases = [
            ("GET", "/manage/addipc", 405, None),
            ("POST", "/manage/keepalive", 405, None),
            ("GET", "/manage/nothing", 404, None),
            ("GET", "/index.html", 404, None),
            ("POST", "/", 405, None),
            ("GET", "/manage//keepalive?a=1", 301, "/manage/keepalive?a=1"),
            ("GET", "/manage/x/../queryipc", 301, "/manage/queryipc"),
            ("GET", "/./manage/keepalive", 301, "/manage/keepalive"),
        ]
        for method, path, want, location in cases:
            with self.subTest(method=method, path=path):
                status, headers, body = self.call(method, path, b"{}" if method == "POST" else None)
                self.assertEqual(status, want)
                if want == 405:
                    self.assertEqual(body, b"")
                    self.assertNotIn("content-type", headers)
                if want == 404:
                    self.assertEqual(body, b"404 page not found\n")
                if location is not None:
                    self.assertEqual(headers["location"], location)

    def test_escaped_output(self):
        self.call("POST", "/manage/addipc", {"list": [{"id": "a<b>&c", "rtspurl": "rtsp://127.0.0.1:9/x"}]})
        body = self.query("/manage/queryipc?id=a%3Cb%3E%26c")
        self.assertTrue(body.startswith(b'{"list":[{"id":"a\\u003cb\\u003e\\u0026c","online":false'), body)

    def test_stalled_and_cut_requests_do_not_hold_connections(self):
        def connect():
            s = socket.create_connection(("127.0.0.1", self.relay.api_port), timeout=20)
            self.addCleanup(s.close)
            return s

        def read_answer(s):
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            return data

        def closed_after(s):
            start = time.monotonic()
            try:
                while s.recv(4096):
                    pass
            except OSError:
                pass
            return time.monotonic() - start

        stalled = connect()
        stalled.sendall(b"POST /manage/addipc HTTP/1.1\r\nHost: x\r\nContent-Le")
        idle = connect()
        idle.sendall(b"GET /manage/keepalive HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertIn(b" 200 ", read_answer(idle))

        # A body shorter than its Content-Length, then the end of the stream.
        cut = connect()
        cut.sendall(b"POST /manage/addipc HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"list\":")
        cut.shutdown(socket.SHUT_WR)
        self.assertTrue(read_answer(cut).startswith(b"HTTP/1.1 400 "))

        # A request not whole within 10 s is dropped...
        waited = closed_after(stalled)
        self.assertGreater(waited, 8)
        self.assertLess(waited, 13)
        # ...while a kept-alive connection may sit idle longer than that.
        time.sleep(1)
        idle.sendall(b"GET /manage/keepalive HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertIn(b" 200 ", read_answer(idle))

    def test_oversized_body_is_refused(self):
        status, _, _ = self.relay.request("POST", "/manage/addipc", body=b" " * (5 << 20))
        self.assertEqual(status, 413)
        self.assertEqual(self.count(), 0)


if __name__ == "__main__":
    unittest.main()
