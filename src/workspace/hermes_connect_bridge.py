#!/usr/bin/env python3
"""Brelna Didazur's bridge to the agent runtime.

Run with the runtime's own Python interpreter:
    hermes_connect_bridge.py <command> [--request-file <path>]
where <command> is status, list-sessions, get-session, fork-session or send.
The request file holds one JSON object; the reply is one JSON object on
standard output, and nothing else is ever written there.
"""

import argparse
import json
import os
import sys

COMMANDS = ("status", "list-sessions", "get-session", "fork-session", "send")
APPROVAL_MODES = ("deny", "once", "session", "always")
DEFAULT_MODEL = "brelna-agent"
OPENAI_PATH = "/api/v1/connect/hermes/openai/v1"
APPROVAL_FALLBACK = "Brelna Agent needs approval before running this command."

TOOL_ADDENDUM_HEADER = (
    "",
    "## Available MCP tools",
    "You have access to the following tools provided by Model Context Protocol",
    "servers running on the user's desktop. To invoke one, ask the Brelna Didazur",
    "shell to call it on your behalf \u2014 e.g. `please run mcp__blender__list_objects`.",
    "Each tool name follows the pattern `mcp__<server>__<tool>` and takes a JSON",
    "argument object matching its input schema.",
    "",
)


def _expanded_env(name):
    value = os.environ.get(name)
    if value:
        return os.path.expanduser(value)
    return None


def hermes_home():
    return _expanded_env("HERMES_HOME") or os.path.expanduser("~/.hermes")


def install_dir():
    return _expanded_env("HERMES_INSTALL_DIR") or os.path.join(hermes_home(), "hermes-agent")


def state_db_path():
    return os.path.join(hermes_home(), "state.db")


def _field(item, key):
    if isinstance(item, dict):
        return item.get(key)
    return getattr(item, key, None)


def _text(request, key):
    value = request.get(key)
    if value is None:
        return ""
    return str(value).strip()


def _optional_text(value):
    return value if isinstance(value, str) else None


def _normalize_content(content):
    if content is None:
        return ""
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        pieces = []
        for entry in content:
            if isinstance(entry, dict) and isinstance(entry.get("text"), str):
                piece = entry["text"]
            elif isinstance(entry, dict) and isinstance(entry.get("content"), str):
                piece = entry["content"]
            else:
                piece = str(entry)
            if piece:
                pieces.append(piece)
        return "\n".join(pieces)
    return str(content)


def _serialize_history(message):
    role = _field(message, "role") or "assistant"
    tool_name = _field(message, "tool_name") or _field(message, "name")
    tool_call_id = _field(message, "tool_call_id")
    return {
        "role": str(role),
        "content": _normalize_content(_field(message, "content")),
        "toolName": str(tool_name) if tool_name else None,
        "toolCallId": str(tool_call_id) if tool_call_id else None,
    }


def _session_title(history, session_id):
    for message in history or []:
        if _field(message, "role") != "user":
            continue
        content = _normalize_content(_field(message, "content")).strip()
        if content:
            return content[:80]
    return "Session " + ("" if session_id is None else str(session_id))[:8]


def _history_of(session):
    history = getattr(session, "history", None)
    return history if isinstance(history, list) else []


def _session_record(session):
    history = _history_of(session)
    return {
        "sessionId": session.session_id,
        "cwd": session.cwd,
        "model": session.model,
        "title": _session_title(history, session.session_id),
        "history": [_serialize_history(message) for message in history],
    }


def _extract_approval_request(history):
    # Only the current turn: a request of an earlier turn was answered by the
    # user message that followed it.
    for message in reversed(history or []):
        role = _field(message, "role")
        if role == "user":
            return None
        if role != "tool":
            continue
        content = _field(message, "content")
        if not isinstance(content, str):
            continue
        try:
            data = json.loads(content)
        except ValueError:
            continue
        if not isinstance(data, dict) or data.get("status") != "approval_required":
            continue
        message_text = APPROVAL_FALLBACK
        for key in ("error", "message"):
            if isinstance(data.get(key), str) and data[key]:
                message_text = data[key]
                break
        return {
            "command": _optional_text(data.get("command")),
            "description": _optional_text(data.get("description")),
            "patternKey": _optional_text(data.get("pattern_key")),
            "message": message_text,
        }
    return None


def _tool_addendum(tools):
    lines = list(TOOL_ADDENDUM_HEADER)
    for tool in tools:
        function = tool.get("function") if isinstance(tool, dict) else None
        if not isinstance(function, dict) or not function.get("name"):
            continue
        description = function.get("description") or ""
        lines.append("- `%s` \u2014 %s" % (function["name"], description))
    return "\n".join(lines)


def _approval_mode(request):
    mode = _text(request, "approval_mode").lower()
    return mode if mode in APPROVAL_MODES else "deny"


def _new_manager():
    folder = install_dir()
    if os.path.isdir(folder) and folder not in sys.path:
        sys.path.append(folder)
    from acp_adapter.session import SessionManager

    return SessionManager()


def handle_status(_request):
    return {
        "ok": True,
        "hermesHome": hermes_home(),
        "installDir": install_dir(),
        "stateDbPath": state_db_path(),
        "installed": os.path.exists(install_dir()),
    }


def handle_list_sessions(_request):
    manager = _new_manager()
    rows = []
    for entry in manager.list_sessions() or []:
        session_id = _field(entry, "session_id")
        try:
            session = manager.get_session(session_id or "")
        except Exception:
            session = None
        history = _history_of(session) if session is not None else []
        rows.append({
            "sessionId": session_id,
            "cwd": _field(entry, "cwd") or ".",
            "model": _field(entry, "model") or "",
            "messageCount": len(history),
            "title": _session_title(history, session_id),
        })
    return {"ok": True, "sessions": rows}


def _required_session_id(request):
    session_id = _text(request, "session_id")
    if not session_id:
        raise ValueError("session_id is required")
    return session_id


def _cwd(request):
    return _text(request, "cwd") or "."


def handle_get_session(request):
    session_id = _required_session_id(request)
    session = _new_manager().get_session(session_id)
    if session is None:
        return {"ok": False, "message": "Session not found"}
    return {"ok": True, "session": _session_record(session)}


def handle_fork_session(request):
    session_id = _required_session_id(request)
    session = _new_manager().fork_session(session_id, cwd=_cwd(request))
    if session is None:
        return {"ok": False, "message": "Session not found"}
    return {"ok": True, "session": _session_record(session)}


def _install_approval_callback(mode):
    try:
        from tools import terminal_tool

        terminal_tool.set_approval_callback(lambda *question, **_details: mode)
    except Exception:
        pass


def _assistant_message(result, history):
    final = result.get("final_response") if isinstance(result, dict) else None
    final = "" if final is None else str(final)
    if final.strip():
        return final
    for message in reversed(history):
        if _field(message, "role") != "assistant":
            continue
        content = _normalize_content(_field(message, "content"))
        if content.strip():
            return content
    return ""


def handle_send(request):
    message = _text(request, "message")
    if not message:
        raise ValueError("message is required")
    api_base_url = _text(request, "api_base_url")
    if not api_base_url:
        raise ValueError("api_base_url is required")
    access_token = _text(request, "access_token")
    if not access_token:
        raise ValueError("access_token is required")
    tools = request.get("mcp_tools")
    if isinstance(tools, list) and tools:
        message = message + "\n\n" + _tool_addendum(tools)
    cwd = _cwd(request)
    model = _text(request, "model") or DEFAULT_MODEL
    mode = _approval_mode(request)

    manager = _new_manager()
    session_id = _text(request, "session_id")
    session = manager.get_session(session_id) if session_id else None
    if session is None:
        session = manager.create_session(cwd=cwd)

    base_url = api_base_url.rstrip("/") + OPENAI_PATH
    os.environ["OPENAI_BASE_URL"] = base_url
    os.environ["OPENAI_API_KEY"] = access_token
    os.environ["HERMES_INFERENCE_PROVIDER"] = "custom"
    os.environ.setdefault("HERMES_NOUS_MIN_KEY_TTL_SECONDS", "300")
    session.cwd = cwd
    session.agent = manager._make_agent(
        session_id=session.session_id,
        cwd=cwd,
        model=model,
        requested_provider="custom",
        base_url=base_url,
        api_mode="chat_completions",
    )
    session.model = model
    _install_approval_callback(mode)

    result = session.agent.run_conversation(
        user_message=message,
        conversation_history=_history_of(session),
        task_id=session.session_id,
    )
    if isinstance(result, dict) and isinstance(result.get("messages"), list):
        session.history = result["messages"]
        manager.save_session(session.session_id)
    history = _history_of(session)
    usage = result.get("usage") if isinstance(result, dict) else None
    return {
        "ok": True,
        "session": _session_record(session),
        "assistantMessage": _assistant_message(result, history),
        "approvalRequest": _extract_approval_request(history),
        "usage": usage if isinstance(usage, dict) else None,
    }


HANDLERS = {
    "status": handle_status,
    "list-sessions": handle_list_sessions,
    "get-session": handle_get_session,
    "fork-session": handle_fork_session,
    "send": handle_send,
}


def _read_request(path):
    if not path:
        raise ValueError("--request-file is required for this command")
    if not os.path.exists(path):
        raise ValueError("Request file not found: %s" % path)
    with open(path, "r", encoding="utf-8") as handle:
        request = json.load(handle)
    if not isinstance(request, dict):
        raise ValueError("The request file must hold a JSON object")
    return request


def _encode(reply):
    return json.dumps(reply, ensure_ascii=False, default=str).encode("utf-8")


def _run(command, request_file):
    try:
        request = {} if command == "status" else _read_request(request_file)
        return _encode(HANDLERS[command](request)), 0
    except Exception as exc:  # every failure is reported as a reply
        return _encode({"ok": False, "message": str(exc)}), 1


def _keep_stdout_for_reply():
    """Points sys.stdout and descriptor 1 at standard error, so prints of the
    runtime and of its child processes never mix into the reply; gives a
    descriptor of the real standard output."""
    sys.stdout.flush()
    reply_fd = os.dup(1)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    return reply_fd


def _write_reply(reply_fd, data):
    while data:
        data = data[os.write(reply_fd, data):]
    os.close(reply_fd)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="hermes_connect_bridge.py")
    parser.add_argument("command", choices=COMMANDS)
    parser.add_argument("--request-file")
    args = parser.parse_args(argv)
    reply_fd = _keep_stdout_for_reply()
    reply, status = _run(args.command, args.request_file)
    sys.stderr.flush()
    _write_reply(reply_fd, reply)
    return status


if __name__ == "__main__":
    sys.exit(main())
