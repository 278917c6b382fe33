"""The Blender adapter against the real add-on inside a real Blender, which
needs an X server: run under tests/support/window-session."""

import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from adapter_fakes import ADAPTERS_DIR, AdapterRun, free_port, tool_text

READY = "BRELNA-ADDON-READY"
TOKEN = "5e" * 32


class BlenderBridge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="didazur-blender-")
        cls.home = os.path.join(cls.root, "home")
        cls.tmp = os.path.join(cls.root, "tmp")
        os.makedirs(os.path.join(cls.home, ".brelna", "connect"))
        os.makedirs(cls.tmp)
        with open(os.path.join(cls.home, ".brelna", "connect", "blender-token"), "w") as token:
            token.write(TOKEN)
        startup = os.path.join(cls.root, "startup.py")
        with open(startup, "w") as script:
            script.write(
                "import sys\n"
                "sys.path.insert(0, %r)\n"
                "import blender_addon\n"
                "blender_addon.register()\n"
                "print(%r, flush=True)\n" % (ADAPTERS_DIR, READY)
            )
        cls.port = free_port()
        env = dict(os.environ, HOME=cls.home, TMPDIR=cls.tmp, BLENDER_PORT=str(cls.port))
        env.pop("APPDATA", None)
        cls.blender = subprocess.Popen(
            [shutil.which("blender") or "blender", "--factory-startup", "--python", startup],
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            start_new_session=True,
        )
        cls.output = []
        ready = threading.Event()

        def drain():
            for raw in cls.blender.stdout:
                line = raw.decode("utf-8", "replace").rstrip()
                cls.output.append(line)
                if line == READY:
                    ready.set()
            ready.set()

        threading.Thread(target=drain, daemon=True).start()
        if not ready.wait(180) or cls.blender.poll() is not None:
            cls.tearDownClass()
            raise RuntimeError("Blender did not load the add-on:\n" + "\n".join(cls.output))

    @classmethod
    def tearDownClass(cls):
        try:
            os.killpg(cls.blender.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        cls.blender.wait(30)
        shutil.rmtree(cls.root, ignore_errors=True)

    def raw_request(self, data):
        with socket.create_connection(("127.0.0.1", self.port), timeout=60) as conn:
            conn.sendall(data)
            received = b""
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                received += chunk
        return json.loads(received)

    def test_refuses_requests_without_the_install_token(self):
        marker = os.path.join(self.tmp, "must-not-exist")
        code = "open(%r, 'w').close()" % marker
        refused = {"ok": False, "error": "Request refused: missing or wrong token"}
        for request in (
            {"action": "run_python", "arguments": {"code": code}},
            {"action": "run_python", "arguments": {"code": code}, "token": "5e" * 31},
            {"action": "run_python", "arguments": {"code": code}, "token": None},
        ):
            with self.subTest(request=request):
                self.assertEqual(self.raw_request(json.dumps(request).encode() + b"\n"), refused)
        self.assertEqual(
            self.raw_request(b'POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n\r\n'),
            {"ok": False, "error": "Request refused: this port does not speak HTTP"},
        )
        self.assertEqual(
            self.raw_request(b"hello\n"), {"ok": False, "error": "Invalid JSON: Expecting value: line 1 column 1 (char 0)"}
        )
        self.assertFalse(os.path.exists(marker))

    def test_a_request_too_large_or_too_slow_is_refused_and_its_connection_closed(self):
        # A peer that trickles a few bytes and then stalls is cut off 10 s
        # after it connected; other connections are served meanwhile.
        slow = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        self.addCleanup(slow.close)
        connected = time.monotonic()

        def trickle():
            slow.sendall(b'{"action": ')
            while time.monotonic() < connected + 3:
                slow.sendall(b" ")
                time.sleep(0.25)

        trickling = threading.Thread(target=trickle)
        trickling.start()

        mib = 1024 * 1024
        self.assertEqual(
            self.raw_request(b" " * (mib - 6) + b"hello\n"),
            {"ok": False, "error": "Invalid JSON: Expecting value: line 1 column 1 (char 0)"},
        )
        self.assertEqual(
            self.raw_request(b"x" * (mib + 1)), {"ok": False, "error": "Request refused: larger than 1 MiB"}
        )
        # One that keeps sending past the limit finds the connection closed.
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as flood:
            with self.assertRaises((BrokenPipeError, ConnectionResetError)):
                flood.sendall(b"x" * (64 * mib))

        trickling.join()
        received = b""
        while True:
            chunk = slow.recv(65536)
            if not chunk:
                break
            received += chunk
        self.assertGreaterEqual(time.monotonic() - connected, 10)
        self.assertEqual(json.loads(received), {"ok": False, "error": "Request refused: not complete within 10 s"})

    def test_the_adapter_drives_blender(self):
        adapter = AdapterRun("mcp_blender.py", {"BLENDER_PORT": str(self.port)}, home=self.home)
        render = os.path.join(self.tmp, "render.png")
        scene = os.path.join(self.tmp, "scene.blend")
        missing = os.path.join(self.tmp, "missing.blend")
        calls = [
            ("list_objects", {}),
            ("add_primitive", {"kind": "Cube", "name": "Box", "location": [1, 2, 3]}),
            ("add_primitive", {"kind": "pyramid"}),
            ("run_python", {"code": "x = 1"}),
            ("run_python", {"code": "print('hi é')"}),
            ("run_python", {"code": "print('before')\nraise ValueError('boom')"}),
            ("set_transform", {"name": "Box", "location": [0, 0, 5], "scale": [2, 2, 2]}),
            ("run_python", {"code": "bpy.context.scene.render.engine = 'BLENDER_WORKBENCH'"}),
            ("render", {"filepath": render, "resolution": [32, 32]}),
            ("save_scene", {"filepath": scene}),
            ("delete_object", {"name": "Box"}),
            ("delete_object", {"name": "Box"}),
            ("open_scene", {"filepath": missing}),
            ("open_scene", {"filepath": scene}),
            ("list_objects", {}),
            ("fly", {}),
        ]
        replies = adapter.run(
            *[
                {"jsonrpc": "2.0", "id": i, "method": "tools/call", "params": {"name": name, "arguments": arguments}}
                for i, (name, arguments) in enumerate(calls)
            ],
            timeout=240,
        )
        self.assertEqual(adapter.stderr, "")
        self.assertEqual([r["id"] for r in replies], list(range(len(calls))))
        results = [tool_text(r) for r in replies]
        outcome = lambda i: json.loads(results[i][0])

        self.assertFalse(results[0][1])
        self.assertEqual(sorted(o["name"] for o in outcome(0)["objects"]), ["Camera", "Cube", "Light"])
        self.assertEqual(outcome(1), {"ok": True, "name": "Box", "type": "MESH"})
        self.assertEqual(results[2], (json.dumps({"ok": False, "error": "Unknown primitive kind 'pyramid'. Allowed: "
                                                  "['cone', 'cube', 'cylinder', 'plane', 'sphere', 'torus']"},
                                                 indent=2), True))
        self.assertEqual(results[3], ("(no output)", False))
        self.assertEqual(results[4], ("hi é\n", False))
        self.assertTrue(results[5][1])
        failure = outcome(5)
        self.assertEqual((failure["ok"], failure["error"], failure["stdout"], failure["stderr"]),
                         (False, "ValueError: boom", "before\n", ""))
        self.assertIn("raise ValueError('boom')", failure["traceback"])
        self.assertEqual(outcome(6), {"ok": True, "name": "Box"})
        self.assertFalse(results[7][1])
        self.assertEqual(outcome(8), {"ok": True, "filepath": render})
        with open(render, "rb") as png:
            header = png.read(24)
        self.assertEqual(header[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(struct.unpack(">II", header[16:24]), (32, 32))
        self.assertEqual(outcome(9), {"ok": True, "filepath": scene})
        self.assertEqual(outcome(10), {"ok": True})
        self.assertEqual(results[11], (json.dumps({"ok": False, "error": "Object 'Box' not found"}, indent=2), True))
        self.assertEqual(outcome(12), {"ok": False, "error": "Scene file not found: " + missing})
        self.assertEqual(outcome(13), {"ok": True, "filepath": scene})
        box = [o for o in outcome(14)["objects"] if o["name"] == "Box"]
        self.assertEqual(len(box), 1)
        self.assertEqual((box[0]["location"], box[0]["scale"]), ([0.0, 0.0, 5.0], [2.0, 2.0, 2.0]))
        self.assertEqual(outcome(15), {"ok": False, "error": "Unknown action: fly"})


if __name__ == "__main__":
    unittest.main()
