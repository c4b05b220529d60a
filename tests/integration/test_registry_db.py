"""-db: the camera registry kept in a SQLite file survives a crash of the
relay; files that are not a registry stop the start."""
import os
import sqlite3
import tempfile
import unittest

import harness
import media
from registry_fixture import MultiCamera
from test_camera_pull import CallbackReceiver, api


class RegistryDbTest(harness.CamrelayTestCase):
    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="camrelay-db-")
        harness._made_dirs.append(self.dir)
        self.db = os.path.join(self.dir, "registry.db")

    def relay(self, cb):
        svc = harness.Camrelay(extra_args=["-db", self.db, "-c", cb.url, "-PublicIP", "127.0.0.1"])
        self.addCleanup(svc.stop)
        return svc.start()

    def listed(self, svc):
        import json
        return {r["id"]: r for r in json.loads(api(svc, "GET", "/manage/queryipc")[1])["list"]}

    def test_registry_survives_kill_and_cameras_come_back(self):
        cams = MultiCamera(4)
        self.addCleanup(cams.stop)
        cb = CallbackReceiver()
        self.addCleanup(cb.close)
        first = self.relay(cb)
        status, _ = api(first, "POST", "/manage/addipc",
                        {"list": [{"id": f"c{i}", "rtspurl": cams.url(i)} for i in range(4)]})
        self.assertEqual(status, 200)
        self.assertEqual(api(first, "POST", "/manage/delipc", {"list": ["c2"]})[0], 200)
        self.assertTrue(media.wait_until(lambda: all(r["online"] for r in self.listed(first).values()), 20))
        first.proc.kill()
        first.proc.wait()

        posts_before = len(cb.records())
        second = self.relay(cb)
        # Nothing is added again: the file brings the cameras back, and
        # each is pulled anew and posted online by the new process.
        self.assertEqual(set(self.listed(second)), {"c0", "c1", "c3"})
        self.assertTrue(media.wait_until(lambda: all(r["online"] for r in self.listed(second).values()), 20),
                        self.listed(second))
        self.assertTrue(media.wait_until(
            lambda: {r["id"] for r in cb.records()[posts_before:] if r["online"]} == {"c0", "c1", "c3"}, 10))
        self.assertTrue(media.wait_until(
            lambda: cams.sessions() == {"/cam0": 1, "/cam1": 1, "/cam3": 1}, 15), cams.sessions())
        self.assertIn(f"{self.db}", second.stderr())
        self.assertIn("3 cameras restored", second.stderr())

    def test_files_that_are_not_a_registry_stop_the_start(self):
        def corrupt(p):
            with open(p, "wb") as f:
                f.write(b"SQLite format 3\x00" + os.urandom(8192))

        def foreign(p):
            c = sqlite3.connect(p)
            c.execute("CREATE TABLE cameras (name TEXT)")
            c.execute("INSERT INTO cameras VALUES ('keep me')")
            c.commit()
            c.close()

        def directory(p):
            os.mkdir(p)

        cases = [("corrupt", corrupt, "damaged"), ("foreign", foreign, "another program"),
                 ("directory", directory, "cannot open")]
        for name, make, reason in cases:
            with self.subTest(name):
                path = os.path.join(self.dir, name + ".db")
                make(path)
                before = open(path, "rb").read() if os.path.isfile(path) else None
                r = harness.run_camrelay(["-db", path, "-APIPort", str(harness.free_port())])
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("registry database", r.stderr)
                self.assertIn(reason, r.stderr)
                if before is not None:
                    self.assertEqual(open(path, "rb").read(), before, "a refused file is left as it was")


if __name__ == "__main__":
    unittest.main()
