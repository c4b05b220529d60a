"""The relay as a service: readiness and stopping notices to systemd, the
orderly stop on SIGTERM/SIGINT with real players of every protocol and a
camera online, a second signal that ends it at once, and the descriptor
limit raised at start."""
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import harness
import media
from test_camera_pull import CallbackReceiver, Camera, api


class NotifySocket:
    """Stands in for systemd's notification socket (NOTIFY_SOCKET)."""

    def __init__(self, directory):
        self.path = os.path.join(directory, "notify.sock")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(0.2)
        self.messages = []

    def collect(self, timeout):
        """Reads notices until `timeout` passed without one."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                self.messages.append(self.sock.recv(4096).decode())
                end = time.monotonic() + 0.3
            except socket.timeout:
                pass
        return self.messages

    def wait_for(self, text, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if any(text in m.split("\n") for m in self.messages):
                return True
            try:
                self.messages.append(self.sock.recv(4096).decode())
            except socket.timeout:
                pass
        return any(text in m.split("\n") for m in self.messages)

    def close(self):
        self.sock.close()


class Player:
    """ffmpeg decoding a live URL into the null muxer for up to a minute;
    its progress report tells how many frames it has decoded."""

    def __init__(self, name, url, rtsp=False):
        self.name = name
        cmd = [media.FFMPEG, "-hide_banner", "-nostats", "-loglevel", "error", "-progress", "pipe:1"]
        if rtsp:
            cmd += ["-rtsp_transport", "tcp"]
        cmd += ["-i", url, "-t", "60", "-an", "-f", "null", "-"]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.frames = 0
        self.lines = []  # what it wrote to standard error, line by line
        self.out_thread = threading.Thread(target=self._progress, daemon=True)
        self.err_thread = threading.Thread(target=self._errors, daemon=True)
        self.out_thread.start()
        self.err_thread.start()

    def _progress(self):
        for line in self.proc.stdout:
            if line.startswith("frame="):
                try:
                    self.frames = int(line.split("=", 1)[1])
                except ValueError:
                    pass

    def _errors(self):
        for line in self.proc.stderr:
            self.lines.append(line.rstrip("\n"))

    def wait(self, timeout):
        rc = self.proc.wait(timeout=timeout)
        self.out_thread.join(5)
        self.err_thread.join(5)
        return rc

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.out_thread.join(5)
        self.err_thread.join(5)
        self.proc.stdout.close()
        self.proc.stderr.close()


class ServiceStopTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="camrelay-stop-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", self.tmp]))

    def relay(self, cb, env=None, command=None):
        svc = harness.Camrelay(extra_args=["-c", cb.url, "-PublicIP", "127.0.0.1"], env=env, command=command)
        self.addCleanup(svc.stop)
        return svc.start()

    def camera_online(self, svc, cb, cid="cam1"):
        cam = Camera(harness.free_port())
        self.addCleanup(cam.stop)
        self.assertEqual(api(svc, "POST", "/manage/addipc", {"list": [{"id": cid, "rtspurl": cam.url()}]})[0], 200)
        return cam

    def test_sigterm_ends_every_player_cleanly_and_posts_the_offline_status(self):
        cb = CallbackReceiver()
        self.addCleanup(cb.close)
        notify = NotifySocket(self.tmp)
        self.addCleanup(notify.close)
        svc = self.relay(cb, env={"NOTIFY_SOCKET": notify.path})
        # READY=1 comes once every listener accepts.
        self.assertTrue(notify.wait_for("READY=1", 10), notify.messages)
        for port in (svc.rtsp_port, svc.flv_port, svc.rtmp_port, svc.api_port):
            socket.create_connection(("127.0.0.1", port), timeout=2).close()

        self.camera_online(svc, cb)
        self.assertTrue(cb.wait_count(lambda r: r["online"], 1), svc.stderr()[-3000:])
        players = [
            Player("rtsp", f"rtsp://127.0.0.1:{svc.rtsp_port}/rtsp_cam1", rtsp=True),
            Player("flv", f"http://127.0.0.1:{svc.flv_port}/rtsp_cam1.flv"),
            Player("rtmp", f"rtmp://127.0.0.1:{svc.rtmp_port}/live/rtsp_cam1"),
        ]
        for p in players:
            self.addCleanup(p.stop)
        self.assertTrue(media.wait_until(lambda: all(p.frames >= 25 for p in players), timeout=30),
                        [(p.name, p.frames, p.proc.poll(), p.lines) for p in players])

        # What they said until now belongs to their start, not to the stop.
        said = [len(p.lines) for p in players]
        t0 = time.monotonic()
        svc.proc.send_signal(signal.SIGTERM)
        rc = svc.wait_exit(timeout=10)
        took = time.monotonic() - t0
        self.assertEqual(rc, 0, svc.stderr()[-3000:])
        self.assertLess(took, 10)

        offline = [r for r in cb.records() if r["id"] == "cam1" and not r["online"]]
        self.assertEqual(len(offline), 1, cb.bodies())
        self.assertTrue(notify.wait_for("STOPPING=1", 2), notify.messages)
        log = svc.stderr()
        self.assertIn("SIGTERM received: stopping", log)
        self.assertIn("stopped", log.splitlines()[-1])

        # Each player saw its stream end, as at the end of a file: neither a
        # damaged picture nor a broken connection.
        for p, n in zip(players, said):
            prc = p.wait(timeout=15)
            self.assertEqual(prc, 0, (p.name, p.lines))
            self.assertEqual(p.lines[n:], [], p.name)
            self.assertGreater(p.frames, 25, p.name)

    def test_a_second_signal_ends_the_stop_at_once(self):
        # The platform holds every answer: the offline post owed at the stop
        # waits behind the online one, so the orderly stop takes its 5 s.
        cb = CallbackReceiver(hold=8.0)
        self.addCleanup(cb.close)
        svc = self.relay(cb)
        self.camera_online(svc, cb)
        self.assertTrue(media.wait_until(lambda: len(cb.records()) >= 1, timeout=20), svc.stderr()[-3000:])

        svc.proc.send_signal(signal.SIGTERM)
        time.sleep(0.5)
        self.assertIsNone(svc.proc.poll(), "the orderly stop should still be waiting for the posts")
        t0 = time.monotonic()
        svc.proc.send_signal(signal.SIGINT)
        rc = svc.wait_exit(timeout=5)
        self.assertEqual(rc, 128 + signal.SIGINT, svc.stderr()[-3000:])
        self.assertLess(time.monotonic() - t0, 3)
        self.assertIn("SIGINT received while stopping: exiting at once", svc.stderr())

    def test_the_soft_descriptor_limit_is_raised_to_the_hard_limit(self):
        # prlimit sets the limits and executes the relay in its place.
        cb = CallbackReceiver()
        self.addCleanup(cb.close)
        svc = self.relay(cb, command=["prlimit", "--nofile=1024:4096", harness.CAMRELAY_BIN])
        with open(f"/proc/{svc.proc.pid}/limits") as f:
            row = next(line for line in f if line.startswith("Max open files"))
        self.assertEqual(row.split()[3:5], ["4096", "4096"], row)
        self.assertIn("descriptor limit: soft 1024 raised to the hard limit 4096", svc.stderr())
        # SIGINT stops it in order too.
        svc.proc.send_signal(signal.SIGINT)
        self.assertEqual(svc.wait_exit(timeout=10), 0, svc.stderr()[-3000:])
        self.assertIn("SIGINT received: stopping", svc.stderr())


if __name__ == "__main__":
    unittest.main()
