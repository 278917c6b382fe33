"""Loopback stand-ins for what the adapters talk to, and a runner for the
adapters themselves. Each fake records what reached it."""

import http.server
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading

ADAPTERS_DIR = os.environ.get(
    "DIDAZUR_ADAPTERS_DIR",
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "mcp", "adapters"),
)


def free_port():
    """A port nothing listens on (for "not reachable")."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class AdapterRun:
    """One adapter process fed whole lines; gives its reply objects."""

    def __init__(self, script, env=None, home=None):
        self.script = os.path.join(ADAPTERS_DIR, script)
        self.env = dict(os.environ)
        for name in list(self.env):
            if name.startswith(("BLENDER_", "UNREAL_", "OLLAMA_")) or name in ("APPDATA", "HOME"):
                del self.env[name]
        self.env["HOME"] = home or tempfile.gettempdir()
        self.env.update(env or {})

    def run(self, *messages, timeout=30):
        lines = []
        for message in messages:
            lines.append(message if isinstance(message, (str, bytes)) else json.dumps(message))
        data = b"".join((line if isinstance(line, bytes) else line.encode("utf-8")) + b"\n" for line in lines)
        done = subprocess.run(
            [sys.executable, self.script], input=data, env=self.env, capture_output=True, timeout=timeout
        )
        self.returncode = done.returncode
        self.stderr = done.stderr.decode("utf-8", "replace")
        self.stdout = done.stdout.decode("utf-8")
        return [json.loads(line) for line in self.stdout.splitlines()]

    def call(self, name, arguments=None, **kw):
        params = {"name": name}
        if arguments is not None:
            params["arguments"] = arguments
        replies = self.run({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": params}, **kw)
        assert len(replies) == 1, replies
        return replies[0]


def tool_text(reply):
    """The tool result's one text and its isError flag."""
    result = reply["result"]
    assert len(result["content"]) == 1 and result["content"][0]["type"] == "text", result
    return result["content"][0]["text"], result["isError"]


class FakeAddon:
    """The Blender add-on's socket: reads one frame and then, by `mode`,
    answers `reply` (bytes), stays silent until stopped, or closes."""

    def __init__(self, mode="reply", reply=b'{"ok": true, "text": "done"}\n'):
        self.mode = mode
        self.reply = reply
        self.frames = []
        self._release = threading.Event()
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(8)
        self.port = self._sock.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            with conn:
                received = b""
                while not received.endswith(b"\n"):
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    received += chunk
                self.frames.append(received)
                if self.mode == "reply":
                    conn.sendall(self.reply)
                elif self.mode == "silent":
                    self._release.wait(30)

    def stop(self):
        self._release.set()
        # Closing alone does not wake a thread blocked in accept().
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()
        self._thread.join(5)


class FakeHttpService:
    """A loopback HTTP server answering every request with `status` and
    `body` (bytes), or holding it until stopped when `hold` is set."""

    def __init__(self, status=200, body=b'{"done": true}', hold=False):
        self.status = status
        self.body = body
        self.hold = hold
        self.requests = []
        self._release = threading.Event()
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                fake.requests.append(
                    {
                        "method": self.command,
                        "path": self.path,
                        "content_type": self.headers.get("Content-Type"),
                        "body": body,
                    }
                )
                if fake.hold:
                    fake._release.wait(30)
                    return
                self.send_response(fake.status)
                self.send_header("Content-Length", str(len(fake.body)))
                self.end_headers()
                self.wfile.write(fake.body)

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _answer

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.05,), daemon=True)
        self._thread.start()

    def bodies(self):
        return [json.loads(r["body"]) if r["body"] else None for r in self.requests]

    def stop(self):
        self._release.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(5)
