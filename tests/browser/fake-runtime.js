// Stand-in for src/ui/runtime.js in the browser tests: the same window.tarnu, driven by the test.
// An init script may set window.__fakeConfig = { results: {Method: value}, errors: {Method: text} }
// before the page loads; afterwards the test uses window.fake.
(() => {
  const config = window.__fakeConfig ?? {};
  const results = new Map(Object.entries(config.results ?? {}));
  const errors = new Map(Object.entries(config.errors ?? {}));
  const handlers = new Map();
  const calls = [];

  window.fake = {
    calls,
    callsOf: (method) => calls.filter((c) => c.method === method).map((c) => c.args),
    setResult(method, value) {
      errors.delete(method);
      results.set(method, value);
    },
    setError: (method, message) => errors.set(method, message),
    emit(name, payload) {
      for (const handler of [...(handlers.get(name) ?? [])]) handler(structuredClone(payload));
    },
  };

  window.tarnu = {
    call(method, ...args) {
      calls.push({ method, args });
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
