"""Sessions of the fake runtime, one JSON file each under <home>/sessions.
A file that does not read is listed under its name but cannot be loaded."""

import json
import os
import time
import uuid

from fake_agent import FakeAgent
from fake_runtime_home import hermes_home, record_call


class Session:
    def __init__(self, session_id, cwd, model="", history=None):
        self.session_id = session_id
        self.cwd = cwd
        self.model = model
        self.history = history if history is not None else []
        self.agent = None


def _sessions_dir():
    return os.path.join(hermes_home(), "sessions")


class SessionManager:
    def __init__(self):
        self._sessions = {}

    def _path(self, session_id):
        return os.path.join(_sessions_dir(), session_id + ".json")

    def _store(self, session):
        os.makedirs(_sessions_dir(), exist_ok=True)
        data = {"session_id": session.session_id, "cwd": session.cwd, "model": session.model,
                "history": session.history, "updated_at": time.time()}
        with open(self._path(session.session_id), "w", encoding="utf-8") as handle:
            json.dump(data, handle, ensure_ascii=False)

    def _load(self, path):
        with open(path, "r", encoding="utf-8") as handle:
            data = json.load(handle)
        if not isinstance(data, dict) or not isinstance(data.get("session_id"), str):
            raise ValueError("not a session file")
        return data

    def list_sessions(self):
        entries = []
        folder = _sessions_dir()
        names = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
        for name in names:
            if not name.endswith(".json"):
                continue
            try:
                data = self._load(os.path.join(folder, name))
                entries.append(({"session_id": data["session_id"], "cwd": data.get("cwd"),
                                 "model": data.get("model")}, data.get("updated_at", 0)))
            except (OSError, ValueError):
                entries.append(({"session_id": name[:-5], "cwd": None, "model": None}, 0))
        entries.sort(key=lambda entry: entry[1], reverse=True)
        return [entry for entry, _ in entries]

    def get_session(self, session_id):
        if session_id in self._sessions:
            return self._sessions[session_id]
        if not session_id or "/" in session_id:
            return None
        try:
            data = self._load(self._path(session_id))
        except (OSError, ValueError):
            return None
        session = Session(data["session_id"], data.get("cwd") or ".", data.get("model") or "",
                          data.get("history") if isinstance(data.get("history"), list) else [])
        self._sessions[session_id] = session
        return session

    def create_session(self, cwd="."):
        session = Session(uuid.uuid4().hex, cwd)
        self._sessions[session.session_id] = session
        self._store(session)
        return session

    def fork_session(self, session_id, cwd="."):
        source = self.get_session(session_id)
        if source is None:
            return None
        session = Session(uuid.uuid4().hex, cwd, source.model, [dict(m) for m in source.history])
        self._sessions[session.session_id] = session
        self._store(session)
        return session

    def save_session(self, session_id):
        self._store(self._sessions[session_id])

    def _make_agent(self, **config):
        record_call("make_agent", **config)
        return FakeAgent(**config)
