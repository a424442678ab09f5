// The shared-data rules over their edge cases: every participant must compute the same answers.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  checkKey, checkName, checkWrite, decodeClaim, decodeRecord, encodeClaim, encodeRecord, gunKey, isPub,
  mayWrite, normalizeManifest, parseSoul, recordDigest, roleOf, splitKey, takenBy, view,
} from "../../js/data/shared-rules.js";

const pub = (c) => `${c.repeat(43)}.${c.repeat(43)}`;
const OWNER = pub("o");
const ANN = pub("a");
const BEN = pub("b");
const CAL = pub("c");
const ARB = pub("z");

test("public keys, names and keys", () => {
  assert.equal(isPub(OWNER), true);
  assert.equal(isPub(OWNER.slice(1)), false);
  assert.equal(isPub(`${"a".repeat(43)}.${"a".repeat(42)}+`), false);
  assert.equal(checkName("notes_1-x"), null);
  assert.equal(checkName("a b"), "\u201ca b\u201d is not a collection name: use letters, digits, _ and - (up to 40).");
  assert.notEqual(checkName("x".repeat(41)), null);
  const keyMessage = "A key is 1 to 100 characters, without line breaks or \u201c~\u201d.";
  for (const [key, ok] of [
    ["a", true], ["x".repeat(100), true], ["\u{1F600}".repeat(100), true], ["x".repeat(101), false],
    ["", false], ["a\nb", false], ["a~b", false], ["a\u007fb", false], [5, false],
  ])
    assert.equal(checkKey(key), ok ? null : keyMessage, JSON.stringify(key));
});

test("graph places", () => {
  const cases = [
    [`~${OWNER}/apps/u1`, { kind: "app", owner: OWNER, uid: "u1" }],
    [`~${OWNER}/apps/u1/c/notes`, { kind: "collection", owner: OWNER, uid: "u1", name: "notes" }],
    [`~${OWNER}/apps/u1/c/bad name`, { kind: "other", owner: OWNER, uid: "u1" }],
    [`~${OWNER}/apps/u1/x`, { kind: "other", owner: OWNER, uid: "u1" }],
    [`~${ARB}/claims/${OWNER}/u1/notes`, { kind: "claims", arbiter: ARB, owner: OWNER, uid: "u1", name: "notes" }],
    [`~${ARB}/claims/${OWNER}/u/c/x`, null],
    [`~${OWNER}/apps/${"u".repeat(65)}`, null],
    [`${OWNER}/apps/u1`, null],
    ["~nobody/apps/u1", null],
    [`~${OWNER}/other/u1`, null],
  ];
  for (const [soul, want] of cases) assert.deepEqual(parseSoul(soul), want, soul);
});

test("stored keys", () => {
  assert.equal(gunKey("k", OWNER, OWNER), "k");
  assert.equal(gunKey("k", ANN, OWNER), `k~${ANN}`);
  const cases = [
    ["k", { key: "k", writer: OWNER }],
    [`k~${ANN}`, { key: "k", writer: ANN }],
    [`a~${OWNER}`, null],
    [`~${ANN}`, null],
    [`k~${ANN}~x`, null],
    ["k~nobody", null],
    ["x".repeat(101), null],
  ];
  for (const [stored, want] of cases) assert.deepEqual(splitKey(stored, OWNER), want, stored);
});

test("manifests: defaults and every refusal", () => {
  const m = normalizeManifest({
    collections: { notes: {}, board: { write: "owner" }, team: { write: "members", read: "members", perVisitor: 2000 } },
    members: { [ANN]: { role: "member", name: "Ann".repeat(40), epub: "e" }, [BEN]: { role: "admin" }, [CAL]: { role: "viewer" }, x: { role: "member" } },
    epochs: { notes: 2, board: 1.5, gone: 3 },
    open: 0,
    groupKeys: [],
  }).manifest;
  assert.deepEqual(m.collections, {
    notes: { write: "visitors", read: "private", perVisitor: 10, max: 500 },
    board: { write: "owner", read: "public", perVisitor: 10, max: 500 },
    team: { write: "members", read: "members", perVisitor: 2000, max: 500 },
  });
  assert.deepEqual(m.epochs, { notes: 2, board: 0, team: 0 });
  assert.deepEqual(m.members, { [ANN]: { role: "member", name: "Ann".repeat(40).slice(0, 80), epub: "e" }, [CAL]: { role: "viewer", name: "" } });
  assert.equal(m.open, true);
  assert.equal(m.groupKeys, null);
  assert.equal(m.locked, null);
  assert.equal(m.v, 1);
  assert.equal(normalizeManifest({ collections: { a: {} }, open: false }).manifest.open, false);
  // The time of closing counts only on a closed page, and only as a number.
  const closing = [[{ open: false, closedAt: 5 }, 5], [{ open: false }, undefined], [{ open: false, closedAt: "5" }, undefined], [{ closedAt: 5 }, undefined]];
  for (const [raw, at] of closing) assert.equal(normalizeManifest({ collections: { a: {} }, ...raw }).manifest.closedAt, at, JSON.stringify(raw));

  const eleven = Object.fromEntries(Array.from({ length: 11 }, (_, i) => [`c${i}`, {}]));
  const refusals = [
    [null, "The page has no shared data."],
    [[], "The page has no shared data."],
    [{}, "The brelin-shared block names no collections."],
    [{ collections: eleven }, "A page can have up to 10 shared collections."],
    [{ collections: { "a b": {} } }, "\u201ca b\u201d is not a collection name: use letters, digits, _ and - (up to 40)."],
    [{ collections: { a: { write: "all" } } }, "\u201ca\u201d: write is owner, visitors or members."],
    [{ collections: { a: { read: "all" } } }, "\u201ca\u201d: read is public, private or members."],
    [{ collections: { a: { read: "members" } } }, "\u201ca\u201d: visitors cannot write what only members read."],
    [{ collections: { a: { perVisitor: 2000 } } }, "perVisitor of \u201ca\u201d must be 1 to 100."],
    [{ collections: { a: { write: "members", read: "members", perVisitor: 2001 } } }, "perVisitor of \u201ca\u201d must be 1 to 2000."],
    [{ collections: { a: { perVisitor: 1.5 } } }, "perVisitor of \u201ca\u201d must be 1 to 100."],
    [{ collections: { a: { max: 0 } } }, "max of \u201ca\u201d must be 1 to 2000."],
    [{ collections: { ok: {}, a: { max: 2001 } } }, "max of \u201ca\u201d must be 1 to 2000."],
  ];
  for (const [raw, error] of refusals) assert.deepEqual(normalizeManifest(raw), { error }, JSON.stringify(raw));
});

test("roles and who may add", () => {
  const m = normalizeManifest({ collections: { a: {} }, members: { [ANN]: { role: "member" }, [CAL]: { role: "viewer" } } }).manifest;
  assert.deepEqual([OWNER, ANN, CAL, BEN].map((k) => roleOf(m, OWNER, k)), ["owner", "member", "viewer", "visitor"]);
  const table = {
    owner: ["yes", "yes", "yes", "yes"],
    member: ["no", "yes", "yes", "yes"],
    viewer: ["no", "no", "no", "no"],
    visitor: ["no", "no", "yes", "no"],
  };
  for (const [role, row] of Object.entries(table)) {
    const got = [
      mayWrite({ write: "owner" }, role, true), mayWrite({ write: "members" }, role, true),
      mayWrite({ write: "visitors" }, role, true), mayWrite({ write: "visitors" }, role, false),
    ].map((b) => (b ? "yes" : "no"));
    if (role === "owner" || role === "member") row[3] = "yes";
    assert.deepEqual(got, row, role);
  }
});

test("records and claims round-trip; broken texts are no records", () => {
  const text = encodeRecord({ at: 5, updated: 7, epoch: 1, v: { t: "hi" }, claim: true, moved: "m" });
  assert.deepEqual(decodeRecord(text), { at: 5, updated: 7, epoch: 1, v: { t: "hi" }, claim: true, moved: "m" });
  assert.deepEqual(decodeRecord(encodeRecord({ at: 5, epoch: 0, e: "x", g: 2 })), { at: 5, updated: 5, epoch: 0, e: "x", g: 2, claim: false });
  for (const bad of ["nope", "[]", '{"ep":0}', '{"at":1,"ep":0.5}', '{"at":"1","ep":0}', null]) assert.equal(decodeRecord(bad), null);
  assert.deepEqual(decodeClaim(encodeClaim(ANN, 9)), { w: ANN, at: 9 });
  assert.equal(decodeClaim('{"w":"x"}'), null);
  assert.equal(decodeClaim("{"), null);
  assert.equal(takenBy({ k: { w: ANN } }, "k", BEN), ANN);
  assert.equal(takenBy({ k: { w: ANN } }, "k", ANN), null);
  assert.equal(takenBy({}, "k", ANN), null);
});

const rec = (at, fields = {}) => encodeRecord({ at, epoch: 0, v: fields.v ?? at, ...fields });

test("the relay's test of one write", () => {
  const m = normalizeManifest({
    collections: { open: { max: 3, perVisitor: 2 }, board: { write: "owner" }, team: { write: "members", read: "members" } },
    members: { [CAL]: { role: "viewer" } },
    epochs: { open: 1 },
  }).manifest;
  const e = (at) => encodeRecord({ at, epoch: 1, v: null });
  const full = { a: e(1), b: e(2), [`c~${ANN}`]: e(3) };
  const big = (n) => {
    const base = encodeRecord({ at: 1, epoch: 1, v: "" });
    return base.replace('"v":""', `"v":"${"x".repeat(n - base.length)}"`);
  };
  assert.equal(Buffer.byteLength(big(6144)), 6144);
  const cases = [
    ["gone", `k~${ANN}`, e(1), ANN, {}, "This page has no shared collection \u201cgone\u201d."],
    ["open", `a~${OWNER}`, e(1), OWNER, {}, "That is not a record key."],
    ["open", `k~${ANN}`, null, OWNER, {}, null],
    ["open", `k~${ANN}`, e(1), BEN, {}, "A record must be written by the person its key names."],
    ["open", "k", e(1), BEN, {}, "A record must be written by the person its key names."],
    ["open", `k~${ANN}`, null, ANN, {}, null],
    ["board", `k~${ANN}`, e(1), ANN, {}, "Only the owner adds records here."],
    ["open", `k~${CAL}`, e(1), CAL, {}, "Only the owner adds records here."],
    ["open", `k~${ANN}`, 5, ANN, {}, "A record is stored as text."],
    ["open", `k~${ANN}`, big(6145), ANN, {}, "That record is too large."],
    ["open", `k~${ANN}`, big(6144), ANN, {}, null],
    ["open", `k~${ANN}`, "{}", ANN, {}, "That is not a record."],
    ["open", `k~${ANN}`, rec(1), ANN, {}, "That record belongs to data that was cleared."],
    ["open", "z", e(1), OWNER, full, null],
    ["open", `d~${BEN}`, e(4), BEN, full, "\u201copen\u201d is full."],
    ["open", `c~${ANN}`, e(4), ANN, full, null],
    ["open", `x~${ANN}`, e(4), ANN, { [`c~${ANN}`]: e(1), [`d~${ANN}`]: e(2) }, "You can send up to 2 here."],
    ["open", `x~${ANN}`, e(4), ANN, { [`c~${ANN}`]: rec(1), [`d~${ANN}`]: e(2) }, null],
    ["team", `k~${ANN}`, e(1), ANN, {}, "Only the owner adds records here."],
  ];
  for (const [name, stored, value, signer, existing, want] of cases)
    assert.equal(checkWrite(m, OWNER, name, stored, value, signer, existing), want, `${name} ${stored.slice(0, 5)} ${want}`);
  const closed = { ...m, open: false };
  assert.equal(checkWrite(closed, OWNER, "open", `k~${ANN}`, e(1), ANN, {}), "This page is not taking answers now.");
});

test("the view: order, limits, owners and claims", () => {
  const m = normalizeManifest({ collections: { c: { max: 3, perVisitor: 2 } } }).manifest;
  const keys = (list) => list.map((r) => `${r.key}:${r.author === "owner" ? "o" : r.author[0]}`);
  // perVisitor 2: Ann's third (latest) record goes, not her first.
  assert.deepEqual(keys(view(m, OWNER, "c", { [`x~${ANN}`]: rec(1), [`y~${ANN}`]: rec(2), [`z~${ANN}`]: rec(3) }, {}, OWNER)), ["x:a", "y:a"]);
  // max 3: the latest visitor record goes; the owner's never go nor count.
  const four = { [`p~${ANN}`]: rec(1), [`q~${BEN}`]: rec(2), [`r~${CAL}`]: rec(3), [`s~${BEN}`]: rec(4), o1: rec(5), o2: rec(0) };
  assert.deepEqual(keys(view(m, OWNER, "c", four, {}, OWNER)), ["o2:o", "p:a", "q:b", "r:c", "o1:o"]);
  // The owner's record wins its key; ties in time order by stored key.
  const same = view(m, OWNER, "c", { [`k~${ANN}`]: rec(1, { v: "ann" }), k: rec(2, { v: "own" }) }, {}, ANN);
  assert.deepEqual(same, [{ key: "k", mine: false, at: 2, updated: 2, author: "owner", value: "own" }]);
  assert.deepEqual(keys(view(m, OWNER, "c", { [`b~${ANN}`]: rec(1), [`a~${BEN}`]: rec(1) }, {}, OWNER)), ["a:b", "b:a"]);
  // Claims: nobody's until decided, then the winner's.
  const claims = { [`k~${ANN}`]: rec(1, { claim: true, v: "ann" }), [`k~${BEN}`]: rec(2, { claim: true, v: "ben" }) };
  assert.deepEqual(view(m, OWNER, "c", claims, {}, ANN), []);
  const won = view(m, OWNER, "c", claims, { k: { w: BEN, at: 3 } }, BEN);
  assert.deepEqual(won, [{ key: "k", mine: true, at: 2, updated: 2, author: BEN, value: "ben" }]);
  // Earlier epochs, moved records, oversize records and hidden values.
  const m2 = normalizeManifest({ collections: { c: {} }, epochs: { c: 1 } }).manifest;
  const old = { a: rec(1), b: encodeRecord({ at: 2, epoch: 1, v: 1, moved: "Ann" }) };
  assert.deepEqual(view(m2, OWNER, "c", old, {}, OWNER), [{ key: "b", mine: false, at: 2, updated: 2, author: "visitor:Ann", value: 1 }]);
  const huge = encodeRecord({ at: 1, epoch: 0, v: "x".repeat(6200) });
  assert.deepEqual(view(m, OWNER, "c", { [`h~${ANN}`]: huge, h: huge }, {}, OWNER).map((r) => r.author), ["owner"]);
  const hidden = view(m, OWNER, "c", { [`k~${ANN}`]: encodeRecord({ at: 1, epoch: 0, e: "sealed", ek: "x" }) }, {}, BEN, () => undefined);
  assert.deepEqual(hidden, [{ key: "k", mine: false, at: 1, updated: 1, author: ANN }]);
});

test("the view keeps only what each writer may write in their role now", () => {
  const m = normalizeManifest({
    collections: { open: {}, board: { write: "owner" }, team: { write: "members", read: "members" }, notes: { write: "members" } },
    members: { [ANN]: { role: "member" }, [CAL]: { role: "viewer" } },
  }).manifest;
  const authors = (manifest, name, stored) => view(manifest, OWNER, name, stored, {}, OWNER).map((r) => `${r.key}:${r.author === "owner" ? "o" : r.author[0]}`);
  const everyone = { [`a~${ANN}`]: rec(1), [`b~${BEN}`]: rec(2), [`c~${CAL}`]: rec(3), o: rec(4) };
  // A visitor (Ben) only where visitors write and only while the page is open; a viewer (Cal) nowhere.
  assert.deepEqual(authors(m, "open", everyone), ["a:a", "b:b", "o:o"]);
  assert.deepEqual(authors({ ...m, open: false }, "open", everyone), ["a:a", "o:o"]);
  assert.deepEqual(authors(m, "board", everyone), ["o:o"]);
  assert.deepEqual(authors(m, "team", everyone), ["a:a", "o:o"]);
  assert.deepEqual(authors(m, "notes", everyone), ["a:a", "o:o"]);
  // Ann removed: her records go from every collection she may no longer write; moved in, they stay.
  const without = { ...m, members: { [CAL]: m.members[CAL] } };
  assert.deepEqual(authors(without, "team", everyone), ["o:o"]);
  const moved = { ...everyone, a: encodeRecord({ at: 1, epoch: 0, v: 1, moved: ANN.slice(0, 64) }) };
  assert.deepEqual(authors(without, "team", moved), ["a:v", "o:o"]);
  // A dropped writer's records do not count against the others' limits.
  const tight = normalizeManifest({ collections: { c: { max: 1 } }, members: { [CAL]: { role: "viewer" } } }).manifest;
  assert.deepEqual(authors(tight, "c", { [`x~${CAL}`]: rec(1), [`y~${BEN}`]: rec(2) }), ["y:b"]);
});

test("a closed page keeps the answers its manifest names by digest, and a participant those it saw count", () => {
  const m = normalizeManifest({ collections: { open: {}, team: { write: "members", read: "members" } }, members: { [CAL]: { role: "member" } } }).manifest;
  const authors = (manifest, name, stored, vouched) =>
    view(manifest, OWNER, name, stored, {}, ANN, undefined, vouched).map((r) => `${r.key}:${r.author === "owner" ? "o" : r.author[0]}:${r.mine}`);
  const answers = { [`a~${ANN}`]: rec(1, { v: "ann" }), [`b~${BEN}`]: rec(2, { v: "ben" }), o: rec(3) };
  const digest = recordDigest(`a~${ANN}`, answers[`a~${ANN}`]);
  assert.match(digest, /^[A-Za-z0-9_-]{16}$/);
  const closed = normalizeManifest({ ...m, open: false, kept: { open: [digest, "not a digest", 5], team: [digest] } }).manifest;
  // Only well-formed digests of collections visitors write, and only while closed.
  assert.deepEqual(closed.kept, { open: [digest] });
  assert.equal(normalizeManifest({ ...m, kept: { open: [digest] } }).manifest.kept, undefined);
  // Ann's answer stays hers (mine, under her key); Ben's, not kept, and anything sent since count nowhere.
  assert.deepEqual(authors(closed, "open", answers), ["a:a:true", "o:o:false"]);
  const changed = { ...answers, [`a~${ANN}`]: rec(1, { v: "changed after closing" }) };
  assert.deepEqual(authors(closed, "open", changed), ["o:o:false"]);
  const late = { ...answers, [`z~${ANN}`]: rec(0, { v: "dated before closing" }) };
  assert.deepEqual(authors(closed, "open", late), ["a:a:true", "o:o:false"]);
  // The same text under another writer's key is another record.
  assert.deepEqual(authors(closed, "open", { [`a~${BEN}`]: answers[`a~${ANN}`] }), []);

  // Cal left the group: what this participant saw count shows; what Cal sends later does not.
  const left = { ...m, members: {} };
  const team = { [`m~${CAL}`]: rec(1, { v: "hello" }), [`n~${CAL}`]: rec(2, { v: "after leaving" }) };
  const saw = new Set([recordDigest(`m~${CAL}`, team[`m~${CAL}`])]);
  const vouched = (stored, text) => saw.has(recordDigest(stored, text));
  assert.deepEqual(authors(left, "team", team, vouched), ["m:c:false"]);
  assert.deepEqual(authors(left, "team", team), []);
});
