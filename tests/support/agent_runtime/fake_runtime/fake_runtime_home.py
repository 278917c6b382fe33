"""Where the fake runtime keeps its files: HERMES_HOME, else ~/.hermes, and
the record of the calls it was made, for tests to read."""

import json
import os


def hermes_home():
    value = os.environ.get("HERMES_HOME")
    return os.path.expanduser(value) if value else os.path.expanduser("~/.hermes")


def record_call(name, **details):
    os.makedirs(hermes_home(), exist_ok=True)
    with open(os.path.join(hermes_home(), "fake_runtime_calls.jsonl"), "a", encoding="utf-8") as handle:
        handle.write(json.dumps({"call": name, **details}) + "\n")
