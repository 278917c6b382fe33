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

// Files dropped on the window: the native side sends their absolute paths
// when the drag enters; the drop's File objects then carry them as `path`.
let droppedPaths = [];
const filePaths = new WeakMap();

function dropped(paths) {
  droppedPaths = Array.from(paths, String);
}

function baseName(path) {
  const parts = path.split('/').filter((p) => p !== '');
  return parts.length ? parts[parts.length - 1] : path;
}

window.addEventListener('drop', (e) => {
  const files = e.dataTransfer ? Array.from(e.dataTransfer.files) : [];
  const unused = droppedPaths.slice();
  files.forEach((file, i) => {
    let path = unused[i] !== undefined && baseName(unused[i]) === file.name ? unused[i] : undefined;
    if (path === undefined) path = unused.find((p) => baseName(p) === file.name);
    if (path !== undefined) filePaths.set(file, path);
  });
}, true);

defineProperty(File.prototype, 'path', {
  configurable: false,
  enumerable: false,
  get() {
    if (filePaths.has(this)) return filePaths.get(this);
    const name = this.name;
    return droppedPaths.find((p) => baseName(p) === name);
  },
});

defineProperty(window, '__BRELNA_IPC__', {
  value: freeze({ deliver, dropped }),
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
