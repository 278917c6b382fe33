"""Brelna Didazur add-on for Blender.

Runs a small socket server inside Blender that Brelna Didazur's Blender MCP
adapter talks to: one JSON request and one JSON reply per connection. Every
request must carry the token that Brelna Didazur keeps in its configuration
folder, because an action may run any Python it is given. Blender's data is
touched only on Blender's main thread, through a timer.
"""

import contextlib
import hmac
import io
import json
import linecache
import os
import socket
import threading
import time
import traceback

import bpy

bl_info = {
    "name": "Brelna Didazur",
    "author": "Brelna",
    "version": (1, 0, 0),
    "blender": (3, 0, 0),
    "location": "View3D > Sidebar > Brelna",
    "description": "Bridge Blender to the Brelna Rivedar Ererera MCP adapter.",
    "category": "Development",
}


def _read_port():
    text = os.environ.get("BLENDER_PORT", "9876")
    try:
        port = int(text)
        if 0 < port < 65536:
            return port
    except ValueError:
        pass
    print("[Brelna] BLENDER_PORT is not a port number: %r; using 9876" % text)
    return 9876


# Only this machine may connect; the token decides which of its processes may.
DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = _read_port()

CHUNK_SIZE = 65536
JOB_TIMEOUT = 60.0
# A request is read before any token check: what a peer may cost is bounded.
MAX_REQUEST_BYTES = 1024 * 1024
REQUEST_TIME_LIMIT = 10.0
TIMER_INTERVAL = 0.05
HTTP_METHODS = (b"GET ", b"POST ", b"PUT ", b"DELETE ", b"HEAD ", b"OPTIONS ", b"PATCH ", b"CONNECT ", b"TRACE ")


def _token_path():
    # Brelna Didazur's configuration folder, by the program's own rule.
    appdata = os.environ.get("APPDATA")
    if appdata is not None:
        folder = os.path.join(appdata, "Brelna", "Didazur")
    else:
        home = os.environ.get("HOME")
        folder = os.path.join(home, ".brelna", "connect") if home is not None else "."
    return os.path.join(folder, "blender-token")


def _token_refusal(request):
    """Why a request may not run, or None when it carries the install's token."""
    path = _token_path()
    try:
        with open(path, encoding="utf-8") as token_file:
            expected = token_file.read().strip()
    except (OSError, ValueError):
        expected = ""
    if not expected:
        return "Request refused: no Brelna Didazur token at %s" % path
    given = request.get("token") if isinstance(request, dict) else None
    if not isinstance(given, str) or not hmac.compare_digest(given.encode("utf-8"), expected.encode("utf-8")):
        return "Request refused: missing or wrong token"
    return None


# ------------------------------------------------------------------ actions


def _vector(value):
    return [float(v) for v in value]


def _find_object(arguments):
    name = arguments.get("name")
    if not name:
        return None, {"ok": False, "error": "Missing 'name'"}
    obj = bpy.data.objects.get(name)
    if obj is None:
        return None, {"ok": False, "error": "Object '%s' not found" % name}
    return obj, None


def _run_python(arguments):
    code = arguments.get("code")
    if not code:
        return {"ok": False, "error": "Missing 'code'"}
    stdout, stderr = io.StringIO(), io.StringIO()
    namespace = {"bpy": bpy, "__name__": "__brelna__"}
    # The traceback then shows the failing lines of the code that was sent.
    linecache.cache["<brelna>"] = (len(code), None, code.splitlines(True), "<brelna>")
    try:
        with contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(stderr):
            exec(compile(code, "<brelna>", "exec"), namespace)
    except Exception as exc:
        return {
            "ok": False,
            "error": "%s: %s" % (type(exc).__name__, exc),
            "traceback": traceback.format_exc(),
            "stdout": stdout.getvalue(),
            "stderr": stderr.getvalue(),
        }
    output = stdout.getvalue() + stderr.getvalue()
    return {
        "ok": True,
        "stdout": stdout.getvalue(),
        "stderr": stderr.getvalue(),
        "text": output if output else "(no output)",
    }


def _list_objects(arguments):
    view_layer = bpy.context.view_layer
    objects = []
    for obj in bpy.context.scene.objects:
        objects.append(
            {
                "name": obj.name,
                "type": obj.type,
                "location": list(obj.location),
                "rotation": list(obj.rotation_euler),
                "scale": list(obj.scale),
                "visible": obj.visible_get(view_layer=view_layer),
                "hide_render": obj.hide_render,
            }
        )
    return {"ok": True, "objects": objects}


PRIMITIVES = {
    "cube": "primitive_cube_add",
    "sphere": "primitive_uv_sphere_add",
    "plane": "primitive_plane_add",
    "cylinder": "primitive_cylinder_add",
    "cone": "primitive_cone_add",
    "torus": "primitive_torus_add",
}


def _add_primitive(arguments):
    kind = str(arguments.get("kind") or "").lower()
    operator = PRIMITIVES.get(kind)
    if operator is None:
        return {"ok": False, "error": "Unknown primitive kind '%s'. Allowed: %s" % (kind, sorted(PRIMITIVES))}
    location = arguments.get("location") or (0.0, 0.0, 0.0)
    getattr(bpy.ops.mesh, operator)(location=_vector(location))
    obj = bpy.context.view_layer.objects.active
    if arguments.get("name"):
        obj.name = arguments["name"]
    if arguments.get("scale") is not None:
        obj.scale = _vector(arguments["scale"])
    return {"ok": True, "name": obj.name, "type": obj.type}


def _delete_object(arguments):
    obj, failure = _find_object(arguments)
    if failure:
        return failure
    bpy.data.objects.remove(obj, do_unlink=True)
    return {"ok": True}


def _set_transform(arguments):
    obj, failure = _find_object(arguments)
    if failure:
        return failure
    if arguments.get("location") is not None:
        obj.location = _vector(arguments["location"])
    if arguments.get("rotation") is not None:
        obj.rotation_euler = _vector(arguments["rotation"])
    if arguments.get("scale") is not None:
        obj.scale = _vector(arguments["scale"])
    return {"ok": True, "name": obj.name}


def _render(arguments):
    filepath = arguments.get("filepath")
    if not filepath:
        return {"ok": False, "error": "Missing 'filepath'"}
    scene = bpy.context.scene
    resolution = arguments.get("resolution")
    if resolution is not None:
        scene.render.resolution_x = int(resolution[0])
        scene.render.resolution_y = int(resolution[1])
    if arguments.get("samples") is not None and hasattr(scene, "cycles"):
        try:
            scene.cycles.samples = int(arguments["samples"])
        except Exception:
            pass
    scene.render.filepath = filepath
    bpy.ops.render.render(write_still=True)
    return {"ok": True, "filepath": filepath}


def _save_scene(arguments):
    filepath = arguments.get("filepath")
    if not filepath:
        return {"ok": False, "error": "Missing 'filepath'"}
    bpy.ops.wm.save_as_mainfile(filepath=filepath)
    return {"ok": True, "filepath": filepath}


def _open_scene(arguments):
    filepath = arguments.get("filepath")
    if not filepath:
        return {"ok": False, "error": "Missing 'filepath'"}
    if not os.path.exists(filepath):
        return {"ok": False, "error": "Scene file not found: %s" % filepath}
    bpy.ops.wm.open_mainfile(filepath=filepath)
    return {"ok": True, "filepath": filepath}


ACTIONS = {
    "run_python": _run_python,
    "list_objects": _list_objects,
    "add_primitive": _add_primitive,
    "delete_object": _delete_object,
    "set_transform": _set_transform,
    "render": _render,
    "save_scene": _save_scene,
    "open_scene": _open_scene,
}


def _perform(request):
    action = request.get("action")
    handler = ACTIONS.get(action) if isinstance(action, str) else None
    if handler is None:
        return {"ok": False, "error": "Unknown action: %s" % (action,)}
    arguments = request.get("arguments")
    if arguments is None:
        arguments = {}
    try:
        return handler(arguments)
    except Exception as exc:
        return {"ok": False, "error": "%s: %s" % (type(exc).__name__, exc), "traceback": traceback.format_exc()}


# ------------------------------------------------------------------ main-thread jobs

_jobs = []
_jobs_lock = threading.Lock()


class _Job:
    def __init__(self, request):
        self.request = request
        self.result = None
        self.done = threading.Event()


def _run_jobs():
    with _jobs_lock:
        jobs = list(_jobs)
        del _jobs[:]
    for job in jobs:
        job.result = _perform(job.request)
        job.done.set()
    return TIMER_INTERVAL


def _run_on_main_thread(request):
    job = _Job(request)
    with _jobs_lock:
        _jobs.append(job)
    if not job.done.wait(JOB_TIMEOUT):
        return {"ok": False, "error": "Blender main-thread timeout while executing action"}
    if job.result is None:
        return {"ok": False, "error": "No result produced"}
    return job.result


# ------------------------------------------------------------------ socket server


class _RequestRefused(Exception):
    pass


def _read_frame(conn):
    deadline = time.monotonic() + REQUEST_TIME_LIMIT
    received = bytearray()
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise _RequestRefused("Request refused: not complete within %d s" % REQUEST_TIME_LIMIT)
        conn.settimeout(remaining)
        try:
            chunk = conn.recv(CHUNK_SIZE)
        except socket.timeout:
            continue
        if not chunk:
            break
        received += chunk
        if len(received) > MAX_REQUEST_BYTES:
            raise _RequestRefused("Request refused: larger than %d MiB" % (MAX_REQUEST_BYTES // (1024 * 1024)))
        if chunk.endswith(b"\n"):
            break
    return bytes(received)


def _reply_to(raw):
    if raw.lstrip().startswith(HTTP_METHODS):
        return {"ok": False, "error": "Request refused: this port does not speak HTTP"}
    text = raw.decode("utf-8", "replace").strip()
    try:
        request = json.loads(text)
    except (ValueError, RecursionError) as exc:
        return {"ok": False, "error": "Invalid JSON: %s" % exc}
    refusal = _token_refusal(request)
    if refusal:
        return {"ok": False, "error": refusal}
    return _run_on_main_thread(request)


def _serve_connection(conn):
    try:
        try:
            raw = _read_frame(conn)
        except _RequestRefused as refusal:
            reply = {"ok": False, "error": str(refusal)}
        else:
            if not raw.strip():
                return
            reply = _reply_to(raw)
        conn.settimeout(JOB_TIMEOUT)
        conn.sendall((json.dumps(reply) + "\n").encode("utf-8"))
    except Exception:
        pass  # the peer has gone; nothing to tell it
    finally:
        conn.close()


class _Server:
    def __init__(self, host, port):
        self.host = host
        self.port = port
        self.running = False
        self.sock = None
        self.thread = None

    def start(self):
        if self.thread is not None and self.thread.is_alive():
            return
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind((self.host, self.port))
            sock.listen(8)
            sock.settimeout(0.5)
        except Exception:
            sock.close()
            raise
        self.sock = sock
        self.running = True
        self.thread = threading.Thread(target=self._accept_loop, name="BrelnaConnectServer", daemon=True)
        self.thread.start()
        if not bpy.app.timers.is_registered(_run_jobs):
            bpy.app.timers.register(_run_jobs, first_interval=TIMER_INTERVAL, persistent=True)

    def _accept_loop(self):
        while self.running:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            threading.Thread(target=_serve_connection, args=(conn,), daemon=True).start()

    def stop(self):
        self.running = False
        if self.sock is not None:
            try:
                self.sock.close()
            except OSError:
                pass
        self.sock = None
        if bpy.app.timers.is_registered(_run_jobs):
            bpy.app.timers.unregister(_run_jobs)


_server = None


def start_server():
    global _server
    if _server is None:
        _server = _Server(DEFAULT_HOST, DEFAULT_PORT)
    try:
        _server.start()
    except Exception:
        _server = None
        raise


def stop_server():
    global _server
    if _server is not None:
        _server.stop()
    _server = None


def server_running():
    return _server is not None and _server.running


# ------------------------------------------------------------------ user interface


class BRELNA_PT_panel(bpy.types.Panel):
    bl_label = "Brelna Didazur"
    bl_idname = "BRELNA_PT_panel"
    bl_space_type = "VIEW_3D"
    bl_region_type = "UI"
    bl_category = "Brelna"

    def draw(self, context):
        layout = self.layout
        layout.label(text="Status: " + ("running" if server_running() else "stopped"))
        layout.label(text="%s:%s" % (DEFAULT_HOST, DEFAULT_PORT))
        row = layout.row()
        row.operator("brelna.start_server", text="Start")
        row.operator("brelna.stop_server", text="Stop")


class BRELNA_OT_start(bpy.types.Operator):
    bl_idname = "brelna.start_server"
    bl_label = "Start Brelna Server"

    def execute(self, context):
        try:
            start_server()
        except Exception as exc:
            self.report({"ERROR"}, "Failed to start: %s" % exc)
            return {"CANCELLED"}
        self.report({"INFO"}, "Brelna Didazur listening on %s:%s" % (DEFAULT_HOST, DEFAULT_PORT))
        return {"FINISHED"}


class BRELNA_OT_stop(bpy.types.Operator):
    bl_idname = "brelna.stop_server"
    bl_label = "Stop Brelna Server"

    def execute(self, context):
        stop_server()
        self.report({"INFO"}, "Brelna Didazur stopped")
        return {"FINISHED"}


_classes = (BRELNA_PT_panel, BRELNA_OT_start, BRELNA_OT_stop)


def register():
    for cls in _classes:
        bpy.utils.register_class(cls)
    try:
        start_server()
    except Exception as exc:
        print("[Brelna] Could not auto-start server: %s" % exc)


def unregister():
    try:
        stop_server()
    except Exception:
        pass
    for cls in reversed(_classes):
        try:
            bpy.utils.unregister_class(cls)
        except Exception:
            pass
