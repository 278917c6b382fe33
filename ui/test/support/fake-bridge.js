// A stand-in for the shell's injected script API, window.__BRELNA__, with the
// same shape: invoke(name, args) -> Promise of the reply (rejected with one
// message string), listen(name, handler) -> Promise of an unlisten function,
// handlers called with {event, payload}. It records every call and is steered
// through window.__fakeBridge. Kept free of outside references: the page tests
// inject its source text as it stands.
//
// A scripted reply is {ok: value}, {error: "text"}, either with delayMs, or
// {hold: true} to keep the call open until release(name, reply). A list of
// replies is used in order, its last entry for every later call. settled lists
// the names of the calls answered so far, in the order they were answered.
export function installFakeBridge(script) {
  let replies = new Map();
  let listenErrors = new Map();
  const calls = [];
  const settled = [];
  const listeners = new Map();
  const held = [];

  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  function reset(next) {
    replies = new Map(Object.entries((next && next.replies) || {}));
    listenErrors = new Map(Object.entries((next && next.listenErrors) || {}));
    calls.length = 0;
    settled.length = 0;
    listeners.clear();
    held.length = 0;
  }

  function take(name) {
    const reply = replies.get(name);
    if (Array.isArray(reply)) return reply.length > 1 ? reply.shift() : reply[0];
    return reply;
  }

  function settle(name, reply, resolve, reject) {
    settled.push(name);
    if (reply && Object.prototype.hasOwnProperty.call(reply, "error")) reject(reply.error);
    else resolve(copy(reply ? reply.ok : null));
  }

  const bridge = Object.freeze({
    invoke(name, args) {
      calls.push({ name, args: copy(args) });
      const reply = take(name);
      return new Promise((resolve, reject) => {
        if (!reply) {
          settled.push(name);
          reject("fake bridge: no reply scripted for " + name);
        } else if (reply.hold) {
          held.push({ name, resolve, reject });
        } else if (reply.delayMs) {
          setTimeout(() => settle(name, reply, resolve, reject), reply.delayMs);
        } else {
          Promise.resolve().then(() => settle(name, reply, resolve, reject));
        }
      });
    },
    listen(name, handler) {
      calls.push({ name: "listen", args: { event: name } });
      if (listenErrors.has(name)) return Promise.reject(listenErrors.get(name));
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return Promise.resolve(() => listeners.get(name) && listeners.get(name).delete(handler));
    },
  });

  const control = {
    calls,
    settled,
    reset,
    setReply(name, reply) {
      replies.set(name, reply);
    },
    emit(name, payload) {
      for (const handler of [...(listeners.get(name) || [])]) handler({ event: name, payload: copy(payload) });
    },
    release(name, reply) {
      const index = held.findIndex((entry) => entry.name === name);
      if (index === -1) throw new Error("fake bridge: no held call of " + name);
      const [entry] = held.splice(index, 1);
      settle(name, reply, entry.resolve, entry.reject);
    },
    heldCount(name) {
      return held.filter((entry) => entry.name === name).length;
    },
    listenerCount(name) {
      return listeners.has(name) ? listeners.get(name).size : 0;
    },
  };

  reset(script);
  Object.defineProperty(window, "__BRELNA__", { value: bridge, writable: false, configurable: false });
  window.__fakeBridge = control;
  return control;
}
