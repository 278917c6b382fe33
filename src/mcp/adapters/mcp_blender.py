#!/usr/bin/env python3
"""Brelna Didazur's MCP server for Blender.

Speaks JSON-RPC 2.0 over standard input and output, one message per line, and
hands every tool call to the Brelna add-on running inside Blender, which
listens on a local socket (BLENDER_HOST, BLENDER_PORT). Standard library only.
"""

import json
import math
import os
import socket
import sys

SERVER_NAME = "brelna-blender"
SERVER_VERSION = "1.0.0"
PROTOCOL_VERSION = "2024-11-05"
CHUNK_SIZE = 65536


def _exit_with(message):
    sys.stderr.write(message + "\n")
    sys.stderr.flush()
    sys.exit(2)


def _read_settings():
    host = os.environ.get("BLENDER_HOST", "127.0.0.1")
    port_text = os.environ.get("BLENDER_PORT", "9876")
    timeout_text = os.environ.get("BLENDER_TIMEOUT", "60")
    try:
        port = int(port_text)
    except ValueError:
        port = -1
    if not 0 < port < 65536:
        _exit_with("mcp_blender: BLENDER_PORT is not a port number: %r" % port_text)
    try:
        timeout = float(timeout_text)
    except ValueError:
        timeout = math.nan
    if not (math.isfinite(timeout) and timeout > 0):
        _exit_with("mcp_blender: BLENDER_TIMEOUT is not a number of seconds: %r" % timeout_text)
    return host, port, timeout


def _config_dir():
    # The program's configuration folder, where it keeps the add-on's token.
    appdata = os.environ.get("APPDATA")
    if appdata is not None:
        return os.path.join(appdata, "Brelna", "Didazur")
    home = os.environ.get("HOME")
    if home is not None:
        return os.path.join(home, ".brelna", "connect")
    return "."


def _read_token():
    try:
        with open(os.path.join(_config_dir(), "blender-token"), encoding="utf-8") as token_file:
            return token_file.read().strip()
    except (OSError, ValueError):
        return ""


VECTOR3 = {"type": "array", "items": {"type": "number"}, "minItems": 3, "maxItems": 3}
INTEGER2 = {"type": "array", "items": {"type": "integer"}, "minItems": 2, "maxItems": 2}
PRIMITIVE_KINDS = ["cube", "sphere", "plane", "cylinder", "cone", "torus"]


def _tool(name, description, properties=None, required=None):
    schema = {"type": "object", "properties": properties or {}}
    if required:
        schema["required"] = required
    return {"name": name, "description": description, "inputSchema": schema}


TOOLS = [
    _tool(
        "run_python",
        "Execute Python inside the running Blender instance and return stdout / errors.",
        {"code": {"type": "string", "description": "Python source to run inside bpy."}},
        ["code"],
    ),
    _tool("list_objects", "List the names and types of objects in the active Blender scene."),
    _tool(
        "add_primitive",
        "Add a primitive mesh (cube, sphere, plane, cylinder, cone, torus) to the scene.",
        {
            "kind": {"type": "string", "enum": PRIMITIVE_KINDS},
            "name": {"type": "string"},
            "location": VECTOR3,
            "scale": VECTOR3,
        },
        ["kind"],
    ),
    _tool(
        "delete_object",
        "Delete an object from the active scene by name.",
        {"name": {"type": "string"}},
        ["name"],
    ),
    _tool(
        "set_transform",
        "Set the location, rotation (Euler XYZ in radians), and scale of an object.",
        {"name": {"type": "string"}, "location": VECTOR3, "rotation": VECTOR3, "scale": VECTOR3},
        ["name"],
    ),
    _tool(
        "render",
        "Render the current scene to a file (PNG/JPEG/EXR).",
        {
            "filepath": {"type": "string"},
            "resolution": INTEGER2,
            "samples": {"type": "integer", "minimum": 1},
        },
        ["filepath"],
    ),
    _tool(
        "save_scene",
        "Save the current Blender scene to a .blend file.",
        {"filepath": {"type": "string"}},
        ["filepath"],
    ),
    _tool(
        "open_scene",
        "Open a .blend file in the running Blender instance.",
        {"filepath": {"type": "string"}},
        ["filepath"],
    ),
]


def _read_frame(conn):
    received = b""
    while True:
        chunk = conn.recv(CHUNK_SIZE)
        if not chunk:
            break
        received += chunk
        if received.endswith(b"\n"):
            break
    return received.decode("utf-8", "replace").strip()


def _ask_blender(settings, action, arguments):
    host, port, timeout = settings
    frame = json.dumps({"action": action, "arguments": arguments, "token": _read_token()}) + "\n"
    try:
        with socket.create_connection((host, port), timeout=timeout) as conn:
            conn.sendall(frame.encode("utf-8"))
            received = _read_frame(conn)
    except (ConnectionRefusedError, socket.timeout) as exc:
        return {
            "ok": False,
            "error": "Could not reach Blender on %s:%s: %s. " % (host, port, exc)
            + "Open Blender and enable the Brelna MCP add-on under Edit > Preferences > Add-ons.",
        }
    except OSError as exc:
        return {"ok": False, "error": "Network error talking to Blender: %s" % exc}
    if not received:
        return {"ok": False, "error": "Empty response from Blender add-on"}
    try:
        reply = json.loads(received)
    except (ValueError, RecursionError) as exc:
        return {"ok": False, "error": "Invalid JSON response from Blender add-on: %s" % exc}
    if not isinstance(reply, dict):
        return {"ok": False, "error": "Invalid JSON response from Blender add-on: not an object"}
    return reply


def call_tool(settings, name, arguments):
    # The add-on answers tool names it does not know itself.
    reply = _ask_blender(settings, name, arguments)
    text = reply.get("text")
    if not isinstance(text, str):
        text = json.dumps(reply, indent=2, ensure_ascii=False)
    return {"isError": not reply.get("ok", True), "content": [{"type": "text", "text": text}]}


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
    settings = _read_settings()
    try:
        return serve(lambda name, arguments: call_tool(settings, name, arguments))
    except BrokenPipeError:
        return 0  # the program has gone


if __name__ == "__main__":
    sys.exit(main())
