// The page's global object for a page served by `vorna-harness --serve`: the same window.__VORNA__
// as in the launcher's window, over POST /invoke and the server-sent events of GET /events.
(function () {
  "use strict";
  if (window.__VORNA__) return;
  var base = typeof window.__VORNA_BASE__ === "string" ? window.__VORNA_BASE__ : "";
  var listeners = new Map();
  var source = new EventSource(base + "/events");
  var nextId = 1;

  function invoke(cmd, args) {
    var body;
    try {
      body = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return fetch(base + "/invoke", { method: "POST", headers: { "Content-Type": "application/json" }, body: body })
      .then(function (r) { return r.json(); }, function (e) { throw String(e); })
      .then(function (answer) {
        if (answer.ok) return answer.value;
        throw answer.error;
      });
  }

  function listen(event, handler) {
    var name = String(event);
    var id = nextId++;
    if (!listeners.has(name)) {
      listeners.set(name, new Map());
      source.addEventListener(name, function (message) { deliver(name, message.data); });
    }
    listeners.get(name).set(id, handler);
    return Promise.resolve(function () {
      var m = listeners.get(name);
      if (m) m.delete(id);
    });
  }

  function unlisten(event, id) {
    var m = listeners.get(String(event));
    if (m) m.delete(id);
  }

  function deliver(name, data) {
    var payload;
    try {
      payload = JSON.parse(data);
    } catch (e) {
      return;
    }
    var m = listeners.get(name);
    if (!m) return;
    Array.from(m).forEach(function (entry) {
      try {
        entry[1]({ event: name, id: entry[0], payload: payload });
      } catch (e) {
        console.error(e);
      }
    });
  }

  Object.defineProperty(window, "__VORNA__", {
    enumerable: true,
    value: Object.freeze({
      core: Object.freeze({ invoke: invoke }),
      event: Object.freeze({ listen: listen, unlisten: unlisten }),
    }),
  });
})();
