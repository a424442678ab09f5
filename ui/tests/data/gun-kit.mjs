// What the shared-data tests share: GUN and SEA from the page tests' npm folder, a loopback relay in a child
// process, a first-come arbiter, and hosts made the way the page makes them (GUN's storage off in node).
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { createDataHost } from "../../js/data/gun-host.js";
import { encodeClaim, decodeRecord, souls, splitKey } from "../../js/data/shared-rules.js";

let WebSocket = null;

function loadGun() {
  const dir = process.env.BRELIN_UI_NPM;
  if (!dir) return null;
  try {
    const req = createRequire(path.join(dir, "noop.js"));
    // The page's build: GUN's core and SEA, without the server's storage and statistics.
    const Gun = req("gun/gun");
    req("gun/sea");
    Gun.log.off = true;
    WebSocket = req("ws");
    return Gun;
  } catch {
    return null;
  }
}

export const Gun = loadGun();
export const SEA = Gun && Gun.SEA;
export const unavailable = Gun ? "" : "gun is not installed (scripts/ui-deps.sh installs it; BRELIN_UI_NPM names its node_modules)";

// SEA.certify announces itself on every call; the tests' output stays readable without it.
const log = console.log;
console.log = (...args) => {
  if (typeof args[0] === "string" && (args[0].startsWith("SEA.certify()") || args[0].startsWith("Hello wonderful"))) return;
  log(...args);
};

const here = path.dirname(fileURLToPath(import.meta.url));

// The relay acknowledges a write once its disk store wrote it, and that store gathers writes before writing:
// GUN's default 250 ms holds every acknowledgement back that long, which suits bulk loading rather than a
// person waiting for a change to be confirmed; the tests' relay gathers for 10 ms.
export const RELAY_GATHER_MS = 10;

/**
 * Starts the relay (on `port`, or a free one) with its store in `dir`, gathering disk writes for `until` ms;
 * `stop()` ends the process.
 */
export async function startRelay({ port = 0, dir = fs.mkdtempSync(path.join(os.tmpdir(), "brelin-relay-")), until = RELAY_GATHER_MS } = {}) {
  const args = [path.join(here, "relay-process.cjs"), process.env.BRELIN_UI_NPM, String(port), dir, String(until)];
  const child = spawn(process.execPath, args, {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const got = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (b) => {
      out += b;
      const m = /port (\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.on("exit", (code) => reject(new Error(`the relay ended (${code})`)));
  });
  child.stdout.resume();
  return {
    port: got,
    dir,
    url: `http://127.0.0.1:${got}/gun`,
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null || child.signalCode !== null) return resolve();
        child.removeAllListeners("exit");
        child.on("exit", () => resolve());
        child.kill("SIGKILL");
      }),
  };
}

export const pair = () => SEA.pair();

const NODE_GUN = { localStorage: false, radisk: false, file: false, WebSocket };

/** A data host as the page makes one, with GUN's storage off; `kept` holds its outbox across restarts. */
export function host(p, relay, arbiter = null, kept = null, seen = null) {
  return createDataHost({ Gun, SEA, peers: relay ? [relay.url] : [], pair: p, arbiter, options: NODE_GUN, kept, seen });
}

/** A kept outbox in memory, standing in for the page's IndexedDB one; `map` shows what it holds. */
export function memoryOutbox() {
  const map = new Map();
  return { map, load: () => [...map], put: (id, entry) => void map.set(id, structuredClone(entry)), drop: (id) => void map.delete(id) };
}

/** A bare GUN client signed in with `p`: writes straight into the graph, past the host's checks. */
export async function rawClient(relay, p) {
  const gun = Gun({ ...NODE_GUN, peers: [relay.url], axe: false, multicast: false });
  await new Promise((resolve) => gun.user().auth(p, resolve));
  return {
    gun,
    put: (soul, key, value) => new Promise((resolve) => gun.get(soul).get(key).put(value, (ack) => resolve(ack))),
    close: () => gun.off(),
  };
}

// Sends `msg` to the relay over a socket of its own and answers the relay's first reply to it (null when none
// came within `ms`, if given).
async function askRelay(relay, msg, ms = 0) {
  const ws = new WebSocket(relay.url.replace(/^http/, "ws"));
  try {
    await new Promise((resolve, reject) => (ws.on("open", resolve), ws.on("error", reject)));
    return await new Promise((resolve) => {
      const timer = ms && setTimeout(() => resolve(null), ms);
      ws.on("message", (data) => {
        for (const m of [].concat(JSON.parse(String(data))))
          if (m["@"] === msg["#"]) {
            clearTimeout(timer);
            resolve(m);
          }
      });
      ws.send(JSON.stringify(msg));
    });
  } finally {
    ws.close();
  }
}

const messageId = (what) => `${what}-${Math.random().toString(36).slice(2)}`;

/**
 * Puts `value` at `soul`/`key` straight over the wire, signed by `p` and naming `p` as its writer, with no
 * certificate: GUN takes that into anyone's space. Answers the relay's acknowledgement and the put's `state`.
 */
export async function forgedPut(relay, p, soul, key, value) {
  const state = Date.now();
  const signed = await SEA.sign({ "#": soul, ".": key, ":": value, ">": state }, p, null, { raw: 1 });
  const put = { [soul]: { _: { "#": soul, ">": { [key]: state } }, [key]: JSON.stringify({ ":": value, "~": signed.s, "*": p.pub }) } };
  return { ...(await askRelay(relay, { "#": messageId("forged"), put })), state };
}

/**
 * The node the relay holds at `soul` now (null when it answers none within a second), asked straight over the
 * wire. A bare GUN client that starts following a node is no witness of it: it checks an arriving value's
 * state before SEA has verified its signature and stores it after, so when its first read and a newer write
 * are on their way together, the value verified last stays, older or not (the data host guards against that).
 */
export async function atRelay(relay, soul) {
  const answer = await askRelay(relay, { "#": messageId("read"), get: { "#": soul } }, 1000);
  return (answer && answer.put && answer.put[soul]) || null;
}

/** An arbiter deciding claims, first come unless `pick` (collection, key, claimant) names the winner. */
export async function startArbiter(relay, owner, uid, names, pick = null) {
  const p = await SEA.pair();
  const gun = Gun({ ...NODE_GUN, peers: [relay.url], axe: false, multicast: false });
  await new Promise((resolve) => gun.user().auth(p, resolve));
  const decided = new Set();
  for (const name of names) {
    gun.get(souls.collection(owner, uid, name)).on((node) => {
      for (const stored of Object.keys(node || {})) {
        const split = splitKey(stored, owner);
        const rec = decodeRecord(node[stored]);
        if (!split || !rec || !rec.claim || decided.has(`${name}/${split.key}`)) continue;
        decided.add(`${name}/${split.key}`);
        const winner = (pick && pick(name, split.key, split.writer)) || split.writer;
        gun.get(souls.claims(p.pub, owner, uid, name)).get(split.key).put(encodeClaim(winner, Date.now()));
      }
    });
  }
  return { pub: p.pub, close: () => gun.off() };
}

/** Waits until `test()` answers something truthy (polled), failing after `ms`. */
export async function until(test, ms = 20000, what = "the condition") {
  const end = Date.now() + ms;
  for (;;) {
    const got = await test();
    if (got) return got;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
