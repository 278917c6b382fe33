"""The fake runtime's agent. A line "RUN: <command>" in the user's message is
a guarded shell command: it asks the terminal tool's approval, runs it when
approved and records a tool message of status "approval_required" when not.
Then it asks OPENAI_BASE_URL + "/chat/completions" for the answer, with the
key in OPENAI_API_KEY, and prints on standard output as real runtimes do."""

import json
import os
import subprocess
import sys
import urllib.request

from fake_runtime_home import record_call
from tools import terminal_tool


class FakeAgent:
    def __init__(self, session_id=None, cwd=".", model="", **config):
        self.session_id = session_id
        self.cwd = cwd
        self.model = model
        self.config = config

    def _run_guarded(self, command, messages, number):
        description = "fake agent wants to run a shell command"
        answer = terminal_tool.request_approval(command, description)
        record_call("approval", command=command, answer=answer)
        call_id = "call_%d" % number
        if answer in ("once", "session", "always"):
            done = subprocess.run(command, shell=True, capture_output=True, text=True,
                                  cwd=self.cwd if os.path.isdir(self.cwd) else None)
            content = {"status": "ok", "exit_code": done.returncode, "output": done.stdout}
        else:
            content = {"status": "approval_required", "command": command, "description": description,
                       "pattern_key": "shell_command", "error": "Command needs approval: " + command}
        messages.append({"role": "tool", "name": "terminal", "tool_call_id": call_id,
                         "content": json.dumps(content)})

    def _complete(self, messages):
        request = urllib.request.Request(
            os.environ["OPENAI_BASE_URL"] + "/chat/completions",
            data=json.dumps({"model": self.model, "messages": messages}).encode("utf-8"),
            headers={"Authorization": "Bearer " + os.environ["OPENAI_API_KEY"],
                     "Content-Type": "application/json"},
            method="POST")
        with urllib.request.urlopen(request, timeout=30) as response:
            return json.loads(response.read().decode("utf-8"))

    def run_conversation(self, user_message, conversation_history=None, task_id=None):
        print("fake agent: thinking about task %s" % task_id)
        sys.stdout.flush()
        subprocess.run(["sh", "-c", "echo fake agent child output"])
        messages = list(conversation_history or [])
        messages.append({"role": "user", "content": user_message})
        for number, line in enumerate(user_message.splitlines()):
            if line.startswith("RUN: "):
                self._run_guarded(line[len("RUN: "):], messages, number)
        reply = self._complete(messages)
        final = reply["choices"][0]["message"]["content"]
        messages.append({"role": "assistant", "content": final})
        return {"final_response": final, "messages": messages, "usage": reply.get("usage")}
