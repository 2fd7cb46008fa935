// Answers of the network checks for the page tests, in the shape the native side gives them.
import { compStatus } from './fixtures.mjs';

// A Relic check without a problem unless `over` says otherwise.
export function relic(over = {}) {
  return {
    closed: 0, median_ms: 42, old_bridge: false, problem: false,
    relays: ['192.0.2.10:27008', '192.0.2.11:27004', '192.0.2.12:27002'], relays_ms: [40, 42, 45],
    stream_got: 16, stream_host: 'community-api.relic.test', stream_kb: 11, stream_ok: true, stream_s: 3.4, why: '',
    ...over,
  };
}

// The status's add-ons of the network beside zelgo: each id on (true, installed), off (false, not installed) or
// absent (null), so that no add-on is out of step.
export function netComps(on = {}) {
  const want = { zelgo_r2: true, zelgo_fwd: false, kimbraxo: true, ...on };
  const out = [compStatus('zelgo', 'Zelgo netcode', '1.2.0', '1.2.0')];
  for (const [id, state] of Object.entries(want)) {
    if (state === null) continue;
    out.push(compStatus(id, id, '1.0.0', state ? '1.0.0' : '', state));
  }
  return out;
}

const udp = (ms, got = 40, tail = 6) => ({ got: ms == null ? 0 : got, ms, n: 40, tail: ms == null ? 0 : tail, usable: ms != null && got >= 30 && tail >= 3 });

// A game network check: three built-in nodes (one usable, one with a cut burst, one silent), a listed node, an
// automatch server that answered and one whose stream port did not.
export function gnReport(over = {}) {
  return {
    list: 'ladder',
    lobby: {
      pick: 1,
      servers: [
        { bytes: null, connect_ms: 31, host: 'am1.vorna.test', ip: '198.51.100.7', port: 47443, state: 'noanswer', stream: true, stream_ms: 12 },
        { bytes: 65536, connect_ms: 35, host: '198.51.100.8', ip: '198.51.100.8', port: 47443, state: 'ok', stream: true, stream_ms: 1850 },
        { host: 'am3.vorna.test', port: 47443, state: 'dns' },
      ],
      stream_check: true,
    },
    nearest: '203.0.113.1',
    nodes: [
      { ip: '203.0.113.1', name: 'Poland', src: 'builtin', tcp: { connect_ms: 20, kb: 64, ms: 300, state: 'ok' }, udp: udp(38) },
      { ip: '203.0.113.2', name: 'Germany', src: 'builtin', tcp: { connect_ms: 22, kb: 33, ms: 6000, state: 'cut' }, udp: udp(41, 35, 2) },
      { ip: '203.0.113.3', name: 'Moscow', src: 'builtin', tcp: { state: 'none' }, udp: udp(null) },
      { ip: '203.0.113.4', name: 'Riga', src: 'ladder', tcp: { connect_ms: 30, kb: 64, ms: 400, state: 'ok' }, udp: udp(55) },
    ],
    port: 47100,
    relic: relic(),
    ts: Date.parse('2025-06-01T11:58:00Z') / 1000,
    ...over,
  };
}
