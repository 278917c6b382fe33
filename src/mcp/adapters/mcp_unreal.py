#!/usr/bin/env python3
"""Brelna Didazur's MCP server for the Unreal Engine 5 editor.

Speaks JSON-RPC 2.0 over standard input and output, one message per line, and
turns tool calls into requests to the editor's Web Remote Control HTTP server
(UNREAL_HOST, UNREAL_PORT). Standard library only.
"""

import json
import math
import os
import sys
import urllib.error
import urllib.request

SERVER_NAME = "brelna-unreal"
SERVER_VERSION = "1.0.0"
PROTOCOL_VERSION = "2024-11-05"
SCRIPT = "mcp_unreal"


def unreachable_text(host, port, exc):
    return (
        "Could not reach Unreal Web Remote Control on %s:%s: %s. " % (host, port, exc)
        + "Enable the Web Remote Control + Remote Control API plugins, then run "
        + "WebControl.StartServer in the editor command line."
    )


def _exit_with(message):
    sys.stderr.write(message + "\n")
    sys.stderr.flush()
    sys.exit(2)


def _read_settings(prefix, default_port, default_timeout):
    host = os.environ.get(prefix + "_HOST", "127.0.0.1")
    port_text = os.environ.get(prefix + "_PORT", default_port)
    timeout_text = os.environ.get(prefix + "_TIMEOUT", default_timeout)
    try:
        port = int(port_text)
    except ValueError:
        port = -1
    if not 0 < port < 65536:
        _exit_with("%s: %s_PORT is not a port number: %r" % (SCRIPT, prefix, port_text))
    try:
        timeout = float(timeout_text)
    except ValueError:
        timeout = math.nan
    if not (math.isfinite(timeout) and timeout > 0):
        _exit_with("%s: %s_TIMEOUT is not a number of seconds: %r" % (SCRIPT, prefix, timeout_text))
    return host, port, timeout


# The target is a local service: a proxy from the environment must not see it.
_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def http_request(settings, method, path, body=None):
    """One request, always ending in the HTTP result object."""
    host, port, timeout = settings
    data = None if body is None else json.dumps(body).encode("utf-8")
    request = urllib.request.Request(
        "http://%s:%s%s" % (host, port, path),
        data=data,
        method=method,
        headers={"Content-Type": "application/json"},
    )
    try:
        with _OPENER.open(request, timeout=timeout) as response:
            status = response.status
            raw = response.read()
    except urllib.error.HTTPError as exc:
        return {"ok": False, "status": exc.code, "error": exc.read().decode("utf-8", "replace")}
    except urllib.error.URLError as exc:
        return {"ok": False, "error": unreachable_text(host, port, exc.reason)}
    text = raw.decode("utf-8", "replace")
    if not raw:
        return {"ok": True, "status": status, "data": None}
    try:
        return {"ok": True, "status": status, "data": json.loads(text)}
    except (ValueError, RecursionError):
        return {"ok": True, "status": status, "text": text}


def http_call(settings, arguments):
    method = arguments.get("method")
    path = arguments.get("path")
    if path is None:
        path = "/"
    # Anything else after "http://host:port" could name another host.
    if not isinstance(path, str) or not path.startswith("/"):
        return {"ok": False, "error": "path must begin with /"}
    return http_request(settings, "GET" if method is None else method, path, arguments.get("body"))


def tool_result(outcome):
    return {
        "isError": not outcome.get("ok"),
        "content": [{"type": "text", "text": json.dumps(outcome, indent=2, ensure_ascii=False)}],
    }


VECTOR3 = {"type": "array", "items": {"type": "number"}, "minItems": 3, "maxItems": 3}
HTTP_CALL_PROPERTIES = {
    "method": {"type": "string", "enum": ["GET", "POST", "PUT", "DELETE", "PATCH"]},
    "path": {"type": "string"},
    "body": {},
}


def _tool(name, description, properties=None, required=None):
    schema = {"type": "object", "properties": properties or {}}
    if required:
        schema["required"] = required
    return {"name": name, "description": description, "inputSchema": schema}


# Defines the editor-side helpers; one call line follows it in each request.
EDITOR_SCRIPT = r"""
import json
import unreal


def _actor_subsystem():
    try:
        return unreal.get_editor_subsystem(unreal.EditorActorSubsystem)
    except Exception:
        return None


def _level_actors():
    subsystem = _actor_subsystem()
    if subsystem is not None:
        actors = subsystem.get_all_level_actors()
    else:
        actors = unreal.EditorLevelLibrary.get_all_level_actors()
    return [actor for actor in actors if actor is not None]


def _find_actor(label):
    for actor in _level_actors():
        if actor.get_actor_label() == label:
            return actor
    return None


def _list_actors():
    actors = []
    for actor in _level_actors():
        location = actor.get_actor_location()
        rotation = actor.get_actor_rotation()
        scale = actor.get_actor_scale3d()
        actors.append({
            "label": actor.get_actor_label(),
            "class": actor.get_class().get_name(),
            "path": actor.get_path_name(),
            "location": [location.x, location.y, location.z],
            "rotation": [rotation.roll, rotation.pitch, rotation.yaw],
            "scale": [scale.x, scale.y, scale.z],
        })
    print(json.dumps(actors))


def _spawn(class_path, location, rotation, label):
    actor_class = None
    try:
        actor_class = unreal.load_class(None, class_path)
    except Exception:
        actor_class = None
    if actor_class is None:
        try:
            actor_class = unreal.EditorAssetLibrary.load_blueprint_class(class_path)
        except Exception:
            actor_class = None
    if actor_class is None:
        print(json.dumps({"ok": False, "error": "Could not load class " + str(class_path)}))
        return
    spawner = _actor_subsystem() or unreal.EditorLevelLibrary
    actor = spawner.spawn_actor_from_class(actor_class, unreal.Vector(*location), unreal.Rotator(*rotation))
    if actor is None:
        print(json.dumps({"ok": False, "error": "Spawn failed"}))
        return
    if label:
        actor.set_actor_label(label)
    print(json.dumps({"ok": True, "label": actor.get_actor_label(), "path": actor.get_path_name()}))


def _delete(label):
    actor = _find_actor(label)
    if actor is None:
        print(json.dumps({"ok": False, "error": "Actor not found"}))
        return
    unreal.EditorLevelLibrary.destroy_actor(actor)
    print(json.dumps({"ok": True}))


def _set_transform(label, location, rotation, scale):
    actor = _find_actor(label)
    if actor is None:
        print(json.dumps({"ok": False, "error": "Actor not found"}))
        return
    if isinstance(location, list) and location:
        actor.set_actor_location(unreal.Vector(*location), False, False)
    if isinstance(rotation, list) and rotation:
        actor.set_actor_rotation(unreal.Rotator(*rotation), False)
    if isinstance(scale, list) and scale:
        actor.set_actor_scale3d(unreal.Vector(*scale))
    print(json.dumps({"ok": True}))
"""


def _editor_call(function, *arguments):
    # repr() writes each JSON value as a literal of the editor's Python, so no
    # argument can end the call early.
    return EDITOR_SCRIPT + "\n%s(%s)" % (function, ", ".join(repr(a) for a in arguments))


TOOLS = [
    _tool(
        "run_python",
        "Execute Python in the running Unreal editor (requires the Python Editor Script Plugin enabled).",
        {"code": {"type": "string"}},
        ["code"],
    ),
    _tool("list_actors", "List actors in the active level along with their classes and labels."),
    _tool(
        "spawn_actor",
        "Spawn an actor by class path (e.g. /Engine/Engine.PointLight) at a transform.",
        {"class_path": {"type": "string"}, "location": VECTOR3, "rotation": VECTOR3, "label": {"type": "string"}},
        ["class_path"],
    ),
    _tool(
        "delete_actor",
        "Delete an actor in the active level by its label.",
        {"label": {"type": "string"}},
        ["label"],
    ),
    _tool(
        "set_actor_transform",
        "Set location, rotation (Euler degrees), and scale of an actor by label.",
        {"label": {"type": "string"}, "location": VECTOR3, "rotation": VECTOR3, "scale": VECTOR3},
        ["label"],
    ),
    _tool(
        "http_call",
        "Raw passthrough to Unreal Web Remote Control HTTP. Use for advanced control.",
        HTTP_CALL_PROPERTIES,
        ["method", "path"],
    ),
]


def _python(settings, command):
    return http_request(settings, "POST", "/remote/python", {"command": command})


def call_tool(settings, name, arguments):
    get = arguments.get
    if name == "run_python":
        code = get("code")
        outcome = _python(settings, "" if code is None else code)
    elif name == "list_actors":
        outcome = _python(settings, _editor_call("_list_actors"))
    elif name == "spawn_actor":
        location = get("location")
        rotation = get("rotation")
        label = get("label")
        outcome = _python(
            settings,
            _editor_call(
                "_spawn",
                get("class_path"),
                [0, 0, 0] if location is None else location,
                [0, 0, 0] if rotation is None else rotation,
                "" if label is None else label,
            ),
        )
    elif name == "delete_actor":
        outcome = _python(settings, _editor_call("_delete", get("label")))
    elif name == "set_actor_transform":
        outcome = _python(
            settings, _editor_call("_set_transform", get("label"), get("location"), get("rotation"), get("scale"))
        )
    elif name == "http_call":
        outcome = http_call(settings, arguments)
    else:
        raise RpcError(-32602, "Unknown tool: %s" % (name,))
    return tool_result(outcome)


class RpcError(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


def _answer(message, call):
    """The reply to one message, or None when it gets none."""
    if not isinstance(message, dict) or "method" not in message:
        return None
    method = message["method"]
    if method == "notifications/initialized":
        return None
    has_id = "id" in message
    request_id = message.get("id")
    try:
        if method == "initialize":
            result = {
                "protocolVersion": PROTOCOL_VERSION,
                "capabilities": {"tools": {"listChanged": False}},
                "serverInfo": {"name": SERVER_NAME, "version": SERVER_VERSION},
            }
        elif method == "tools/list":
            result = {"tools": TOOLS}
        elif method == "tools/call":
            params = message.get("params")
            if params is None:
                params = {}
            name = params.get("name")
            if not name:
                return {"jsonrpc": "2.0", "id": request_id, "error": {"code": -32602, "message": "Missing tool name"}}
            arguments = params.get("arguments")
            result = call(name, {} if arguments is None else arguments)
        else:
            raise RpcError(-32601, "Method not found: %s" % (method,))
    except RpcError as exc:
        if not has_id:
            return None
        return {"jsonrpc": "2.0", "id": request_id, "error": {"code": exc.code, "message": exc.message}}
    except Exception as exc:  # a failing handler must not end the server
        if not has_id:
            return None
        return {"jsonrpc": "2.0", "id": request_id, "error": {"code": -32603, "message": str(exc)}}
    return {"jsonrpc": "2.0", "id": request_id, "result": result}


def _write(message):
    line = json.dumps(message, ensure_ascii=False) + "\n"
    sys.stdout.buffer.write(line.encode("utf-8", "replace"))
    sys.stdout.buffer.flush()


def serve(call):
    stdin = sys.stdin.buffer
    while True:
        raw = stdin.readline()
        if not raw:
            return 0
        line = raw.decode("utf-8", "replace").strip()
        if not line:
            continue
        try:
            message = json.loads(line)
        except (ValueError, RecursionError) as exc:
            _write({"jsonrpc": "2.0", "error": {"code": -32700, "message": "Parse error: %s" % exc}})
            continue
        reply = _answer(message, call)
        if reply is not None:
            _write(reply)


def main():
    settings = _read_settings("UNREAL", "30010", "30")
    try:
        return serve(lambda name, arguments: call_tool(settings, name, arguments))
    except BrokenPipeError:
        return 0  # the program has gone


if __name__ == "__main__":
    sys.exit(main())
