// The page's side of the desktop bridge: commands to native code, and the
// events native code sends back.

const handler = () => window.webkit?.messageHandlers?.quorvane;

export const available = () => Boolean(handler());

// One bridge message; resolves with the method's result, rejects with its failure text.
export function call(method, payload = {}) {
  const h = handler();
  if (!h) return Promise.reject(new Error('无法连接桌面服务'));
  return h.postMessage({ method, payload });
}

// A page command of the headset table; every argument travels as text.
export const headset = (method, ...args) => call('headset.call', { method, args: args.map(String) });

// A room command; its arguments sit beside "method" in the payload.
export const room = (method, args = {}) => call('room.call', { ...args, method });

// The web centre that this run is bound to.
export const center = () => String(window.__quorvaneDesktopCenter ?? '');

const listeners = new Map();
// These events carry plain text; every other event carries JSON text.
const plainEvents = new Set(['web.navigation', 'web.close', 'web.error']);

export function on(type, listener) {
  if (!listeners.has(type)) listeners.set(type, []);
  listeners.get(type).push(listener);
}

let faultHandler = (error) => console.error(error);
export const onFault = (handler) => { faultHandler = handler; };

window.__quorvaneDesktopEvent = ({ type, data }) => {
  const targets = listeners.get(type);
  if (!targets) return;
  let payload = data;
  if (!plainEvents.has(type)) {
    try {
      payload = JSON.parse(data);
    } catch {
      return;  // not what the host sends; nothing to show
    }
  }
  for (const listener of targets) {
    try {
      listener(payload);
    } catch (error) {
      faultHandler(error);
    }
  }
};
