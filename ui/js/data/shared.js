// Shared data on the desktop: one data host for the signed-in account, the routing of apps' and desktop
// widgets' shared calls to that host or to a local draft, and the owner's actions that the page's cards use
// (publish a space, share with a person, change a role, stop sharing, list members, open a group's chat).
// The key pair never leaves the page except to be stored through `gun_identity_save`.
import { outboxStore } from "./outbox-store.js";
import { checkName, isPub, normalizeManifest, q } from "./shared-rules.js";
import { randomHex } from "./space-keys.js";

const fail = (message) => {
  throw new Error(message);
};

const GUN_FILES = ["gun.js", "sea.js", "lib/radix.js", "lib/radisk.js", "lib/store.js", "lib/rindexed.js"];
let gunLoading = null;

/** GUN with SEA from the page's own assets, loaded as plain scripts on first use; null when missing. */
function loadGunScripts() {
  gunLoading ||= (async () => {
    if (window.Gun && window.Gun.SEA) return { Gun: window.Gun, SEA: window.Gun.SEA };
    for (const file of GUN_FILES) {
      const ok = await new Promise((resolve) => {
        const script = document.createElement("script");
        script.src = `vendor/gun/${file}`;
        script.onload = () => resolve(true);
        script.onerror = () => resolve(false);
        document.head.appendChild(script);
      });
      if (!ok) return null;
    }
    return window.Gun && window.Gun.SEA ? { Gun: window.Gun, SEA: window.Gun.SEA } : null;
  })();
  return gunLoading;
}

// What this module needs of the page; tests hand in their own.
const backend = {
  call: async (cmd, args) => (await import("../core/api.js")).call(cmd, args),
  loadGun: loadGunScripts,
  storage: () => window.localStorage,
};

/** Replaces parts of the page this module talks to: `call`, `loadGun`, `storage`. */
export function useSharedBackend(given) {
  Object.assign(backend, given);
}

// ---- the account's host ----

let current = null;
let starting = null;
let generation = 0;
let seenAccount = null;

/** Only WebSocket addresses the host page's connect-src allows: wss: anywhere, ws: on this computer. */
export function relayIsSafe(address) {
  let url;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  if (url.protocol === "wss:" || url.protocol === "https:") return true;
  return (url.protocol === "ws:" || url.protocol === "http:") && (url.hostname === "localhost" || url.hostname === "127.0.0.1");
}

export async function identity(SEA) {
  const id = await backend.call("gun_identity", {});
  if (!id || !id.relay) fail("Your Brelin server does not keep shared data yet.");
  if (!relayIsSafe(id.relay)) fail("This server's shared-data address is not safe to use.");
  let pair = id.pair;
  if (!pair) {
    pair = await SEA.pair();
    await backend.call("gun_identity_save", { pair });
  }
  return { account: id.account, pair, relay: id.relay, arbiter: id.arbiter || null };
}

export function closeDataHost() {
  generation++;
  starting = null;
  if (current) {
    const { host } = current;
    current = null;
    host.close();
  }
}

/** The running host, started on first need; callers arriving while it starts share that start. */
async function dataHost() {
  if (current && current.generation === generation) return current;
  if (starting) return starting;
  const started = generation;
  const start = (async () => {
    // The host's code comes with its first use, as the library does: most runs never open shared data.
    const [lib, { createDataHost }] = await Promise.all([backend.loadGun(), import("./gun-host.js")]);
    // SEA needs the Web Crypto API, which a page outside a secure context does not get.
    const subtle = globalThis.crypto && globalThis.crypto.subtle;
    if (!lib || !lib.SEA || !subtle) fail("Shared data is not available in this copy of Brelin.");
    const id = await identity(lib.SEA);
    if (started !== generation) fail("Your Brelin account changed; try again.");
    const host = createDataHost({
      Gun: lib.Gun,
      SEA: lib.SEA,
      peers: [id.relay],
      pair: id.pair,
      arbiter: id.arbiter,
      options: { localStorage: false, file: `brelin-gun-${id.account}` },
      kept: outboxStore(`brelin-outbox-${id.account}`),
      seen: outboxStore(`brelin-seen-${id.account}`),
    });
    if (started !== generation) {
      host.close();
      fail("Your Brelin account changed; try again.");
    }
    current = { account: id.account, host, relay: id.relay, arbiter: id.arbiter, pub: id.pair.pub, generation: started };
    return current;
  })();
  starting = start;
  try {
    return await start;
  } finally {
    if (starting === start) starting = null;
  }
}

/** Who is signed in, as far as shared data cares: the server's address and the user; "" for nobody. */
export function accountOf(status) {
  if (!status) return "";
  const auth = status.auth || {};
  const user = (auth.signed_in && auth.user) || status.me || null;
  if (!user) return "";
  return `${status.api_url || ""}|${user.id || user.email || ""}`;
}

/** On every status: another account (or none) closes the host, so nothing is signed as the old one. */
export function followStatus(status) {
  const who = accountOf(status);
  if (seenAccount !== null && who !== seenAccount) closeDataHost();
  seenAccount = who;
}

// The page loads this module with its first use of shared data (an app's shared call, a card that shares), so
// no host can be open before it follows the status: from the status of that moment on. Outside the page (the
// data tests) there is no status to follow, and the tests hand in theirs.
import("../core/api.js").then(
  (api) => {
    if (api.status) followStatus(api.status);
    api.onStatus(followStatus);
  },
  () => {},
);

// ---- routing of apps' calls ----

export async function gunCall(answer, method, args) {
  const { host } = await dataHost();
  const space = host.space(answer.gun.owner, answer.gun.uid);
  return method === "shared_list" ? space.list(args || {}) : space.op(args || {});
}

// Per frame (an element, held weakly) or widget (a text): where its last answer came from.
const lastByFrame = new WeakMap();
const lastByName = new Map();
const lastOf = (source) => (typeof source === "object" && source !== null ? lastByFrame : lastByName);

/**
 * Answers an app's shared call from the back end's space answer. A `since` only counts for the source it came
 * from: when a frame's or widget's data moved (another space, a new host, the draft), the whole page is sent.
 */
export async function serveShared(answer, method, args, source) {
  let given = args && typeof args === "object" ? args : {};
  const onGun = !!(answer && answer.gun);
  const tag = onGun ? `gun:${answer.gun.owner}/${answer.gun.uid}` : `draft:${answer && answer.app}`;
  const where = () => (onGun ? `${tag}#${current ? current.generation : -1}` : tag);
  if (source !== undefined && method === "shared_list" && lastOf(source).get(source) !== where()) given = { ...given, since: null };
  const result = onGun ? await gunCall(answer, method, given) : await draftCall(answer, method, given);
  if (source !== undefined) lastOf(source).set(source, where());
  return result;
}

// ---- the owner's actions ----

export async function ownerPub() {
  return (await dataHost()).pub;
}

export async function publishSpace({ uid, collections, open, code }) {
  const { host, pub } = await dataHost();
  return host.space(pub, uid).publish({ collections, open, code });
}

export async function shareWith({ uid, email, role = "member", collections }) {
  const person = await backend.call("gun_lookup", { email });
  if (!person || typeof person !== "object") fail("Nobody with that address uses Brelin sharing on this server yet.");
  await backend.call("gun_keep", { uid });
  const { host, pub } = await dataHost();
  await host.space(pub, uid).setMember({ pub: person.pub, epub: person.epub, role, name: person.name || "", collections });
  return { ...person, owner: pub };
}

export async function pageSettings(space) {
  const { host, pub } = await dataHost();
  if (!space || space.owner !== pub) return null;
  return host.space(pub, space.uid).settings();
}

/** The space of a current-app answer: someone else's copy when `space` names one, else the account's own. */
export async function membersOf(app) {
  const { host, pub } = await dataHost();
  const named = typeof app.space === "string" ? app.space.indexOf("/") : -1;
  const owner = named >= 0 ? app.space.slice(0, named) : pub;
  const uid = named >= 0 ? app.space.slice(named + 1) : app.uid;
  return { owner, uid, mine: owner === pub, members: await host.space(owner, uid).members() };
}

export async function setRole(uid, member, role) {
  const { host, pub } = await dataHost();
  const space = host.space(pub, uid);
  const entry = (await space.members()).find((m) => m.pub === member);
  if (!entry) fail("That is not a Brelin user's key.");
  return space.setMember({ pub: member, epub: entry.epub || undefined, role, name: entry.name });
}

export async function unshare(uid, member) {
  const { host, pub } = await dataHost();
  return host.space(pub, uid).removeMember(member);
}

export async function groupChat(chat) {
  const cut = typeof chat === "string" ? chat.indexOf("/") : -1;
  if (cut < 0 || !isPub(chat.slice(0, cut))) fail("That is not a shared-data space.");
  const { host, pub } = await dataHost();
  return { space: host.space(chat.slice(0, cut), chat.slice(cut + 1)), pub };
}

/** A visitor's access code for a locked space (`owner`, `uid`): whether it opened the page. */
export async function enterCode(space, code) {
  const { host } = await dataHost();
  return host.space(space.owner, space.uid).enterCode(code);
}

// ---- the draft of an unpublished app ----

const DRAFT_PREFIX = "brelin:shared-draft:";
const DRAFT_KEY = /^[^\u0000-\u001f\u007f]{1,100}$/u;

function readDraft(app) {
  let draft = null;
  try {
    draft = JSON.parse(backend.storage().getItem(DRAFT_PREFIX + app));
  } catch {
    draft = null;
  }
  const shaped =
    draft && typeof draft === "object" && Number.isInteger(draft.seq) && draft.seq >= 1 &&
    draft.records && typeof draft.records === "object" && !Array.isArray(draft.records) &&
    Object.values(draft.records).every((c) => c && typeof c === "object" && !Array.isArray(c));
  return shaped ? draft : { seq: 1, records: {} };
}

function declaredRules(answer) {
  const n = normalizeManifest({ collections: answer.collections || {} });
  return n.manifest ? n.manifest.collections : {};
}

const byTimeThenKey = (a, b) => a.at - b.at || (a.key < b.key ? -1 : a.key > b.key ? 1 : 0);

export async function draftCall(answer, method, args = {}) {
  if (!answer || answer.error) fail((answer && answer.error) || "This page shares nothing yet, or the server cannot be reached.");
  const app = String(answer.app);
  const rules = declaredRules(answer);
  const draft = readDraft(app);
  if (method === "shared_list") {
    if (args.since === draft.seq) return { seq: draft.seq, unchanged: true };
    const collections = {};
    for (const [name, r] of Object.entries(rules)) {
      const stored = draft.records[name] || {};
      const records = Object.entries(stored)
        .map(([key, rec]) => ({ key, value: rec.value, mine: true, at: rec.at, updated: rec.updated, author: "owner" }))
        .sort(byTimeThenKey);
      collections[name] = { write: r.write, read: r.read, perVisitor: r.perVisitor, max: r.max, records };
    }
    return { seq: draft.seq, open: true, role: "unpublished", collections };
  }
  const name = args.collection;
  if (typeof name !== "string" || checkName(name) !== null || !Object.hasOwn(rules, name))
    fail(`This page has no shared collection ${q(name)}.`);
  const records = (draft.records[name] ||= {});
  const now = Date.now();
  const room = () => {
    if (Object.keys(records).length >= rules[name].max) fail(`${q(name)} is full.`);
  };
  let key;
  const extra = {};
  switch (args.op) {
    case "claim":
    case "put":
      key = args.key;
      if (typeof key !== "string" || !DRAFT_KEY.test(key)) fail("A key is 1 to 100 characters, without line breaks.");
      if (Object.hasOwn(records, key)) records[key] = { ...records[key], value: args.value ?? null, updated: now };
      else {
        room();
        records[key] = { value: args.value ?? null, at: now, updated: now };
      }
      break;
    case "add":
      room();
      key = randomHex(6);
      records[key] = { value: args.value ?? null, at: now, updated: now };
      break;
    case "remove":
      key = args.key;
      if (typeof key !== "string" || !Object.hasOwn(records, key)) return { ok: true, key: key ?? null, removed: false };
      delete records[key];
      extra.removed = true;
      break;
    case "clear":
      key = null;
      draft.records[name] = {};
      break;
    default:
      fail(`Unknown change: ${args.op}`);
  }
  draft.seq += 1;
  try {
    backend.storage().setItem(DRAFT_PREFIX + app, JSON.stringify(draft));
  } catch {
    fail("This window would not save the data.");
  }
  return { ok: true, key, ...extra, seq: draft.seq };
}
