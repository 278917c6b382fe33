"""The three tool-server adapters as real python3 processes, against loopback
fakes of the Blender add-on, Unreal's Web Remote Control and Ollama."""

import ast
import contextlib
import io
import json
import os
import shutil
import sys
import tempfile
import types
import unittest

from adapter_fakes import AdapterRun, FakeAddon, FakeHttpService, free_port, tool_text

SCRIPTS = {
    "mcp_blender.py": (
        "brelna-blender",
        ["run_python", "list_objects", "add_primitive", "delete_object", "set_transform", "render",
         "save_scene", "open_scene"],
    ),
    "mcp_unreal.py": (
        "brelna-unreal",
        ["run_python", "list_actors", "spawn_actor", "delete_actor", "set_actor_transform", "http_call"],
    ),
    "mcp_ollama.py": (
        "brelna-ollama",
        ["list_models", "pull_model", "delete_model", "generate", "chat", "embed", "show", "http_call"],
    ),
}


class StdioSkeleton(unittest.TestCase):
    def test_every_adapter_answers_the_same_framing(self):
        for script, (server_name, tool_names) in SCRIPTS.items():
            with self.subTest(script=script):
                run = AdapterRun(script)
                replies = run.run(
                    "",
                    "   ",
                    "{oops",
                    {"jsonrpc": "2.0", "method": "notifications/initialized"},
                    {"jsonrpc": "2.0", "id": 9},
                    [1, 2],
                    {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "x"}},
                    {"jsonrpc": "2.0", "id": "two", "method": "tools/list"},
                    {"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"arguments": {}}},
                    {"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {"name": ""}},
                    {"jsonrpc": "2.0", "id": 5, "method": "resources/list"},
                    {"jsonrpc": "2.0", "method": "resources/list"},
                    b"\xff\xfe",
                )
                self.assertEqual(run.returncode, 0)
                self.assertEqual(run.stderr, "")
                self.assertEqual(
                    replies[0],
                    {"jsonrpc": "2.0", "error": {"code": -32700, "message":
                        "Parse error: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"}},
                )
                self.assertEqual(
                    replies[1],
                    {"jsonrpc": "2.0", "id": 1, "result": {
                        "protocolVersion": "2024-11-05",
                        "capabilities": {"tools": {"listChanged": False}},
                        "serverInfo": {"name": server_name, "version": "1.0.0"}}},
                )
                self.assertEqual(replies[2]["id"], "two")
                tools = replies[2]["result"]["tools"]
                self.assertEqual([t["name"] for t in tools], tool_names)
                for tool in tools:
                    self.assertEqual(sorted(tool), ["description", "inputSchema", "name"])
                    self.assertEqual(tool["inputSchema"]["type"], "object")
                missing = {"code": -32602, "message": "Missing tool name"}
                self.assertEqual(replies[3], {"jsonrpc": "2.0", "id": 3, "error": missing})
                self.assertEqual(replies[4], {"jsonrpc": "2.0", "id": 4, "error": missing})
                self.assertEqual(
                    replies[5],
                    {"jsonrpc": "2.0", "id": 5, "error": {"code": -32601, "message": "Method not found: resources/list"}},
                )
                self.assertEqual(replies[6]["error"]["code"], -32700)
                self.assertNotIn("id", replies[6])
                self.assertEqual(len(replies), 7)

    def test_settings_that_are_not_numbers_end_the_adapter_at_once(self):
        cases = [
            ("mcp_blender.py", {"BLENDER_PORT": "abc"}, "BLENDER_PORT"),
            ("mcp_blender.py", {"BLENDER_PORT": "70000"}, "BLENDER_PORT"),
            ("mcp_blender.py", {"BLENDER_TIMEOUT": "soon"}, "BLENDER_TIMEOUT"),
            ("mcp_blender.py", {"BLENDER_TIMEOUT": "nan"}, "BLENDER_TIMEOUT"),
            ("mcp_unreal.py", {"UNREAL_PORT": ""}, "UNREAL_PORT"),
            ("mcp_ollama.py", {"OLLAMA_TIMEOUT": "-1"}, "OLLAMA_TIMEOUT"),
        ]
        for script, env, variable in cases:
            with self.subTest(script=script, env=env):
                run = AdapterRun(script, env)
                # Nothing is read: the first request is never answered.
                self.assertEqual(run.run({"jsonrpc": "2.0", "id": 1, "method": "initialize"}), [])
                self.assertNotEqual(run.returncode, 0)
                self.assertIn(variable, run.stderr)
                self.assertNotIn("Traceback", run.stderr)


class BlenderAdapter(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.home)
        os.makedirs(os.path.join(self.home, ".brelna", "connect"))
        with open(os.path.join(self.home, ".brelna", "connect", "blender-token"), "w") as token:
            token.write("ab" * 32)

    def adapter(self, port, **env):
        return AdapterRun("mcp_blender.py", dict({"BLENDER_PORT": str(port)}, **env), home=self.home)

    def test_sends_one_frame_with_the_token(self):
        addon = FakeAddon()
        self.addCleanup(addon.stop)
        run = self.adapter(addon.port)
        self.assertEqual(tool_text(run.call("run_python", {"code": "print('é')"})), ("done", False))
        self.assertEqual(tool_text(run.call("no_such_tool")), ("done", False))
        self.assertEqual(
            addon.frames,
            [
                b'{"action": "run_python", "arguments": {"code": "print(\'\\u00e9\')"}, "token": "' + b"ab" * 32
                + b'"}\n',
                b'{"action": "no_such_tool", "arguments": {}, "token": "' + b"ab" * 32 + b'"}\n',
            ],
        )

    def test_turns_every_outcome_into_one_tool_text(self):
        objects = {"ok": True, "objects": [{"name": "Cube", "type": "MESH"}]}
        unreachable = ". Open Blender and enable the Brelna MCP add-on under Edit > Preferences > Add-ons."
        cases = [
            ("reply", json.dumps(objects).encode() + b"\n", json.dumps(objects, indent=2), False),
            ("reply", b'{"ok": false, "error": "Object \'x\' not found"}\n',
             '{\n  "ok": false,\n  "error": "Object \'x\' not found"\n}', True),
            ("reply", b'{"ok": null, "text": "t"}\n', "t", True),
            ("reply", b'{"text": 5}', '{\n  "text": 5\n}', False),
            ("reply", b'{"ok": true, "text": "\\u00e9"}\n', "é", False),
            ("reply", b"not json\n", None, True),
            ("close", b"", '{\n  "ok": false,\n  "error": "Empty response from Blender add-on"\n}', True),
        ]
        for mode, reply, expected, is_error in cases:
            with self.subTest(reply=reply, mode=mode):
                addon = FakeAddon(mode, reply)
                self.addCleanup(addon.stop)
                text, error = tool_text(self.adapter(addon.port).call("list_objects"))
                self.assertEqual(error, is_error)
                if expected is None:
                    self.assertEqual(json.loads(text), {"ok": False, "error":
                        "Invalid JSON response from Blender add-on: Expecting value: line 1 column 1 (char 0)"})
                else:
                    self.assertEqual(text, expected)

        silent = FakeAddon("silent")
        self.addCleanup(silent.stop)
        text, error = tool_text(self.adapter(silent.port, BLENDER_TIMEOUT="0.3").call("render", {"filepath": "x"}))
        self.assertTrue(error)
        self.assertEqual(json.loads(text)["error"], "Could not reach Blender on 127.0.0.1:%d: timed out%s"
                         % (silent.port, unreachable))

        port = free_port()
        text, error = tool_text(self.adapter(port).call("list_objects"))
        self.assertTrue(error)
        self.assertEqual(json.loads(text)["error"], "Could not reach Blender on 127.0.0.1:%d: "
                         "[Errno 111] Connection refused%s" % (port, unreachable))


class HttpAdapters(unittest.TestCase):
    def service(self, **kw):
        fake = FakeHttpService(**kw)
        self.addCleanup(fake.stop)
        return fake

    def test_unreal_requests(self):
        fake = self.service()
        run = AdapterRun("mcp_unreal.py", {"UNREAL_PORT": str(fake.port)})
        calls = [
            ("run_python", {"code": "print(1)"}, "POST", "/remote/python", {"command": "print(1)"}),
            ("run_python", {}, "POST", "/remote/python", {"command": ""}),
            ("http_call", {}, "GET", "/", None),
            ("http_call", {"method": "PUT", "path": "/remote/object/call", "body": {"a": [1]}},
             "PUT", "/remote/object/call", {"a": [1]}),
        ]
        for name, arguments, method, path, body in calls:
            with self.subTest(name=name, arguments=arguments):
                del fake.requests[:]
                self.assertEqual(tool_text(run.call(name, arguments))[1], False)
                self.assertEqual(len(fake.requests), 1)
                self.assertEqual(fake.requests[0]["method"], method)
                self.assertEqual(fake.requests[0]["path"], path)
                self.assertEqual(fake.requests[0]["content_type"], "application/json")
                self.assertEqual(fake.bodies()[0], body)

    def test_unreal_editor_calls_are_python_literals(self):
        fake = self.service()
        run = AdapterRun("mcp_unreal.py", {"UNREAL_PORT": str(fake.port)})
        label = "it's \"odd\")\n__import__('os')"
        calls = [
            ("list_actors", {}, "_list_actors()"),
            ("spawn_actor", {"class_path": "/Engine/Engine.PointLight"},
             "_spawn('/Engine/Engine.PointLight', [0, 0, 0], [0, 0, 0], '')"),
            ("spawn_actor", {"class_path": "/Game/B", "location": [1, 2.5, 3], "label": label},
             "_spawn('/Game/B', [1, 2.5, 3], [0, 0, 0], %r)" % label),
            ("delete_actor", {"label": "Cube"}, "_delete('Cube')"),
            ("delete_actor", {}, "_delete(None)"),
            ("set_actor_transform", {"label": "L", "location": [1, 2, 3]}, "_set_transform('L', [1, 2, 3], None, None)"),
        ]
        for name, arguments, call_line in calls:
            with self.subTest(name=name, arguments=arguments):
                del fake.requests[:]
                run.call(name, arguments)
                command = fake.bodies()[0]["command"]
                script, _, last = command.rpartition("\n")
                self.assertEqual(last, call_line)
                # The whole text is one valid module whose only call is the last line.
                tree = ast.parse(command)
                self.assertIsInstance(tree.body[-1], ast.Expr)
                self.assertEqual(ast.unparse(tree.body[-1]), ast.unparse(ast.parse(call_line)))

    def test_unreal_editor_script_against_a_fake_editor(self):
        fake = self.service()
        run = AdapterRun("mcp_unreal.py", {"UNREAL_PORT": str(fake.port)})
        run.call("list_actors")
        script = fake.bodies()[0]["command"].rpartition("\n")[0]

        class Vec:
            def __init__(self, x=0.0, y=0.0, z=0.0):
                self.x, self.y, self.z = x, y, z

        class Rot:
            def __init__(self, roll=0.0, pitch=0.0, yaw=0.0):
                self.roll, self.pitch, self.yaw = roll, pitch, yaw

        class Actor:
            def __init__(self, label):
                self.label, self.location, self.rotation, self.scale = label, Vec(), Rot(), Vec(1, 1, 1)

            def get_actor_label(self): return self.label
            def set_actor_label(self, label): self.label = label
            def get_class(self): return types.SimpleNamespace(get_name=lambda: "PointLight")
            def get_path_name(self): return "/Game/Map." + self.label
            def get_actor_location(self): return self.location
            def get_actor_rotation(self): return self.rotation
            def get_actor_scale3d(self): return self.scale
            def set_actor_location(self, v, sweep, teleport): self.location = v
            def set_actor_rotation(self, r, teleport): self.rotation = r
            def set_actor_scale3d(self, v): self.scale = v

        level = [Actor("Light"), None]

        class Subsystem:
            def get_all_level_actors(self): return list(level)
            def spawn_actor_from_class(self, cls, location, rotation):
                actor = Actor("Spawned")
                actor.location, actor.rotation = location, rotation
                level.append(actor)
                return actor

        unreal = types.ModuleType("unreal")
        unreal.Vector, unreal.Rotator = Vec, Rot
        unreal.EditorActorSubsystem = Subsystem
        unreal.get_editor_subsystem = lambda cls: Subsystem()
        unreal.load_class = lambda outer, path: "cls" if path.startswith("/Engine/") else None
        unreal.EditorAssetLibrary = types.SimpleNamespace(load_blueprint_class=lambda path: None)
        unreal.EditorLevelLibrary = types.SimpleNamespace(destroy_actor=lambda a: level.remove(a))
        sys.modules["unreal"] = unreal
        self.addCleanup(sys.modules.pop, "unreal")

        def editor(call):
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                exec(script + "\n" + call, {})
            return json.loads(out.getvalue())

        self.assertEqual(editor("_list_actors()"), [{"label": "Light", "class": "PointLight", "path": "/Game/Map.Light",
                                                     "location": [0.0, 0.0, 0.0], "rotation": [0.0, 0.0, 0.0],
                                                     "scale": [1, 1, 1]}])
        self.assertEqual(editor("_spawn('/Game/Missing', [0, 0, 0], [0, 0, 0], '')"),
                         {"ok": False, "error": "Could not load class /Game/Missing"})
        self.assertEqual(editor("_spawn('/Engine/Engine.PointLight', [1, 2, 3], [0, 0, 90], 'Lamp')"),
                         {"ok": True, "label": "Lamp", "path": "/Game/Map.Lamp"})
        self.assertEqual(level[-1].location.z, 3)
        self.assertEqual(editor("_set_transform('Lamp', [4, 5, 6], None, [])"), {"ok": True})
        self.assertEqual((level[-1].location.x, level[-1].rotation.yaw, level[-1].scale.x), (4, 90, 1))
        self.assertEqual(editor("_delete('Lamp')"), {"ok": True})
        self.assertEqual(editor("_delete('Lamp')"), {"ok": False, "error": "Actor not found"})
        self.assertEqual(editor("_set_transform('Lamp', [1, 1, 1], None, None)"),
                         {"ok": False, "error": "Actor not found"})

    def test_ollama_requests_keep_their_key_order(self):
        fake = self.service()
        run = AdapterRun("mcp_ollama.py", {"OLLAMA_PORT": str(fake.port)})
        calls = [
            ("list_models", {}, "GET", "/api/tags", b""),
            ("pull_model", {"model": "llama3.2"}, "POST", "/api/pull", b'{"name": "llama3.2", "stream": false}'),
            ("delete_model", {"model": "m"}, "DELETE", "/api/delete", b'{"name": "m"}'),
            ("generate", {"model": "m", "prompt": "p", "system": "", "options": {}}, "POST", "/api/generate",
             b'{"model": "m", "prompt": "p", "stream": false}'),
            ("generate", {"options": {"seed": 1}, "system": "s", "model": "m"}, "POST", "/api/generate",
             b'{"model": "m", "prompt": "", "stream": false, "system": "s", "options": {"seed": 1}}'),
            ("generate", {}, "POST", "/api/generate", b'{"model": null, "prompt": "", "stream": false}'),
            ("chat", {"model": "m"}, "POST", "/api/chat", b'{"model": "m", "messages": [], "stream": false}'),
            ("chat", {"model": "m", "messages": [{"role": "user", "content": "hi"}], "options": {"t": 0}},
             "POST", "/api/chat",
             b'{"model": "m", "messages": [{"role": "user", "content": "hi"}], "stream": false, "options": {"t": 0}}'),
            ("embed", {"model": "m", "input": ["a", "b"]}, "POST", "/api/embed", b'{"model": "m", "input": ["a", "b"]}'),
            ("show", {"model": "m"}, "POST", "/api/show", b'{"name": "m"}'),
            ("http_call", {"method": "POST", "path": "/api/version", "body": [1]}, "POST", "/api/version", b"[1]"),
        ]
        for name, arguments, method, path, body in calls:
            with self.subTest(name=name, arguments=arguments):
                del fake.requests[:]
                run.call(name, arguments)
                self.assertEqual([(r["method"], r["path"], r["body"]) for r in fake.requests], [(method, path, body)])

    def test_http_results(self):
        cases = [
            (200, b'{"models": []}', {"ok": True, "status": 200, "data": {"models": []}}, False),
            (200, b"", {"ok": True, "status": 200, "data": None}, False),
            (200, b"plain \xc3\xa9 \xff", {"ok": True, "status": 200, "text": "plain é \ufffd"}, False),
            (404, b"no such model", {"ok": False, "status": 404, "error": "no such model"}, True),
            (500, b'{"error": "x"}', {"ok": False, "status": 500, "error": '{"error": "x"}'}, True),
        ]
        for script, prefix in (("mcp_unreal.py", "UNREAL"), ("mcp_ollama.py", "OLLAMA")):
            for status, body, outcome, is_error in cases:
                with self.subTest(script=script, status=status, body=body):
                    fake = self.service(status=status, body=body)
                    run = AdapterRun(script, {prefix + "_PORT": str(fake.port)})
                    text, error = tool_text(run.call("http_call", {"method": "GET", "path": "/x"}))
                    self.assertEqual(error, is_error)
                    self.assertEqual(text, json.dumps(outcome, indent=2, ensure_ascii=False))

    def test_http_failures(self):
        unreal_hint = (". Enable the Web Remote Control + Remote Control API plugins, then run "
                       "WebControl.StartServer in the editor command line.")
        ollama_hint = (". Install Ollama from https://ollama.com and run `ollama serve`, "
                       "then `ollama pull llama3.2` (or another model).")
        for script, prefix, tool, what, hint in (
            ("mcp_unreal.py", "UNREAL", "list_actors", "Unreal Web Remote Control", unreal_hint),
            ("mcp_ollama.py", "OLLAMA", "list_models", "Ollama", ollama_hint),
        ):
            with self.subTest(script=script):
                port = free_port()
                run = AdapterRun(script, {prefix + "_PORT": str(port)})
                text, error = tool_text(run.call(tool))
                self.assertTrue(error)
                self.assertEqual(json.loads(text), {"ok": False, "error": "Could not reach %s on 127.0.0.1:%d: "
                                                    "[Errno 111] Connection refused%s" % (what, port, hint)})

                fake = self.service()
                run = AdapterRun(script, {prefix + "_PORT": str(fake.port)})
                # A path that does not start the request's own path is never sent.
                for path in ("@evil.example/", "api/tags", 7):
                    text, error = tool_text(run.call("http_call", {"method": "GET", "path": path}))
                    self.assertTrue(error)
                    self.assertEqual(json.loads(text), {"ok": False, "error": "path must begin with /"})
                self.assertEqual(fake.requests, [])
                self.assertEqual(run.call("fly", {}), {"jsonrpc": "2.0", "id": 1, "error": {
                    "code": -32602, "message": "Unknown tool: fly"}})

                held = self.service(hold=True)
                run = AdapterRun(script, {prefix + "_PORT": str(held.port), prefix + "_TIMEOUT": "0.3"})
                self.assertEqual(run.call("http_call", {"method": "GET", "path": "/"}),
                                 {"jsonrpc": "2.0", "id": 1, "error": {"code": -32603, "message": "timed out"}})
                self.assertEqual(run.stderr, "")


if __name__ == "__main__":
    unittest.main()
