"""The agent bridge script as the program writes it out (CR LF line ends), run
by python3 against the fake agent runtime on PYTHONPATH and a loopback
double of the chat-completions endpoint."""

import http.server
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..", "..", "src", "workspace", "hermes_connect_bridge.py")
FAKE_RUNTIME = os.path.join(HERE, "..", "support", "agent_runtime", "fake_runtime")
OPENAI_PATH = "/api/v1/connect/hermes/openai/v1/chat/completions"

SCRIPT_DIR = tempfile.mkdtemp(prefix="bridge-script-")
SCRIPT = os.path.join(SCRIPT_DIR, "hermes_connect_bridge.py")


def setUpModule():
    with open(SOURCE, "rb") as handle:
        text = handle.read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
    with open(SCRIPT, "wb") as handle:
        handle.write(text)


def tearDownModule():
    shutil.rmtree(SCRIPT_DIR, ignore_errors=True)


def load_bridge():
    spec = importlib.util.spec_from_file_location("hermes_connect_bridge", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Completions:
    """Answers every POST with one scripted completion and records it."""

    def __init__(self):
        self.requests = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                owner.requests.append({"path": self.path, "authorization": self.headers.get("Authorization"),
                                       "body": json.loads(body)})
                answer = json.dumps({"choices": [{"message": {"role": "assistant", "content": "Done \u2713"}}],
                                     "usage": {"prompt_tokens": 12, "completion_tokens": 3, "total_tokens": 15}})
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(answer.encode())))
                self.end_headers()
                self.wfile.write(answer.encode())

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def user_message(self, index=-1):
        messages = self.requests[index]["body"]["messages"]
        return [m for m in messages if m["role"] == "user"][-1]["content"]


class BridgeCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="bridge-run-")
        self.home = os.path.join(self.tmp, "home")
        self.hermes = os.path.join(self.home, ".hermes")
        os.makedirs(self.hermes)
        self.completions = Completions()
        self.addCleanup(self.completions.close)
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def run_bridge(self, *args, request=None, env=None):
        command = [sys.executable, SCRIPT, *args]
        if request is not None:
            path = os.path.join(self.tmp, "request.json")
            with open(path, "w", encoding="utf-8") as handle:
                handle.write(request if isinstance(request, str) else json.dumps(request))
            command += ["--request-file", path]
        full_env = {"PATH": os.environ["PATH"], "HOME": self.home, "PYTHONPATH": FAKE_RUNTIME,
                    "PYTHONDONTWRITEBYTECODE": "1"}
        full_env.update(env or {})
        done = subprocess.run(command, capture_output=True, env=full_env, timeout=60)
        self.stdout = done.stdout.decode("utf-8")
        self.stderr = done.stderr.decode("utf-8")
        return done.returncode, (json.loads(self.stdout) if self.stdout else None)

    def send(self, **request):
        request.setdefault("api_base_url", self.completions.base + "/")
        request.setdefault("access_token", "token-1")
        return self.run_bridge("send", request=request)

    def calls(self, name):
        path = os.path.join(self.hermes, "fake_runtime_calls.jsonl")
        with open(path, encoding="utf-8") as handle:
            return [c for c in map(json.loads, handle) if c["call"] == name]


class Failures(BridgeCase):
    def test_failure_table(self):
        cases = [
            (("list-sessions",), None, 1, "--request-file is required for this command"),
            (("get-session", "--request-file", "/nonexistent/req.json"), None, 1,
             "Request file not found: /nonexistent/req.json"),
            (("get-session",), {}, 1, "session_id is required"),
            (("fork-session",), {"session_id": "  "}, 1, "session_id is required"),
            (("send",), {"message": " ", "api_base_url": "x", "access_token": "t"}, 1, "message is required"),
            (("send",), {"message": "hi", "access_token": "t"}, 1, "api_base_url is required"),
            (("send",), {"message": "hi", "api_base_url": "x", "access_token": None}, 1, "access_token is required"),
            (("get-session",), {"session_id": "nobody"}, 0, "Session not found"),
            (("fork-session",), {"session_id": "nobody"}, 0, "Session not found"),
            (("list-sessions",), "{not json", 1, "Expecting property name enclosed in double quotes: "
                                                 "line 1 column 2 (char 1)"),
        ]
        for args, request, status, message in cases:
            with self.subTest(args=args, request=request):
                code, reply = self.run_bridge(*args, request=request)
                self.assertEqual((code, reply), (status, {"ok": False, "message": message}))

    def test_an_unknown_command_is_a_usage_error(self):
        code, reply = self.run_bridge("chat")
        self.assertEqual((code, reply), (2, None))
        self.assertIn("invalid choice: 'chat'", self.stderr)

    def test_a_runtime_that_cannot_be_imported_is_reported(self):
        code, reply = self.run_bridge("list-sessions", request={}, env={"PYTHONPATH": ""})
        self.assertEqual((code, reply), (1, {"ok": False, "message": "No module named 'acp_adapter'"}))


class Status(BridgeCase):
    def test_locations_follow_the_environment(self):
        code, reply = self.run_bridge("status", env={"HERMES_HOME": "~/elsewhere"})
        self.assertEqual(code, 0)
        home = os.path.join(self.home, "elsewhere")
        self.assertEqual(reply, {"ok": True, "hermesHome": home, "installDir": os.path.join(home, "hermes-agent"),
                                 "stateDbPath": os.path.join(home, "state.db"), "installed": False})
        os.makedirs(os.path.join(self.hermes, "hermes-agent"))
        code, reply = self.run_bridge("status", env={"HERMES_HOME": ""})
        self.assertEqual((reply["hermesHome"], reply["installed"]), (self.hermes, True))
        code, reply = self.run_bridge("status", env={"HERMES_INSTALL_DIR": "~/agent"})
        self.assertEqual((reply["installDir"], reply["installed"]), (os.path.join(self.home, "agent"), False))


class Send(BridgeCase):
    def test_a_send_talks_to_the_service_and_keeps_standard_output_for_the_reply(self):
        code, reply = self.send(message="  h\u00e9llo \u2713\nsecond line ", session_id="unknown-id", cwd=" /work ")
        self.assertEqual(code, 0, self.stderr)
        # Prints of the runtime and of its child went to standard error.
        self.assertIn("fake agent: thinking", self.stderr)
        self.assertIn("fake agent child output", self.stderr)
        self.assertFalse(self.stdout.endswith("\n"))
        self.assertIn("h\u00e9llo \u2713", self.stdout)  # written as UTF-8, not escaped

        [request] = self.completions.requests
        self.assertEqual(request["path"], OPENAI_PATH)
        self.assertEqual(request["authorization"], "Bearer token-1")
        self.assertEqual(self.completions.user_message(), "h\u00e9llo \u2713\nsecond line")
        [agent] = self.calls("make_agent")
        session = reply["session"]
        self.assertEqual(agent, {"call": "make_agent", "session_id": session["sessionId"], "cwd": "/work",
                                 "model": "brelna-agent", "requested_provider": "custom",
                                 "base_url": self.completions.base + "/api/v1/connect/hermes/openai/v1",
                                 "api_mode": "chat_completions"})

        self.assertNotEqual(session["sessionId"], "unknown-id")
        self.assertEqual(session, {
            "sessionId": session["sessionId"], "cwd": "/work", "model": "brelna-agent",
            "title": "h\u00e9llo \u2713\nsecond line",
            "history": [
                {"role": "user", "content": "h\u00e9llo \u2713\nsecond line", "toolName": None, "toolCallId": None},
                {"role": "assistant", "content": "Done \u2713", "toolName": None, "toolCallId": None},
            ]})
        self.assertEqual(reply["assistantMessage"], "Done \u2713")
        self.assertIsNone(reply["approvalRequest"])
        self.assertEqual(reply["usage"], {"prompt_tokens": 12, "completion_tokens": 3, "total_tokens": 15})
        self.assertEqual(list(reply), ["ok", "session", "assistantMessage", "approvalRequest", "usage"])

        # The saved session continues with its history.
        code, again = self.send(message="more", session_id=session["sessionId"], model="other")
        self.assertEqual(again["session"]["sessionId"], session["sessionId"])
        self.assertEqual(len(again["session"]["history"]), 4)
        self.assertEqual((again["session"]["model"], again["session"]["cwd"]), ("other", "."))
        code, got = self.run_bridge("get-session", request={"session_id": " %s " % session["sessionId"]})
        self.assertEqual((code, got), (0, {"ok": True, "session": again["session"]}))

    def test_approval_modes_are_normalised(self):
        cases = [(" Always ", "always"), ("yes", "deny"), (None, "deny"), ("", "deny"), ("Session", "session"),
                 ("ONCE", "once"), ("deny", "deny")]
        for index, (mode, answer) in enumerate(cases):
            with self.subTest(mode=mode):
                code, _ = self.send(message="RUN: true", approval_mode=mode)
                self.assertEqual(code, 0, self.stderr)
                self.assertEqual(self.calls("approval")[index]["answer"], answer)

    def test_an_approval_round_trip(self):
        work = os.path.join(self.tmp, "work")
        os.makedirs(work)
        message = "make it\nRUN: echo made > made.txt"
        code, denied = self.send(message=message, cwd=work)
        self.assertEqual(code, 0, self.stderr)
        self.assertEqual(denied["approvalRequest"], {"command": "echo made > made.txt",
                                                     "description": "fake agent wants to run a shell command",
                                                     "patternKey": "shell_command",
                                                     "message": "Command needs approval: echo made > made.txt"})
        self.assertEqual(denied["session"]["history"][1]["toolName"], "terminal")
        self.assertEqual(denied["session"]["history"][1]["toolCallId"], "call_1")
        self.assertFalse(os.path.exists(os.path.join(work, "made.txt")))

        session_id = denied["session"]["sessionId"]
        code, approved = self.send(message=message, cwd=work, session_id=session_id, approval_mode="once")
        self.assertEqual(code, 0, self.stderr)
        self.assertIsNone(approved["approvalRequest"])
        self.assertTrue(os.path.exists(os.path.join(work, "made.txt")))
        # A later turn does not bring the answered request back.
        code, later = self.send(message="thanks", cwd=work, session_id=session_id)
        self.assertIsNone(later["approvalRequest"])

    def test_the_tool_addendum(self):
        header = ("\n\n\n## Available MCP tools\n"
                  "You have access to the following tools provided by Model Context Protocol\n"
                  "servers running on the user's desktop. To invoke one, ask the Brelna Didazur\n"
                  "shell to call it on your behalf \u2014 e.g. `please run mcp__blender__list_objects`.\n"
                  "Each tool name follows the pattern `mcp__<server>__<tool>` and takes a JSON\n"
                  "argument object matching its input schema.\n")
        tools = [{"type": "function", "function": {"name": "mcp__fs__read", "description": "Read a file"}},
                 {"type": "function", "function": {"name": ""}}, {"function": "x"}, 5,
                 {"type": "function", "function": {"name": "mcp__fs__list"}}]
        cases = [
            (tools, "hi" + header + "\n- `mcp__fs__read` \u2014 Read a file\n- `mcp__fs__list` \u2014 "),
            ([5, {"function": {}}], "hi" + header),
            ([], "hi"),
            ({"function": {"name": "x"}}, "hi"),
        ]
        for index, (mcp_tools, expected) in enumerate(cases):
            with self.subTest(tools=mcp_tools):
                code, _ = self.send(message="hi", mcp_tools=mcp_tools)
                self.assertEqual(code, 0, self.stderr)
                self.assertEqual(self.completions.user_message(index), expected)


class Sessions(BridgeCase):
    def test_list_fork_and_titles(self):
        long_text = "x" * 100
        _, first = self.send(message=long_text, cwd="/a")
        sessions = os.path.join(self.hermes, "sessions")
        with open(os.path.join(sessions, "brokenid1234.json"), "w") as handle:
            handle.write("{broken")
        code, listed = self.run_bridge("list-sessions", request={})
        self.assertEqual(code, 0, self.stderr)
        rows = {row["sessionId"]: row for row in listed["sessions"]}
        self.assertEqual(rows[first["session"]["sessionId"]], {
            "sessionId": first["session"]["sessionId"], "cwd": "/a", "model": "brelna-agent", "messageCount": 2,
            "title": "x" * 80})
        self.assertEqual(rows["brokenid1234"], {"sessionId": "brokenid1234", "cwd": ".", "model": "",
                                                "messageCount": 0, "title": "Session brokenid"})

        code, forked = self.run_bridge("fork-session", request={"session_id": first["session"]["sessionId"]})
        self.assertEqual(code, 0, self.stderr)
        self.assertNotEqual(forked["session"]["sessionId"], first["session"]["sessionId"])
        self.assertEqual(forked["session"]["cwd"], ".")
        self.assertEqual(forked["session"]["history"], first["session"]["history"])
        _, listed = self.run_bridge("list-sessions", request={})
        self.assertEqual(len(listed["sessions"]), 3)


class Rules(unittest.TestCase):
    """The shared rules, called in process."""

    @classmethod
    def setUpClass(cls):
        cls.bridge = load_bridge()

    def test_content_normalisation(self):
        cases = [
            (None, ""), ("text", "text"), (5, "5"), ({"a": 1}, "{'a': 1}"),
            ([{"text": "a"}, {"content": "b"}, {"text": 5, "content": "c"}, "d", {"x": 1}, {"text": ""}, 7],
             "a\nb\nc\nd\n{'x': 1}\n7"),
            ([], ""),
        ]
        for content, expected in cases:
            with self.subTest(content=content):
                self.assertEqual(self.bridge._normalize_content(content), expected)

    def test_history_messages_and_titles(self):
        self.assertEqual(self.bridge._serialize_history({"content": [{"text": "a"}], "name": "n", "tool_call_id": 3}),
                         {"role": "assistant", "content": "a", "toolName": "n", "toolCallId": "3"})
        self.assertEqual(self.bridge._serialize_history({"role": "tool", "tool_name": "t", "name": "n"})["toolName"], "t")
        cases = [
            ([{"role": "assistant", "content": "a"}, {"role": "user", "content": "   "},
              {"role": "user", "content": [{"text": " first "}]}], "abcdefghijk", "first"),
            ([{"role": "assistant", "content": "a"}], "abcdefghijk", "Session abcdefgh"),
            ([], None, "Session "),
        ]
        for history, session_id, title in cases:
            with self.subTest(title=title):
                self.assertEqual(self.bridge._session_title(history, session_id), title)

    def test_approval_extraction(self):
        def tool(**content):
            return {"role": "tool", "content": json.dumps(content)}

        required = {"status": "approval_required", "command": "rm -rf x", "description": "d", "pattern_key": "p"}
        cases = [
            ([{"role": "user", "content": "go"}, tool(**required, error="E", message="M")],
             {"command": "rm -rf x", "description": "d", "patternKey": "p", "message": "E"}),
            ([{"role": "user", "content": "go"}, tool(**required, message="M"), {"role": "assistant", "content": "?"}],
             {"command": "rm -rf x", "description": "d", "patternKey": "p", "message": "M"}),
            ([{"role": "user", "content": "go"}, tool(status="approval_required"), tool(status="ok"),
              {"role": "tool", "content": "not json"}, {"role": "tool", "content": ["list"]}],
             {"command": None, "description": None, "patternKey": None,
              "message": "Brelna Agent needs approval before running this command."}),
            ([{"role": "user", "content": "go"}, tool(**required), {"role": "user", "content": "again"},
              {"role": "assistant", "content": "ok"}], None),
            ([tool(status="ok"), {"role": "assistant", "content": json.dumps(required)}], None),
        ]
        for history, expected in cases:
            with self.subTest(expected=expected):
                self.assertEqual(self.bridge._extract_approval_request(history), expected)

    def test_list_rows_keep_the_runtime_entries_as_they_are(self):
        class Manager:
            def list_sessions(self):
                return [{"session_id": None, "cwd": "", "model": None}, {"session_id": "s2", "cwd": "/p", "model": "m"}]

            def get_session(self, session_id):
                if session_id == "s2":
                    raise RuntimeError("unreadable")
                return None

        original = self.bridge._new_manager
        self.bridge._new_manager = Manager
        try:
            reply = self.bridge.handle_list_sessions({})
        finally:
            self.bridge._new_manager = original
        self.assertEqual(reply, {"ok": True, "sessions": [
            {"sessionId": None, "cwd": ".", "model": "", "messageCount": 0, "title": "Session "},
            {"sessionId": "s2", "cwd": "/p", "model": "m", "messageCount": 0, "title": "Session s2"}]})


if __name__ == "__main__":
    unittest.main()
