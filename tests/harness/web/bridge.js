// The page's global object for a page served by `vorna-harness --serve`: the same window.__VORNA__
// as in the launcher's window, over POST /invoke and the server-sent events of GET /events. The stream is this
// page's own (named on the request): the answers come through it too, in order with the events, as in the
// window, so that an answer never overtakes an event sent before it.
(function () {
  "use strict";
  if (window.__VORNA__) return;
  var base = typeof window.__VORNA_BASE__ === "string" ? window.__VORNA_BASE__ : "";
  var listeners = new Map();
  var reader = Date.now().toString(36) + "-" + Math.random().toString(36).slice(2, 10);
  var source = new EventSource(base + "/events?reader=" + reader);
  // The calls wait until the stream is open: the harness then knows where their answers go.
  var opened = new Promise(function (resolve) { source.addEventListener("open", resolve, { once: true }); });
  var calls = new Map();
  var nextId = 1;
  var nextCall = 1;

  function settle(answer) {
    var call = answer && calls.get(answer.id);
    if (!call) return;
    calls.delete(answer.id);
    if (answer.ok) call.resolve(answer.value);
    else call.reject(answer.error);
  }
  source.addEventListener("vorna:answer", function (message) {
    try {
      settle(JSON.parse(message.data));
    } catch (e) {
      /* not an answer */
    }
  });

  function invoke(cmd, args) {
    var id = String(nextCall++);
    var body;
    try {
      body = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args, reader: reader, id: id });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return new Promise(function (resolve, reject) {
      calls.set(id, { resolve: resolve, reject: reject });
      opened
        .then(function () {
          return fetch(base + "/invoke", { method: "POST", headers: { "Content-Type": "application/json" }, body: body });
        })
        .then(function (r) { return r.json(); })
        .then(function (answer) {
          // Not in the stream (it was not connected): the answer of the request itself.
          if (answer.delivered !== true) settle({ id: id, ok: answer.ok, value: answer.value, error: answer.error });
        })
        .catch(function (e) {
          calls.delete(id);
          reject(String(e));
        });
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
