// The page's bridge to the native side, injected before the page's own scripts. Commands go out as
// JSON text through the "vorna" script message handler and come back as JSON text
// {"ok":true,"value":...} or {"ok":false,"error":"..."}; the promise rejects with the plain error text.
// Events arrive as data: the shell calls window.__vorna_deliver_all(batchJsonText) with the events that
// gathered since the page took the last batch, [[name, payload], ...] in order (window.__vorna_deliver(name,
// payloadJsonText) delivers a single one).
#include "gtk_shell.hpp"

namespace vorna {

const char* const PAGE_BRIDGE_SCRIPT = R"JS((function () {
  "use strict";
  if (window.__VORNA__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.vorna;
  var post = channel ? channel.postMessage.bind(channel) : null;
  var parse = JSON.parse, stringify = JSON.stringify;
  var listeners = new Map();
  var nextId = 1;

  function invoke(cmd, args) {
    if (!post) return Promise.reject("the launcher is not reachable");
    var message;
    try {
      message = stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return Promise.resolve(post(message)).then(function (text) {
      var answer = parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }

  function listen(event, handler) {
    var name = String(event);
    var id = nextId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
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

  function deliver(name, payloadText) {
    var payload;
    try {
      payload = parse(payloadText);
    } catch (e) {
      return;
    }
    dispatch(String(name), payload);
  }

  function deliverAll(batchText) {
    var batch;
    try {
      batch = parse(batchText);
    } catch (e) {
      return;
    }
    if (!Array.isArray(batch)) return;
    batch.forEach(function (e) {
      if (Array.isArray(e)) dispatch(String(e[0]), e[1]);
    });
  }

  function dispatch(name, payload) {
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

  Object.defineProperty(window, "__vorna_deliver", { value: deliver });
  Object.defineProperty(window, "__vorna_deliver_all", { value: deliverAll });
  Object.defineProperty(window, "__VORNA__", {
    enumerable: true,
    value: Object.freeze({
      core: Object.freeze({ invoke: invoke }),
      event: Object.freeze({ listen: listen, unlisten: unlisten }),
    }),
  });
})();
)JS";

} // namespace vorna
