// The fake of the shell's global object: answers commands from fixtures, logs every call, emits events.
// It runs in the page before app.js (an init script), so it is not subject to the page's policy.
export function fakeBridge(fx) {
  const calls = [];
  const handlers = {};
  const state = { status: fx.status, answers: fx.answers || {} };
  const copy = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
  const SETTING_KEYS = ['lang', 'usage_stats', 'lan_share', 'mute_mention', 'close_quits', 'cache_mb', 'extra_mirror'];
  function fallback(cmd, args) {
    if (cmd === 'get_status' || cmd === 'refresh' || cmd === 'pick_game_dir') return copy(state.status);
    if (cmd === 'set_setting' && state.status) {
      if (SETTING_KEYS.includes(args.key)) state.status[args.key] = args.value;
      if (args.key === 'dismiss') state.status.dismissed.push(args.value);
    }
    return null;
  }
  window.__fake = {
    calls,
    state,
    emit(name, payload) {
      for (const h of handlers[name] || []) h({ event: name, id: 0, payload: copy(payload) });
    },
    count(cmd) { return calls.filter((c) => c.cmd === cmd).length; },
  };
  // With fx.inOrder every answer arrives in a task of its own, in the order of the calls, as the shell's do
  // (a message channel: the tests' fake clock leaves it alone). With fx.together the answers to the calls made
  // while the page's scripts run arrive in one task once they have run, in order, as the web view hands over those
  // that came while the page was busy. Otherwise answers are there at once.
  const waiting = [];
  const channel = new MessageChannel();
  let held = !!fx.together;
  if (held) document.addEventListener('DOMContentLoaded', () => { held = false; channel.port2.postMessage(null); });
  channel.port1.onmessage = () => {
    if (!fx.together) return waiting.shift()();
    if (!held) while (waiting.length) waiting.shift()();
  };
  const arrive = (answer) => {
    if (!fx.inOrder && !fx.together) return answer;
    return new Promise((ok, no) => {
      waiting.push(() => answer.then(ok, no));
      channel.port2.postMessage(null);
    });
  };
  function answer(cmd, args) {
    // A community call may be answered per call name: answers['c_api say'] before answers.c_api.
    const per = cmd === 'c_api' && args && typeof args.path === 'string' ? 'c_api ' + args.path.split('?')[0] : null;
    let a = per && per in state.answers ? state.answers[per] : state.answers[cmd];
    if (Array.isArray(a)) a = a.length ? a.shift() : undefined;
    if (a && a.hang) return new Promise(() => {});
    if (a && 'reject' in a) return Promise.reject(a.reject);
    if (a && a.status) { state.status = copy(a.status); return Promise.resolve(copy(a.status)); }
    if (a && 'value' in a) return Promise.resolve(copy(a.value));
    return Promise.resolve(fallback(cmd, args || {}));
  }
  window.__VORNA__ = {
    core: {
      invoke(cmd, args) {
        calls.push({ cmd, args: copy(args) });
        return arrive(answer(cmd, args));
      },
    },
    event: {
      listen(name, h) {
        (handlers[name] = handlers[name] || []).push(h);
        return Promise.resolve(() => {});
      },
    },
  };
}
