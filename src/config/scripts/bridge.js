// The shell's own part of window.__BRELNA__. Runs at document start in the
// top frame of the app's own origin, inside a wrapper that declares IPC_KEY
// (this run's proof of origin) and IPC_HANDLER (the native message handler)
// and calls publish() after the plug-in scripts.
const { parse, stringify } = JSON;
const { freeze, defineProperty } = Object;
const ArrayBufferType = ArrayBuffer;
const isView = ArrayBuffer.isView;
const PromiseType = Promise;
const fromCharCode = String.fromCharCode;
const encodeBase64 = btoa;
const channel = window.webkit.messageHandlers[IPC_HANDLER];
const post = channel.postMessage.bind(channel);

function base64(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return encodeBase64(text);
}

function encodeArgs(args) {
  if (args instanceof ArrayBufferType) return 'b' + base64(new Uint8Array(args));
  if (isView(args)) return 'b' + base64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
  const text = stringify(args === undefined ? {} : args);
  return 'j' + (text === undefined ? 'null' : text);
}

function invoke(name, args) {
  return new PromiseType((resolve, reject) => {
    let body;
    try {
      body = encodeArgs(args);
    } catch (e) {
      reject(String(e && e.message ? e.message : e));
      return;
    }
    post(IPC_KEY + '\n' + String(name) + '\n' + body).then(
      (text) => {
        let reply;
        try {
          reply = parse(text);
        } catch (e) {
          reject('Invalid reply to ' + String(name));
          return;
        }
        if (reply.ok) resolve(reply.value);
        else reject(reply.error);
      },
      (e) => reject(String(e && e.message ? e.message : e)));
  });
}

const listeners = new Map();
let nextListenerId = 1;

function listen(event, handler) {
  const name = String(event);
  if (typeof handler !== 'function') return PromiseType.reject('listen needs a handler function');
  const id = nextListenerId++;
  listeners.set(id, { name, handler });
  return invoke('plugin:event|listen', { event: name, handler: id }).then(
    () => () => {
      if (!listeners.delete(id)) return PromiseType.resolve();
      return invoke('plugin:event|unlisten', { event: name, eventId: id });
    },
    (error) => {
      listeners.delete(id);
      throw error;
    });
}

function deliver(event, payloadText) {
  let payload = null;
  try {
    payload = parse(payloadText);
  } catch (e) {
    return;
  }
  for (const { name, handler } of Array.from(listeners.values())) {
    if (name !== event) continue;
    try {
      handler({ event, payload });
    } catch (e) {
      console.error(e);
    }
  }
}

// Files dragged onto the window from outside: the native side says so when
// the drag enters and sends the files' absolute paths with its data. The page
// sees "Files" among the drag's types and, on the drop, one file per path with
// that path as `path`.
let draggingFiles = false;
let draggedPaths = [];

function dragging(files) {
  draggingFiles = Boolean(files);
  draggedPaths = [];
}

function dropped(paths) {
  draggedPaths = Array.from(paths, String);
}

function baseName(path) {
  const parts = path.split('/').filter((p) => p !== '');
  return parts.length ? parts[parts.length - 1] : path;
}

function withDraggedFiles(e) {
  const transfer = e.dataTransfer;
  if (!transfer || !draggingFiles) return;
  const types = Array.from(transfer.types);
  if (!types.includes('Files')) {
    defineProperty(transfer, 'types', { value: freeze(types.concat('Files')), configurable: true });
  }
  if (e.type !== 'drop' || draggedPaths.length === 0) return;
  const own = Array.from(transfer.files);
  const files = own.length === draggedPaths.length ? own : draggedPaths.map((p) => new File([], baseName(p)));
  files.forEach((file, i) => defineProperty(file, 'path', { value: draggedPaths[i], enumerable: true }));
  const list = files.slice();
  list.item = (i) => list[i] || null;
  defineProperty(transfer, 'files', { value: freeze(list), configurable: true });
}

for (const type of ['dragenter', 'dragover', 'drop']) window.addEventListener(type, withDraggedFiles, true);
// The drag is over once dropped; one that leaves the window is ended by the
// native side.
window.addEventListener('drop', () => dragging(false));

defineProperty(window, '__BRELNA_IPC__', {
  value: freeze({ deliver, dragging, dropped }),
  writable: false,
  configurable: false,
  enumerable: false,
});

const plugins = {};

function publish() {
  defineProperty(window, '__BRELNA__', {
    value: freeze({ invoke, listen, ...plugins }),
    writable: false,
    configurable: false,
    enumerable: true,
  });
}
