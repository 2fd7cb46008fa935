// The page's bridge to the native side, injected before the page's own scripts. Commands go out as
// JSON text {"cmd", "args", "id"} through the "vorna" script message handler. Everything native comes back
// through one ordered channel: the shell calls window.__vorna_deliver_all(batchJsonText) with what gathered
// since the page took the last batch, in the order it was sent: events as [name, payload] and command answers
// as [null, {"id", "ok", "value" or "error"}] (the call's promise rejects with the plain error text). So an
// answer never overtakes an event sent before it. (window.__vorna_deliver(name, payloadJsonText) delivers a
// single event.)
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
  // Calls waiting for their answer, by id. The ids of this document differ from any earlier one's, so that an
  // answer meant for a document that was replaced finds no call here.
  var calls = new Map();
  var doc = Date.now().toString(36) + Math.random().toString(36).slice(2, 10);
  var nextCall = 1;

  function invoke(cmd, args) {
    if (!post) return Promise.reject("the launcher is not reachable");
    var id = doc + "." + nextCall++;
    var message;
    try {
      message = stringify({ cmd: String(cmd), args: args === undefined ? {} : args, id: id });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return new Promise(function (resolve, reject) {
      calls.set(id, { resolve: resolve, reject: reject });
      Promise.resolve(post(message)).catch(function (e) {
        calls.delete(id);
        reject(String(e));
      });
    });
  }

  function settle(answer) {
    var call = answer && calls.get(answer.id);
    if (!call) return;
    calls.delete(answer.id);
    if (answer.ok) call.resolve(answer.value);
    else call.reject(answer.error);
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
      if (!Array.isArray(e)) return;
      if (e[0] === null) settle(e[1]);
      else dispatch(String(e[0]), e[1]);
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
