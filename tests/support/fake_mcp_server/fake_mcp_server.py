#!/usr/bin/env python3
"""A scripted tool server on stdio (JSON-RPC 2.0, one message per line).

Flags shape the opening exchange; the tools shape each call:
  --record FILE      append every line received to FILE, as it came
  --init MODE        ok | error | silent | text-id | log-first | noise | ask | exit
  --init-after FILE  answers initialize only once FILE exists (says "waiting
                     on initialize" on standard error first)
  --tools-list MODE  ok | error | silent (never answers)
  --server-info JSON the initialize result's serverInfo ("absent": left out)
  --tools JSON       the tools/list result's tools (default: the tools below)
  --stderr MODE      none | big (3 MiB in long lines) | binary (bytes that are not UTF-8)
                     | flood (2048 lines of 1 KiB, then "after flood")
  --child FILE       first start a child in its process group that holds its
                     stdout and stderr open and sleeps; its pid goes to FILE

Tools: echo (its arguments back as text), sleep {ms} or {until: FILE} (says
"sleeping" on standard error first; with until, waits for FILE to exist), fail (isError), reply {message} (that object sent as
the reply, with the request's id unless it has one), lines {lines} (raw lines
first, each text's code points as bytes), big {bytes} (one long line first),
stderr {lines}, ask {id} (a request of its own, then the client's answer as
the content), exit (during the call), close-stdin, stop-reading (never reads
again), environment {names} (its command line, working folder and those
variables). Init mode "ask" sends a request of its own with the client's id
before it answers.
With --record, the first line recorded is "pid N". Pids are the ones of the
process table (/proc), also when the server runs in a PID namespace of its
own, where getpid() would say otherwise. The silent modes say
"silent on initialize" or "silent on tools/list" on standard error once they
have received that request.
"""

import argparse
import json
import os
import subprocess
import sys
import time

DEFAULT_TOOLS = [
    {"name": "echo", "description": "Echoes its arguments",
     "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}}},
    {"name": "sleep", "description": "Waits, then answers"},
    {"name": "fail", "description": 7, "inputSchema": None},
    {"description": "a tool without a name"},
    "not an object",
]

args = None
out = sys.stdout.buffer
inp = sys.stdin.buffer


def send(message):
    out.write(json.dumps(message, separators=(",", ":")).encode() + b"\n")
    out.flush()


def raw(line):
    out.write(line.encode("latin-1") + b"\n")
    out.flush()


def record(line):
    if args.record:
        with open(args.record, "ab") as f:
            f.write(line)


def read_message():
    line = inp.readline()
    if not line:
        sys.exit(0)
    record(line)
    return json.loads(line)


def say(line):
    sys.stderr.write(line + "\n")
    sys.stderr.flush()


def result(request_id, value):
    send({"jsonrpc": "2.0", "id": request_id, "result": value})


def text(value):
    return {"content": [{"type": "text", "text": value}]}


def initialize(request):
    mode = args.init
    rid = request["id"]
    if mode == "silent":
        say("silent on initialize")
        while inp.readline():
            pass
        sys.exit(0)
    if mode == "exit":
        sys.exit(3)
    if args.init_after:
        say("waiting on initialize")
        while not os.path.exists(args.init_after):
            time.sleep(0.01)
    if mode == "error":
        send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32000, "message": "no"}})
        return
    if mode == "log-first":
        raw("Starting server...")
    if mode == "noise":
        send({"jsonrpc": "2.0", "method": "notifications/message", "params": {}})
        send({"jsonrpc": "2.0", "id": 99, "result": {}})
        send([1, 2])
        raw("   ")
    if mode == "ask":
        # A request of its own with the client's id: never the reply.
        send({"jsonrpc": "2.0", "id": rid, "method": "roots/list"})
        read_message()
    reply_id = str(rid) if mode == "text-id" else rid
    value = {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}}}
    if args.server_info != "absent":
        value["serverInfo"] = json.loads(args.server_info)
    result(reply_id, value)


def call(request):
    rid = request["id"]
    name = request["params"].get("name")
    arguments = request["params"].get("arguments")
    if name == "echo":
        result(rid, text(json.dumps(arguments, sort_keys=True, separators=(",", ":"))))
    elif name == "sleep":
        sys.stderr.write("sleeping\n")
        sys.stderr.flush()
        if "until" in arguments:
            while not os.path.exists(arguments["until"]):
                time.sleep(0.01)
            result(rid, text("slept until released"))
        else:
            time.sleep(arguments["ms"] / 1000)
            result(rid, text("slept %d" % arguments["ms"]))
    elif name == "fail":
        result(rid, {"content": [{"type": "text", "text": "refused"}], "isError": True})
    elif name == "reply":
        message = dict(arguments["message"])
        message.setdefault("id", rid)
        send(message)
    elif name == "lines":
        for line in arguments["lines"]:
            raw(line)
        result(rid, text("after lines"))
    elif name == "big":
        raw("x" * arguments["bytes"])
        result(rid, text("after big"))
    elif name == "stderr":
        for line in arguments["lines"]:
            sys.stderr.buffer.write(line.encode("latin-1") + b"\n")
        sys.stderr.flush()
        result(rid, text("logged"))
    elif name == "ask":
        send({"jsonrpc": "2.0", "id": arguments["id"], "method": "sampling/createMessage", "params": {}})
        answer = read_message()
        result(rid, {"content": [answer]})
    elif name == "environment":
        result(rid, {"content": [{"argv": sys.argv[1:], "cwd": os.getcwd(),
                                  "env": {n: os.environ.get(n) for n in arguments["names"]}}]})
    elif name == "exit":
        sys.exit(4)
    elif name == "close-stdin":
        os.close(0)
        result(rid, text("closed"))
        time.sleep(60)
    elif name == "stop-reading":
        result(rid, text("no longer reading"))
        time.sleep(60)
    else:
        send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32602, "message": "Unknown tool: %s" % name}})


def table_pid():
    return int(os.readlink("/proc/self"))


def table_pid_of_child():
    me = table_pid()
    with open("/proc/%d/task/%d/children" % (me, me)) as f:
        return int(f.read().split()[-1])


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--record")
    parser.add_argument("--init", default="ok")
    parser.add_argument("--init-after")
    parser.add_argument("--tools-list", default="ok")
    parser.add_argument("--server-info", default='{"name":"fake","version":"1.0"}')
    parser.add_argument("--tools")
    parser.add_argument("--stderr", default="none")
    parser.add_argument("--child")
    args, _ = parser.parse_known_args()
    record(b"pid %d\n" % table_pid())
    if args.child:
        subprocess.Popen(["sleep", "3600"], stdin=subprocess.DEVNULL)
        with open(args.child, "w") as f:
            f.write(str(table_pid_of_child()))

    if args.stderr == "big":
        for _ in range(3):
            sys.stderr.buffer.write(b"e" * (1024 * 1024) + b"\n")
        sys.stderr.buffer.write(b"after big\n")
    elif args.stderr == "flood":
        sys.stderr.buffer.write((b"e" * 1024 + b"\n") * 2048 + b"after flood\n")
    elif args.stderr == "binary":
        sys.stderr.buffer.write(b"bad \xff\xfe bytes\nafter binary\n")
    sys.stderr.flush()

    tools = json.loads(args.tools) if args.tools else DEFAULT_TOOLS
    while True:
        message = read_message()
        if not isinstance(message, dict) or "method" not in message:
            continue
        method = message["method"]
        if "id" not in message:
            continue
        if method == "initialize":
            initialize(message)
        elif method == "tools/list":
            if args.tools_list == "silent":
                say("silent on tools/list")
            elif args.tools_list == "error":
                send({"jsonrpc": "2.0", "id": message["id"], "error": {"code": -32601, "message": "Method not found"}})
            else:
                result(message["id"], {"tools": tools})
        elif method == "tools/call":
            call(message)


if __name__ == "__main__":
    main()
