#!/usr/bin/env python3
"""Brelna Didazur's MCP server for a local Ollama runtime.

Speaks JSON-RPC 2.0 over standard input and output, one message per line, and
turns tool calls into calls of the Ollama HTTP API (OLLAMA_HOST, OLLAMA_PORT).
Standard library only.
"""

import json
import math
import os
import sys
import urllib.error
import urllib.request

SERVER_NAME = "brelna-ollama"
SERVER_VERSION = "1.0.0"
PROTOCOL_VERSION = "2024-11-05"
SCRIPT = "mcp_ollama"
OLLAMA_HOME = "https://ollama.com"


def unreachable_text(host, port, exc):
    return (
        "Could not reach Ollama on %s:%s: %s. " % (host, port, exc)
        + "Install Ollama from " + OLLAMA_HOME + " and run `ollama serve`, "
        + "then `ollama pull llama3.2` (or another model)."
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


MODEL = {"model": {"type": "string"}}

TOOLS = [
    _tool("list_models", "List models installed in the local Ollama runtime."),
    _tool("pull_model", "Download a model into Ollama (e.g. llama3.2, qwen2.5-coder, mistral).", MODEL, ["model"]),
    _tool("delete_model", "Remove a model from the local Ollama runtime.", MODEL, ["model"]),
    _tool(
        "generate",
        "Run a non-streaming text completion against an Ollama model.",
        {
            "model": {"type": "string"},
            "prompt": {"type": "string"},
            "system": {"type": "string"},
            "options": {"type": "object"},
        },
        ["model", "prompt"],
    ),
    _tool(
        "chat",
        "Run a non-streaming chat completion. `messages` is an array of {role, content}.",
        {
            "model": {"type": "string"},
            "messages": {
                "type": "array",
                "items": {
                    "type": "object",
                    "properties": {
                        "role": {"type": "string", "enum": ["system", "user", "assistant", "tool"]},
                        "content": {"type": "string"},
                    },
                    "required": ["role", "content"],
                },
            },
            "options": {"type": "object"},
        },
        ["model", "messages"],
    ),
    _tool(
        "embed",
        "Generate embedding vectors for the given text input.",
        {
            "model": {"type": "string"},
            "input": {"oneOf": [{"type": "string"}, {"type": "array", "items": {"type": "string"}}]},
        },
        ["model", "input"],
    ),
    _tool("show", "Show metadata, parameters, template, and modelfile for an installed model.", MODEL, ["model"]),
    _tool(
        "http_call",
        "Raw passthrough to the Ollama HTTP API. Use for advanced control.",
        HTTP_CALL_PROPERTIES,
        ["method", "path"],
    ),
]


def call_tool(settings, name, arguments):
    get = arguments.get
    if name == "list_models":
        outcome = http_request(settings, "GET", "/api/tags")
    elif name == "pull_model":
        outcome = http_request(settings, "POST", "/api/pull", {"name": get("model"), "stream": False})
    elif name == "delete_model":
        outcome = http_request(settings, "DELETE", "/api/delete", {"name": get("model")})
    elif name == "generate":
        prompt = get("prompt")
        body = {"model": get("model"), "prompt": "" if prompt is None else prompt, "stream": False}
        if get("system"):
            body["system"] = get("system")
        if get("options"):
            body["options"] = get("options")
        outcome = http_request(settings, "POST", "/api/generate", body)
    elif name == "chat":
        messages = get("messages")
        body = {"model": get("model"), "messages": [] if messages is None else messages, "stream": False}
        if get("options"):
            body["options"] = get("options")
        outcome = http_request(settings, "POST", "/api/chat", body)
    elif name == "embed":
        outcome = http_request(settings, "POST", "/api/embed", {"model": get("model"), "input": get("input")})
    elif name == "show":
        outcome = http_request(settings, "POST", "/api/show", {"name": get("model")})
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
    settings = _read_settings("OLLAMA", "11434", "300")
    try:
        return serve(lambda name, arguments: call_tool(settings, name, arguments))
    except BrokenPipeError:
        return 0  # the program has gone


if __name__ == "__main__":
    sys.exit(main())
