/*
 * The page's bridge to the native window (GTK + WebKitGTK). index.html loads this file before its
 * own script; the browser tests load tests/browser/fake-runtime.js in its place.
 *
 * Contract:
 *   tarnu.call(method, ...args) -> Promise
 *       Calls the controller's bound operation `method` (Connect, End, Answer, SendChat, GetSnapshot,
 *       CopyCode, SetCompact, Minimise, Quit, Permissions, OpenPrivacy, Relaunch, AdminStatus,
 *       RelaunchAdmin, ServiceStatus, InstallService, UninstallService). Resolves with the
 *       operation's result (any JSON value; null when it has none); rejects with an Error whose
 *       message is the operation's error text.
 *   tarnu.on(eventName, handler) -> unsubscribe function
 *       handler(payload) runs for every event of that name with the event's one JSON payload.
 *
 * Transport:
 *   page -> native   window.webkit.messageHandlers.tarnu.postMessage(
 *                        JSON.stringify({id, method, args}))   id: a number unique in this page
 *   native -> page   window.__tarnu.resolve(id, value)
 *                    window.__tarnu.reject(id, "error text")
 *                    window.__tarnu.emit(name, payload)
 *
 * Window dragging: an element whose computed CSS property --tarnu-drag is "drag" is a drag region
 * (the property inherits, so a region's children drag too; buttons inside set "no-drag"). A primary
 * mouse press on a drag region calls the method "__drag" (no arguments), and native starts moving
 * the window.
 */
(() => {
  const pending = new Map();
  const handlers = new Map();
  let lastId = 0;

  function post(message) {
    const bridge = window.webkit?.messageHandlers?.tarnu;
    if (!bridge) throw new Error('tarnu: native bridge missing');
    bridge.postMessage(JSON.stringify(message));
  }

  function call(method, ...args) {
    return new Promise((resolve, reject) => {
      const id = ++lastId;
      pending.set(id, { resolve, reject });
      try {
        post({ id, method, args });
      } catch (err) {
        pending.delete(id);
        reject(err);
      }
    });
  }

  function on(name, handler) {
    if (!handlers.has(name)) handlers.set(name, new Set());
    handlers.get(name).add(handler);
    return () => handlers.get(name).delete(handler);
  }

  function settle(id, outcome) {
    const entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    outcome(entry);
  }

  window.__tarnu = {
    resolve: (id, value) => settle(id, (p) => p.resolve(value === undefined ? null : value)),
    reject: (id, message) => settle(id, (p) => p.reject(new Error(String(message)))),
    emit(name, payload) {
      // A copy, so a handler that unsubscribes while running does not disturb the others.
      for (const handler of [...(handlers.get(name) ?? [])]) {
        try {
          handler(payload);
        } catch (err) {
          console.error(err);
        }
      }
    },
  };

  window.tarnu = { call, on };

  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    const region = getComputedStyle(event.target).getPropertyValue('--tarnu-drag').trim();
    if (region !== 'drag') return;
    event.preventDefault();
    call('__drag').catch(() => {});
  });
})();
