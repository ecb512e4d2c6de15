// Stand-in for src/ui/runtime.js in the browser tests: the same window.tarnu, driven by the test.
// An init script may set window.__fakeConfig = { results: {Method: value}, errors: {Method: text} }
// before the page loads; afterwards the test uses window.fake.
(() => {
  const config = window.__fakeConfig ?? {};
  const results = new Map(Object.entries(config.results ?? {}));
  const errors = new Map(Object.entries(config.errors ?? {}));
  const handlers = new Map();
  const calls = [];
  const held = new Map(); // method -> settle functions of the calls kept waiting

  window.fake = {
    calls,
    callsOf: (method) => calls.filter((c) => c.method === method).map((c) => c.args),
    setResult(method, value) {
      errors.delete(method);
      results.set(method, value);
    },
    setError: (method, message) => errors.set(method, message),
    // Keeps the method's calls waiting until release(method, errorText?) settles them.
    hold: (method) => held.set(method, []),
    release(method, errorText) {
      const waiting = held.get(method) ?? [];
      held.delete(method);
      for (const settle of waiting) settle(errorText);
    },
    emit(name, payload) {
      for (const handler of [...(handlers.get(name) ?? [])]) handler(structuredClone(payload));
    },
  };

  window.tarnu = {
    call(method, ...args) {
      calls.push({ method, args });
      if (held.has(method)) {
        return new Promise((resolve, reject) => held.get(method).push((errorText) =>
          errorText === undefined ? resolve(structuredClone(results.get(method) ?? null))
                                  : reject(new Error(errorText))));
      }
      if (errors.has(method)) return Promise.reject(new Error(errors.get(method)));
      return Promise.resolve(structuredClone(results.get(method) ?? null));
    },
    on(name, handler) {
      if (!handlers.has(name)) handlers.set(name, new Set());
      handlers.get(name).add(handler);
      return () => handlers.get(name).delete(handler);
    },
  };
})();
