// The desktop's shared-data module with the back end stubbed: one host per account, following sign-in and
// sign-out, the routing of apps' calls, and the draft of an unpublished app.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { Gun, SEA, startRelay, unavailable } from "./gun-kit.mjs";
import {
  closeDataHost, draftCall, followStatus, groupChat, ownerPub, relayIsSafe, serveShared, useSharedBackend,
} from "../../js/data/shared.js";

const memory = () => {
  const m = new Map();
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)), map: m };
};

const calls = [];
let identityOf = () => null;
let storage = memory();
useSharedBackend({
  call: async (cmd, args) => {
    calls.push([cmd, args]);
    if (cmd === "gun_identity") return identityOf();
    if (cmd === "gun_identity_save") return null;
    throw new Error(`unexpected ${cmd}`);
  },
  loadGun: async () => (Gun ? { Gun: wrapGun(Gun), SEA } : null),
  storage: () => storage,
});
after(() => closeDataHost());

// The page's host would keep IndexedDB; node has none, so GUN's storage stays off here.
function wrapGun(G) {
  const made = (opt) => G({ ...opt, radisk: false, file: false, WebSocket: G.__ws });
  made.SEA = G.SEA;
  made.on = G.on.bind(G);
  return made;
}

const signedIn = (id) => ({ auth: { signed_in: true, user: { id, email: `${id}@x` } }, api_url: "https://lib.example" });

test("relay addresses within the page's connect-src only", () => {
  for (const [url, ok] of [
    ["wss://relay.example/gun", true], ["https://relay.example/gun", true], ["ws://127.0.0.1:8765/gun", true],
    ["http://localhost:1/gun", true], ["ws://relay.example/gun", false], ["http://10.0.0.1/gun", false], ["nope", false],
  ])
    assert.equal(relayIsSafe(url), ok, url);
});

test("sign-out closes the host; the next call starts one with the new account's pair", { skip: unavailable || false }, async (t) => {
  const relay = await startRelay();
  t.after(() => relay.stop());
  Gun.__ws = (await import("node:module")).createRequire(`${process.env.BRELIN_UI_NPM}/x.js`)("ws");
  const pairs = { ann: await SEA.pair(), ben: await SEA.pair() };
  let who = "ann";
  identityOf = () => ({ account: who, relay: relay.url, arbiter: null, pair: pairs[who] });
  followStatus(signedIn("ann"));
  calls.length = 0;
  // Two first calls share one start.
  const [a, b] = await Promise.all([ownerPub(), ownerPub()]);
  assert.deepEqual([a, b], [pairs.ann.pub, pairs.ann.pub]);
  assert.equal(calls.filter(([c]) => c === "gun_identity").length, 1);
  const { space } = await groupChat(`${pairs.ann.pub}/team`);
  followStatus(signedIn("ann"));
  assert.equal(space.closed, false);
  followStatus({ auth: { signed_in: false, user: null } });
  assert.equal(space.closed, true);
  who = "ben";
  followStatus(signedIn("ben"));
  assert.equal(await ownerPub(), pairs.ben.pub);
  // A new account without a pair gets one made in the page and saved.
  who = "cal";
  followStatus(signedIn("cal"));
  calls.length = 0;
  const made = await ownerPub();
  const saved = calls.find(([c]) => c === "gun_identity_save");
  assert.equal(saved[1].pair.pub, made);
  closeDataHost();
});

test("without a relay only drafts work", async () => {
  closeDataHost();
  identityOf = () => ({ account: "x", relay: null, arbiter: null, pair: null });
  const gun = { gun: { owner: "o".repeat(43) + "." + "o".repeat(43), uid: "u" } };
  await assert.rejects(serveShared(gun, "shared_list", {}), { message: "Your Brelin server does not keep shared data yet." });
  const draft = { unpublished: true, app: "app7", collections: { notes: {} } };
  assert.equal((await serveShared(draft, "shared_list", {})).role, "unpublished");
  identityOf = () => ({ account: "x", relay: "ws://relay.example/gun", arbiter: null, pair: null });
  await assert.rejects(serveShared(gun, "shared_list", {}), { message: "This server's shared-data address is not safe to use." });
});

test("a since counts only for the source it came from", async () => {
  storage = memory();
  const one = { unpublished: true, app: "one", collections: { notes: {} } };
  const two = { unpublished: true, app: "two", collections: { notes: {} } };
  const first = await serveShared(one, "shared_list", {}, "frame-1");
  assert.deepEqual(await serveShared(one, "shared_list", { since: first.seq }, "frame-1"), { seq: first.seq, unchanged: true });
  // The frame now shows another app whose draft happens to have the same seq: the whole page comes back.
  const moved = await serveShared(two, "shared_list", { since: first.seq }, "frame-1");
  assert.equal(moved.unchanged, undefined);
  assert.equal(moved.role, "unpublished");
});

test("the draft of an unpublished app", async () => {
  storage = memory();
  const app = { unpublished: true, app: "d1", collections: { notes: { max: 2 }, board: { write: "owner" } } };
  const list = (since) => draftCall(app, "shared_list", since === undefined ? {} : { since });
  const op = (args) => draftCall(app, "shared_op", args);
  const empty = await list();
  assert.deepEqual(empty, {
    seq: 1, open: true, role: "unpublished",
    collections: {
      notes: { write: "visitors", read: "private", perVisitor: 10, max: 2, records: [] },
      board: { write: "owner", read: "public", perVisitor: 10, max: 500, records: [] },
    },
  });
  assert.deepEqual(await list(1), { seq: 1, unchanged: true });
  const added = await op({ op: "add", collection: "notes", value: { t: "a" } });
  assert.match(added.key, /^[0-9a-f]{12}$/);
  assert.deepEqual([added.ok, added.seq], [true, 2]);
  const put = await op({ op: "put", collection: "notes", key: "k", value: 1 });
  assert.deepEqual(put, { ok: true, key: "k", seq: 3 });
  const before = JSON.parse(storage.getItem("brelin:shared-draft:d1")).records.notes.k;
  assert.ok(before.at > 1e12, "times are in milliseconds");
  // A put over an existing key keeps its `at` and needs no room, though the collection is full.
  await new Promise((r) => setTimeout(r, 5));
  assert.deepEqual(await op({ op: "claim", collection: "notes", key: "k", value: 2 }), { ok: true, key: "k", seq: 4 });
  const rows = (await list()).collections.notes.records;
  assert.deepEqual(rows.find((r) => r.key === "k"), { key: "k", value: 2, mine: true, at: before.at, updated: rows.find((r) => r.key === "k").updated, author: "owner" });
  assert.ok(rows.find((r) => r.key === "k").updated > before.at);
  const refusals = [
    [{ op: "add", collection: "notes" }, "\u201cnotes\u201d is full."],
    [{ op: "put", collection: "notes", key: "new" }, "\u201cnotes\u201d is full."],
    [{ op: "put", collection: "notes" }, "A key is 1 to 100 characters, without line breaks."],
    [{ op: "claim", collection: "notes", key: "a\nb" }, "A key is 1 to 100 characters, without line breaks."],
    [{ op: "add", collection: "gone" }, "This page has no shared collection \u201cgone\u201d."],
    [{ op: "move", collection: "notes" }, "Unknown change: move"],
  ];
  for (const [args, message] of refusals) await assert.rejects(op(args), { message }, JSON.stringify(args));
  assert.deepEqual(await op({ op: "remove", collection: "notes", key: "nope" }), { ok: true, key: "nope", removed: false });
  assert.equal((await list()).seq, 4);
  assert.deepEqual(await op({ op: "remove", collection: "notes", key: "k" }), { ok: true, key: "k", removed: true, seq: 5 });
  assert.deepEqual(await op({ op: "clear", collection: "notes" }), { ok: true, key: null, seq: 6 });
  assert.deepEqual((await list()).collections.notes.records, []);
  // A declaration error reaches the app; a broken stored draft counts as empty; a refusing storage is said.
  await assert.rejects(draftCall({ unpublished: true, app: "x", collections: {}, error: "Bad rules." }, "shared_list", {}), { message: "Bad rules." });
  storage.setItem("brelin:shared-draft:d1", '{"seq":"x"}');
  assert.equal((await list()).seq, 1);
  storage.setItem = () => {
    throw new Error("quota");
  };
  await assert.rejects(op({ op: "add", collection: "board", value: 1 }), { message: "This window would not save the data." });
});
