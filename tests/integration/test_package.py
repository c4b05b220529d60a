"""The Debian package made by `cpack -G DEB` from the build under test: its
files, its computed dependencies, its unit (systemd-analyze verify) and
its manual page, and the packaged executable run from the extracted
package."""
import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
README = os.path.join(HERE, "..", "..", "README.md")
SANITIZED = os.environ.get("CAMRELAY_SANITIZED", "").lower() in ("1", "on", "true", "yes")
BUILD_DIR = os.environ.get("CAMRELAY_BUILD_DIR") or os.path.dirname(harness.CAMRELAY_BIN)


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=kw.pop("timeout", 300), **kw)


@unittest.skipIf(SANITIZED, "a sanitizer build is not packaged")
class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(os.path.join(BUILD_DIR, "CPackConfig.cmake")):
            raise AssertionError(f"no CPackConfig.cmake in {BUILD_DIR} (CAMRELAY_BUILD_DIR)")
        cls.tmp = tempfile.mkdtemp(prefix="camrelay-deb-")
        # The package and cpack's staging tree go to the temporary
        # directory; the build tree is only read.
        p = run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
                 "-B", cls.tmp], cwd=cls.tmp)
        debs = glob.glob(os.path.join(cls.tmp, "*.deb"))
        if p.returncode != 0 or len(debs) != 1:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise AssertionError("cpack failed: " + p.stdout[-3000:] + p.stderr[-3000:])
        cls.deb = debs[0]
        cls.root = os.path.join(cls.tmp, "root")
        subprocess.run(["dpkg", "-x", cls.deb, cls.root], check=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        if not os.environ.get("CAMRELAY_KEEP_TMP"):
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def test_contents_and_control(self):
        listing = run(["dpkg-deb", "-c", self.deb]).stdout
        files = {line.split()[-1].lstrip(".") for line in listing.splitlines() if line.strip()}
        for f in ("/usr/bin/camrelay", "/usr/lib/systemd/system/camrelay.service",
                  "/usr/share/man/man1/camrelay.1", "/etc/default/camrelay"):
            self.assertIn(f, files, listing)
        self.assertRegex(listing, r"-rwxr-xr-x \S+ +\d+ \S+ \S+ \./usr/bin/camrelay")
        # Dependencies come from the libraries the executable links.
        depends = self.field("Depends")
        for lib in ("libc6", "libstdc++6", "libssl3", "libsystemd0", "libfmt9", "libboost-json1.81.0"):
            self.assertRegex(depends, rf"(^|, ){re.escape(lib)}( \(|,|$)", depends)
        self.assertEqual(self.field("Package"), "camrelay")
        # The flags file is the operator's: an upgrade keeps it.
        conffiles = run(["dpkg-deb", "-I", self.deb, "conffiles"]).stdout.split()
        self.assertEqual(conffiles, ["/etc/default/camrelay"])

    def test_unit_verifies_and_names_the_packaged_executable(self):
        unit_path = os.path.join(self.root, "usr/lib/systemd/system/camrelay.service")
        with open(unit_path) as f:
            unit = f.read()
        self.assertRegex(unit, r"(?m)^ExecStart=/usr/bin/camrelay \$CAMRELAY_ARGS$")
        for line in ("Type=notify", "Restart=on-failure", "LimitNOFILE=1048576", "DynamicUser=yes",
                     "AmbientCapabilities=CAP_NET_BIND_SERVICE", "StateDirectory=camrelay",
                     "ProtectSystem=strict", "NoNewPrivileges=yes", "EnvironmentFile=-/etc/default/camrelay",
                     "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK",
                     "SystemCallFilter=@system-service"):
            self.assertRegex(unit, rf"(?m)^{re.escape(line)}$")
        # Verified as packaged but for ExecStart, which names the extracted
        # executable (the package is not installed here); the manual page it
        # documents is looked up in the extracted tree.
        unit_copy = os.path.join(self.tmp, "camrelay.service")
        with open(unit_copy, "w") as f:
            f.write(unit.replace("ExecStart=/usr/bin/camrelay", "ExecStart=" + os.path.join(self.root, "usr/bin/camrelay")))
        env = dict(os.environ, MANPATH=os.path.join(self.root, "usr/share/man"))
        p = run(["systemd-analyze", "verify", unit_copy], timeout=60, env=env)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(p.stderr.strip(), "", p.stderr)
        with open(os.path.join(self.root, "etc/default/camrelay")) as f:
            self.assertRegex(f.read(), r'(?m)^CAMRELAY_ARGS=""$')

    def test_packaged_executable_runs(self):
        p = run([os.path.join(self.root, "usr/bin/camrelay"), "-h"], timeout=10)
        self.assertEqual(p.returncode, 2, p.stderr)
        self.assertIn("Usage of", p.stderr)
        self.assertIn("-RtspPort int", p.stderr)

    def test_manual_page_renders_and_keeps_to_the_readme(self):
        page = os.path.join(self.root, "usr/share/man/man1/camrelay.1")
        p = run(["groff", "-man", "-Tutf8", "-P-cbou", "-ww", page], timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr.strip(), "", p.stderr)
        text = p.stdout.replace("\u2010", "-").replace("\u2212", "-")
        # Every flag the executable lists and every route of the README.
        usage = run([harness.CAMRELAY_BIN, "-h"], timeout=10).stderr
        flags = re.findall(r"(?m)^  (-\w+) ", usage)
        self.assertGreater(len(flags), 5, usage)
        with open(README) as f:
            routes = set(re.findall(r"`(/manage/\w+)`", f.read()))
        self.assertGreater(len(routes), 3)
        for name in flags + sorted(routes):
            self.assertIn(name, text)
        for section in ("SIGNALS", "EXIT STATUS", "FILES", "MANAGEMENT API"):
            self.assertRegex(text, rf"(?m)^{section}$")


if __name__ == "__main__":
    unittest.main()
