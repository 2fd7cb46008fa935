// Checks the harness's two interfaces: JSON lines on stdin/stdout and HTTP on 127.0.0.1.
//   node harness_test.mjs PATH/TO/vorna-harness
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import http from "node:http";

const harness = process.argv[2];
const home = mkdtempSync(join(tmpdir(), "vorna-harness-"));
const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, "config"), XDG_DATA_HOME: join(home, "data") };

function run(args, input) {
  return new Promise((resolve, reject) => {
    const child = spawn(harness, args, { env, stdio: ["pipe", "pipe", "inherit"] });
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    child.on("error", reject);
    child.on("close", (code) => resolve({ code, lines: out.split("\n").filter(Boolean).map((l) => JSON.parse(l)) }));
    child.stdin.end(input);
  });
}

async function jsonLines() {
  const input = [
    '{"id":1,"cmd":"get_status","args":{}}',
    '{"id":"two","cmd":"Get_Status","args":{}}',
    '{"id":3,"cmd":"set_tray_labels","args":{"open":"A"}}',
    '{"id":4,"cmd":"set_tray_labels","args":{"open":"A","quit":"B","extra":[1]}}',
    '{"id":5,"cmd":"refresh"}',
    "not json",
    "",
    '{"id":6,"cmd":"room_join","args":{"id":-1,"name":"x"}}',
  ].join("\n");
  const { code, lines } = await run([], input + "\n");
  assert.equal(code, 0);
  const byId = new Map(lines.filter((l) => "id" in l).map((l) => [JSON.stringify(l.id), l]));
  const status = byId.get("1");
  assert.equal(status.ok, true);
  assert.equal(status.value.launcher_version, "1.4.7");
  assert.equal(Object.keys(status.value).length, 38);
  assert.deepEqual(Object.keys(status.value), [...Object.keys(status.value)].sort());
  assert.deepEqual(byId.get('"two"'), { id: "two", ok: false, error: "Command Get_Status not found" });
  assert.deepEqual(byId.get("3"), {
    id: 3,
    ok: false,
    error: "invalid args `quit` for command `set_tray_labels`: command set_tray_labels missing required key quit",
  });
  assert.deepEqual(byId.get("4"), { id: 4, ok: true, value: null });
  // No mirror answers: the refresh still answers the status, with the offline error recorded.
  assert.equal(byId.get("5").ok, true);
  assert.match(byId.get("5").value.last_error, /^offline: Network: /);
  assert.match(byId.get("null").error, /^invalid request/);
  assert.equal(byId.get("6").error, "invalid args `id` for command `room_join`: invalid type: integer `-1`, expected u64");
  // One answer line per request; every other line is an event of the background work that the setup
  // hook started (rankings, release news).
  assert.equal(lines.filter((l) => "id" in l).length, 7);
  for (const l of lines.filter((l) => !("id" in l))) assert.equal(typeof l.event, "string");
  // The refresh's mirror log lines are among them.
  assert.ok(lines.some((l) => l.event === "net" && /^(try|fail)\t/.test(l.payload)));
}

function request(port, method, path, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, method, path, headers: { "Content-Type": "application/json" } }, (res) => {
      let data = "";
      res.on("data", (d) => (data += d));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on("error", reject);
    req.end(body);
  });
}

async function serve() {
  const child = spawn(harness, ["--serve"], { env, stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const nl = out.indexOf("\n");
      if (nl >= 0) {
        const first = JSON.parse(out.slice(0, nl));
        assert.equal(first.url, `http://127.0.0.1:${first.listening}/`);
        resolve(first.listening);
      }
    });
    child.on("error", reject);
  });
  try {
    assert.ok(port > 0);
    let r = await request(port, "POST", "/invoke", JSON.stringify({ cmd: "get_status", args: {} }));
    assert.equal(r.status, 200);
    const answer = JSON.parse(r.body);
    assert.equal(answer.ok, true);
    assert.equal(answer.value.os, "windows");
    r = await request(port, "POST", "/invoke", JSON.stringify({ cmd: "nope" }));
    assert.deepEqual(JSON.parse(r.body), { ok: false, error: "Command nope not found" });
    r = await request(port, "POST", "/invoke", "{");
    assert.equal(r.status, 400);
    r = await request(port, "GET", "/__vorna/bridge.js");
    assert.equal(r.status, 200);
    assert.match(r.body, /__VORNA__/);
    r = await request(port, "GET", "/no-such-file.png");
    assert.equal(r.status, 404);
    r = await request(port, "GET", "/index.html");
    if (r.status === 200) {
      assert.equal(
        r.headers["content-security-policy"],
        "default-src 'self'; img-src 'self' https: data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:",
      );
    }
    // The event stream answers with its content type and stays open.
    await new Promise((resolve, reject) => {
      const req = http.get({ host: "127.0.0.1", port, path: "/events" }, (res) => {
        assert.equal(res.headers["content-type"], "text/event-stream");
        res.once("data", (d) => {
          assert.match(String(d), /^: connected/);
          req.destroy();
          resolve();
        });
      });
      req.on("error", reject);
    });
  } finally {
    child.kill("SIGTERM");
  }
}

try {
  await jsonLines();
  await serve();
  console.log("harness: all checks passed");
} finally {
  rmSync(home, { recursive: true, force: true });
}
