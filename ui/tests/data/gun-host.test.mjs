// The shared-data host against a real GUN relay on loopback: publishing, visitors, private values, claims,
// a relay that goes away, members and their key ring, access codes, refused writes and stale certificates.
import { test, afterEach } from "node:test";
import assert from "node:assert/strict";
import { SEA, atRelay, forgedPut, host, memoryOutbox, pair, rawClient, startArbiter, startRelay, unavailable, until } from "./gun-kit.mjs";
import { encodeClaim, encodeRecord } from "../../js/data/shared-rules.js";

const skip = unavailable || false;
// Every test's hosts close when it ends, so no host of an earlier test keeps calling at a stopped relay.
const open = [];
const track = (h) => (open.push(h), h);
afterEach(() => {
  for (const h of open.splice(0)) h.close();
});

const RULES = {
  guestbook: { write: "visitors", read: "public" },
  secrets: { write: "visitors", read: "private" },
  board: { write: "owner" },
  team: { write: "members", read: "members" },
  notes: { write: "members", read: "public" },
};

async function listed(space, name, test) {
  return until(async () => {
    const page = await space.list({});
    const records = page.collections[name].records;
    return test(records, page) ? records : null;
  }, 20000, `records of ${name}`);
}

test("owner publishes, a visitor adds, the owner lists it, then unchanged", { skip }, async () => {
  const relay = await startRelay();
  try {
    const [o, v] = [await pair(), await pair()];
    const owner = track(host(o, relay));
    const visitor = track(host(v, relay));
    const mine = owner.space(o.pub, "app1");
    assert.deepEqual(await mine.publish({ collections: RULES }), { synced: true });
    const theirs = visitor.space(o.pub, "app1");
    const added = await theirs.op({ op: "add", collection: "guestbook", value: { text: "hi" } });
    assert.equal(added.ok, true);
    assert.match(added.key, /^[0-9a-f]{12}$/);
    assert.equal(added.synced, true);
    const records = await listed(mine, "guestbook", (r) => r.length === 1);
    assert.deepEqual(records[0].value, { text: "hi" });
    assert.equal(records[0].author, v.pub);
    assert.equal(records[0].mine, false);
    assert.throws(() => owner.space(o.pub, "u/c/x"), { message: "That is not a shared-data space." });
    assert.throws(() => owner.space("nobody", "app1"), { message: "That is not a page's owner." });
    const page = await mine.list({});
    assert.equal(page.role, "owner");
    assert.equal(page.synced, true);
    assert.deepEqual(await mine.list({ since: page.seq }), { seq: page.seq, unchanged: true });
    assert.equal((await theirs.list({})).role, "visitor");
  } finally {
    await relay.stop();
  }
});

async function published(relay, rules = RULES, arbiter = null, o = null) {
  o ||= await pair();
  const owner = track(host(o, relay, arbiter));
  const space = owner.space(o.pub, "app1");
  await space.publish({ collections: rules });
  return { o, owner, space };
}

async function visitorOf(relay, o, arbiter = null) {
  const v = await pair();
  const h = track(host(v, relay, arbiter));
  return { v, h, space: h.space(o.pub, "app1") };
}

test("private values: the writer and the owner read them, another visitor does not", { skip }, async () => {
  const relay = await startRelay();
  try {
    const { o, space } = await published(relay);
    const ann = await visitorOf(relay, o);
    const ben = await visitorOf(relay, o);
    await ann.space.op({ op: "add", collection: "secrets", value: { pin: 1234 } });
    const seen = await listed(ben.space, "secrets", (r) => r.length === 1);
    assert.deepEqual(seen[0], { key: seen[0].key, mine: false, at: seen[0].at, updated: seen[0].updated, author: "visitor" });
    const own = await listed(ann.space, "secrets", (r) => r.length === 1);
    assert.deepEqual([own[0].value, own[0].author, own[0].mine], [{ pin: 1234 }, ann.v.pub, true]);
    const all = await listed(space, "secrets", (r) => r.length === 1 && r[0].value);
    assert.deepEqual([all[0].value, all[0].author], [{ pin: 1234 }, ann.v.pub]);
  } finally {
    await relay.stop();
  }
});

test("claims: won, lost to someone else, and taken", { skip }, async () => {
  const relay = await startRelay();
  try {
    const o = await pair();
    const other = await pair();
    const arbiter = await startArbiter(relay, o.pub, "app1", ["guestbook"], (name, key) => (key === "lost" ? other.pub : null));
    const { space } = await published(relay, RULES, arbiter.pub, o);
    const ann = await visitorOf(relay, o, arbiter.pub);
    const ben = await visitorOf(relay, o, arbiter.pub);
    const won = await ann.space.op({ op: "claim", collection: "guestbook", key: "seat-1", value: "ann" });
    assert.deepEqual(won, { ok: true, key: "seat-1", seq: won.seq });
    await listed(ben.space, "guestbook", (r) => r.some((x) => x.key === "seat-1"));
    assert.deepEqual(await ben.space.op({ op: "claim", collection: "guestbook", key: "seat-1", value: "ben" }), { ok: false, taken: true });
    assert.deepEqual(await ben.space.op({ op: "claim", collection: "guestbook", key: "lost", value: "ben" }), { ok: false, taken: true });
    // The lost claim is taken back, and the owner sees the seat as Ann's.
    const rows = await listed(space, "guestbook", (r) => r.length === 1);
    assert.deepEqual([rows[0].key, rows[0].author, rows[0].value], ["seat-1", ann.v.pub, "ann"]);
    assert.equal(typeof ben.space.raw.guestbook[`lost~${ben.v.pub}`], "object");
    arbiter.close();
  } finally {
    await relay.stop();
  }
});

test("the relay goes away: synced false, then the write is sent again when it is back", { skip }, async () => {
  let relay = await startRelay();
  const { port, dir } = relay;
  try {
    const { o, owner, space } = await published(relay);
    await relay.stop();
    const added = await space.op({ op: "add", collection: "board", value: "offline" });
    assert.equal(added.synced, false);
    assert.equal((await space.list({})).synced, false);
    assert.equal(owner.pending, 1);
    relay = await startRelay({ port, dir });
    await until(() => owner.pending === 0, 30000, "the write to be sent again");
    const later = await visitorOf(relay, o);
    const rows = await listed(later.space, "board", (r) => r.length === 1);
    assert.equal(rows[0].value, "offline");
    assert.equal((await space.list({})).synced, true);
  } finally {
    await relay.stop();
  }
});

test("a write the relay never acknowledged is kept across a restart, for its own pair only, and sent when the relay is back", { skip }, async () => {
  let relay = await startRelay();
  const { port, dir } = relay;
  const kept = memoryOutbox();
  try {
    const o = await pair();
    const first = track(host(o, relay, null, kept));
    const space = first.space(o.pub, "app1");
    await space.publish({ collections: RULES });
    assert.equal(kept.map.size, 0);
    await relay.stop();
    assert.equal((await space.op({ op: "put", collection: "board", key: "k1", value: "offline" })).synced, false);
    assert.equal(kept.map.size, 1);
    first.close();
    // Another account's pair on the same storage neither sends nor drops it.
    const stranger = track(host(await pair(), relay, null, kept));
    await stranger.ready;
    assert.equal(stranger.pending, 0);
    stranger.close();
    const again = track(host(o, relay, null, kept));
    await again.ready;
    assert.equal(again.pending, 1);
    relay = await startRelay({ port, dir });
    await until(() => again.pending === 0 && kept.map.size === 0, 30000, "the kept write to be sent");
    const later = await visitorOf(relay, o);
    const rows = await listed(later.space, "board", (r) => r.length === 1);
    assert.deepEqual([rows[0].key, rows[0].value], ["k1", "offline"]);
  } finally {
    await relay.stop();
  }
});

test("members: a viewer cannot add, removals add ring generations, late rings are ignored", { skip }, async () => {
  const relay = await startRelay();
  try {
    const { o, space } = await published(relay);
    const people = [];
    for (let i = 0; i < 5; i++) people.push(await visitorOf(relay, o));
    const [viewer, ...members] = people;
    await space.setMember({ pub: viewer.v.pub, epub: viewer.v.epub, role: "viewer", name: "Vi" });
    for (const [i, m] of members.entries()) await space.setMember({ pub: m.v.pub, epub: m.v.epub, name: `M${i}` });
    assert.deepEqual((await space.members()).map((m) => [m.role, m.name]), [["viewer", "Vi"], ["member", "M0"], ["member", "M1"], ["member", "M2"], ["member", "M3"]]);
    await until(async () => (await viewer.space.list({})).role === "viewer", 20000, "the viewer's role");
    await assert.rejects(viewer.space.op({ op: "add", collection: "team", value: 1 }), { message: "You can only look at this app's data." });

    const [m0, m1, m2, m3] = members;
    await until(async () => (await m0.space.list({})).role === "member" && m0.space.ring, 20000, "m0's ring");
    await m0.space.op({ op: "add", collection: "team", value: "from m0" });
    // The owner has m0's record before removing m0: it stays, moved in as the owner's.
    await listed(space, "team", (r) => r.length === 1);
    const firstManifest = space.manifestText;
    for (const gone of [m0, m1, m2]) await space.removeMember(gone.v.pub);
    assert.deepEqual(Object.keys(space.ring), ["1", "2", "3", "4"]);
    await until(() => m3.space.ring && Object.keys(m3.space.ring).length === 4, 20000, "the fourth generation");
    await m3.space.op({ op: "add", collection: "team", value: "from m3" });
    const seen = await listed(m3.space, "team", (r) => r.length === 2 && r.every((x) => "value" in x));
    assert.deepEqual(seen.map((r) => r.value).sort(), ["from m0", "from m3"]);
    assert.deepEqual(seen.map((r) => r.author).sort(), [m3.v.pub, `visitor:${m0.v.pub.slice(0, 64)}`].sort());
    // m0 keeps what it read, but what m3 wrote after m0 left is sealed with a generation m0 never got.
    const left = await listed(m0.space, "team", (r) => r.length === 2);
    assert.deepEqual(left.map((r) => r.value), ["from m0", undefined]);

    // An older manifest arriving late does not take the newer generations away.
    const raw = await rawClient(relay, o);
    await raw.put(`~${o.pub}/apps/app1`, "manifest", firstManifest);
    await until(() => m3.space.manifestText === firstManifest, 20000, "the old manifest");
    await m3.space.list({});
    assert.equal(Object.keys(m3.space.ring).length, 4);
    raw.close();
  } finally {
    await relay.stop();
  }
});

test("an access code locks the page until a visitor enters it", { skip }, async () => {
  const relay = await startRelay();
  try {
    const o = await pair();
    const owner = track(host(o, relay));
    const space = owner.space(o.pub, "app1");
    await space.publish({ collections: RULES, code: "sesame" });
    assert.deepEqual(await space.settings(), { open: true, code: "sesame", locked: true });
    await space.op({ op: "put", collection: "board", key: "news", value: "inside" });
    const ann = await visitorOf(relay, o);
    const page = await until(async () => {
      const p = await ann.space.list({});
      return p.collections.board.records.length === 1 ? p : null;
    });
    assert.equal(page.locked, true);
    assert.equal("value" in page.collections.board.records[0], false);
    await assert.rejects(ann.space.op({ op: "add", collection: "guestbook", value: 1 }), { message: "This page needs its access code." });
    assert.equal(await ann.space.enterCode("open up"), false);
    assert.equal(await ann.space.enterCode("sesame"), true);
    const after = await ann.space.list({});
    assert.equal(after.locked, false);
    assert.equal(after.collections.board.records[0].value, "inside");
    // Removing the code leaves what was sealed readable without one.
    await space.publish({ collections: RULES, code: "" });
    assert.deepEqual(await space.settings(), { open: true, code: "", locked: false });
    const ben = await visitorOf(relay, o);
    const rows = await listed(ben.space, "board", (r) => r.length === 1 && "value" in r[0]);
    assert.equal(rows[0].value, "inside");
  } finally {
    await relay.stop();
  }
});

test("refusals: a send GUN refuses is rolled back, a record signed by someone else than its key names is left out, members-only data without group keys is not written", { skip }, async () => {
  const relay = await startRelay();
  try {
    const { o, owner } = await published(relay);
    const raw = await rawClient(relay, o);
    const ann = await visitorOf(relay, o);
    await listed(ann.space, "guestbook", () => true);
    // A visitors' certificate for another space: the write is refused and the local copy put back.
    const stranger = await SEA.certify("*", [{ "#": "apps/other/c/guestbook", "+": "*" }], o);
    await raw.put(`~${o.pub}/apps/app1`, "cert", stranger);
    await until(() => ann.space.certs.cert === stranger, 20000, "the other certificate");
    const before = ann.space.seq;
    await assert.rejects(ann.space.op({ op: "add", collection: "guestbook", value: "x" }), (e) => /Certificate/.test(e.message));
    assert.deepEqual((await ann.space.list({})).collections.guestbook.records, []);
    assert.ok(ann.space.seq > before);

    // Someone holding the visitors' certificate writes under a key naming Ann: GUN takes it (the key holds the
    // writer's key somewhere), but the record is not Ann's, so nobody's view shows it.
    const right = await SEA.certify("*", [{ "#": "apps/app1/c/guestbook", "+": "*" }], o);
    await raw.put(`~${o.pub}/apps/app1`, "cert", right);
    const mallory = await pair();
    const fake = await rawClient(relay, mallory);
    const text = JSON.stringify({ at: Date.now(), ep: 0, v: "I am Ann" });
    const ack = await new Promise((resolve) =>
      fake.gun.get(`~${o.pub}/apps/app1/c/guestbook`).get(`${mallory.pub}~${ann.v.pub}`).put(text, resolve, { opt: { cert: right } }),
    );
    assert.equal(ack.err, undefined);
    await ann.space.op({ op: "add", collection: "guestbook", value: "real" });
    const rows = await listed(owner.space(o.pub, "app1"), "guestbook", (r) => r.some((x) => x.value === "real"));
    assert.deepEqual(rows.map((r) => r.value), ["real"]);
    fake.close();

    // A manifest naming Ann a member of a members-only collection but carrying no group keys.
    const bare = { v: 1, collections: { team: { write: "members", read: "members" } }, members: { [ann.v.pub]: { role: "member" } } };
    const cert = await SEA.certify(ann.v.pub, [{ "#": "apps/app1/c/team", "+": "*" }], o);
    await raw.put(`~${o.pub}/apps/app1`, `mcert:${ann.v.pub}`, cert);
    await raw.put(`~${o.pub}/apps/app1`, "manifest", JSON.stringify(bare));
    await until(async () => (await ann.space.list({})).role === "member", 20000, "the member role");
    await assert.rejects(ann.space.op({ op: "add", collection: "team", value: "x" }), { message: "You are not a member of this app's data." });
    raw.close();
  } finally {
    await relay.stop();
  }
});

test("the owner removes a key two visitors wrote, and a clear leaves earlier records behind", { skip }, async () => {
  const relay = await startRelay();
  try {
    const { o, space } = await published(relay);
    const ann = await visitorOf(relay, o);
    const ben = await visitorOf(relay, o);
    assert.deepEqual(await ann.space.op({ op: "remove", collection: "guestbook", key: "nothing" }), { ok: true, key: "nothing", removed: false });
    // Without an arbiter a visitor cannot claim; the owner's put is the owner's.
    await assert.rejects(ann.space.op({ op: "claim", collection: "guestbook", key: "k", value: 1 }), {
      message: "Claims need the Brelin server, which this copy has no address for.",
    });
    await assert.rejects(ann.space.op({ op: "put", collection: "guestbook", key: "k", value: 1 }), { message: "Only the owner can put records." });
    await assert.rejects(ann.space.op({ op: "clear", collection: "guestbook" }), { message: "Only the owner can clear a collection." });
    await assert.rejects(ann.space.op({ op: "add", collection: "board", value: 1 }), { message: "Only the owner can change this." });
    await assert.rejects(ann.space.op({ op: "move", collection: "guestbook" }), { message: "Unknown change: move" });
    await assert.rejects(ann.space.op({ op: "add", collection: "nope" }), { message: "This page has no shared collection \u201cnope\u201d." });
    // Two visitors' records under one key (the owner's raw view shows both writers).
    for (const v of [ann, ben]) {
      const key = "same";
      await until(() => v.space.certs.cert, 20000, "the visitors' certificate");
      await v.space.write("guestbook", key, { at: Date.now(), updated: Date.now(), epoch: 0, v: v.v.pub.slice(0, 4) });
    }
    await until(() => Object.values(space.raw.guestbook || {}).filter((t) => typeof t === "string").length === 2, 20000, "both records");
    const removed = await space.op({ op: "remove", collection: "guestbook", key: "same" });
    assert.deepEqual([removed.ok, removed.removed], [true, true]);
    await listed(ann.space, "guestbook", (r) => r.length === 0);
    await ann.space.op({ op: "add", collection: "guestbook", value: "before the clear" });
    await listed(space, "guestbook", (r) => r.length === 1);
    const cleared = await space.op({ op: "clear", collection: "guestbook" });
    assert.deepEqual([cleared.ok, cleared.key], [true, null]);
    assert.equal(space.manifest.epochs.guestbook, 1);
    assert.deepEqual((await space.list({})).collections.guestbook.records, []);
    await until(() => ann.space.manifest.epochs.guestbook === 1, 20000, "the cleared manifest");
    await ann.space.op({ op: "add", collection: "guestbook", value: "after" });
    const rows = await listed(space, "guestbook", (r) => r.length === 1);
    assert.equal(rows[0].value, "after");
  } finally {
    await relay.stop();
  }
});

// A raw client holding a certificate it was given earlier writes one record past every host's checks; the
// write reaches the relay and the others' graphs (checked), and nobody's view shows it.
async function staleWrite(relay, p, o, name, cert, value) {
  const raw = await rawClient(relay, p);
  const stored = `stale${value.length}~${p.pub}`;
  const text = encodeRecord({ at: Date.now(), epoch: 0, v: value });
  const ack = await new Promise((resolve) =>
    raw.gun.get(`~${o.pub}/apps/app1/c/${name}`).get(stored).put(text, resolve, { opt: { cert } }),
  );
  raw.close();
  return { stored, ack };
}

async function arrivedUnseen(observers, name, stored, value) {
  for (const space of observers) {
    await until(() => typeof (space.raw[name] || {})[stored] === "string", 20000, "the stale write in the graph");
    const records = (await space.list({})).collections[name].records;
    assert.ok(!records.some((r) => r.value === value), `${value} shown`);
  }
}

test("stale certificates: a removed member, a closed page and a viewer write nothing anyone sees", { skip }, async () => {
  const relay = await startRelay();
  try {
    const { o, space } = await published(relay);
    const [mem, other, viewer, ann, ben] = [await visitorOf(relay, o), await visitorOf(relay, o), await visitorOf(relay, o), await visitorOf(relay, o), await visitorOf(relay, o)];
    for (const m of [mem, other]) await space.setMember({ pub: m.v.pub, epub: m.v.epub, name: "M" });
    await space.setMember({ pub: viewer.v.pub, epub: viewer.v.epub, role: "viewer", name: "V" });
    await until(async () => (await mem.space.list({})).role === "member" && mem.space.ring && mem.space.certs[`mcert:${mem.v.pub}`], 20000, "the member's certificate");
    const memberCert = mem.space.certs[`mcert:${mem.v.pub}`];
    await until(() => other.space.ring && viewer.space.certs.cert, 20000, "the other member's ring and the visitors' certificate");
    const visitorsCert = viewer.space.certs.cert;

    // The removed member: what they wrote while a member stays, moved in as the owner's; nothing later shows.
    await mem.space.op({ op: "add", collection: "team", value: "while a member" });
    await mem.space.op({ op: "add", collection: "notes", value: "open note" });
    await listed(space, "team", (r) => r.length === 1 && r[0].value === "while a member");
    await listed(space, "notes", (r) => r.length === 1);
    await space.removeMember(mem.v.pub);
    const kept = await listed(other.space, "team", (r) => r.length === 1 && "value" in r[0]);
    assert.deepEqual([kept[0].value, kept[0].author], ["while a member", `visitor:${mem.v.pub.slice(0, 64)}`]);
    assert.equal(space.certs[`mcert:${mem.v.pub}`], null);
    const late = await staleWrite(relay, mem.v, o, "team", memberCert, "after removal");
    assert.equal(late.ack.err, undefined);
    await arrivedUnseen([space, other.space], "team", late.stored, "after removal");
    // A removed member is a visitor: the open guestbook still takes what they add.
    await mem.space.op({ op: "add", collection: "guestbook", value: "as a visitor" });
    await listed(space, "guestbook", (r) => r.some((x) => x.value === "as a visitor"));

    // The viewer, with the public visitors' certificate: GUN takes the write, nobody shows it.
    const looked = await staleWrite(relay, viewer.v, o, "guestbook", visitorsCert, "from the viewer");
    assert.equal(looked.ack.err, undefined);
    await arrivedUnseen([space, ann.space], "guestbook", looked.stored, "from the viewer");

    // The page closed: the answers given so far stay, the certificate is withdrawn, a late answer shows nowhere.
    await ann.space.op({ op: "add", collection: "guestbook", value: "while open" });
    await listed(space, "guestbook", (r) => r.some((x) => x.value === "while open"));
    await space.setOpen(false);
    assert.equal(space.certs.cert, null);
    await until(async () => (await ben.space.list({})).open === false, 20000, "the closed page");
    const answers = await listed(ben.space, "guestbook", (r) => r.some((x) => x.value === "while open"));
    assert.deepEqual(answers.map((r) => [r.value, r.author]).sort(), [["as a visitor", mem.v.pub], ["while open", ann.v.pub]]);
    await assert.rejects(ann.space.op({ op: "add", collection: "guestbook", value: "x" }), { message: "This page is not taking answers now." });
    const closed = await staleWrite(relay, ann.v, o, "guestbook", visitorsCert, "after closing");
    await arrivedUnseen([space, ben.space], "guestbook", closed.stored, "after closing");

    // Open again: a new visitors' certificate, and visitors add again.
    await space.setOpen(true);
    assert.notEqual(space.certs.cert, null);
    assert.notEqual(space.certs.cert, visitorsCert);
    await until(() => ben.space.certs.cert === space.certs.cert, 20000, "the new certificate");
    await ben.space.op({ op: "add", collection: "guestbook", value: "reopened" });
    await listed(space, "guestbook", (r) => r.some((x) => x.value === "reopened"));
  } finally {
    await relay.stop();
  }
});

// Closing is an everyday act: a visitor's answers stay hers through a close and a reopen. Sealed to her and
// the owner, removable by her while closed and after, counted in her limit; nothing sent while closed shows,
// and it is taken out when the page opens again.
test("a closed page's answers stay their writers': readable, removable and counted after close and reopen", { skip }, async () => {
  const relay = await startRelay();
  try {
    const rules = { ...RULES, secrets: { write: "visitors", read: "private", perVisitor: 2 } };
    const { o, space } = await published(relay, rules);
    const [ann, ben] = [await visitorOf(relay, o), await visitorOf(relay, o)];
    await until(() => ann.space.certs.cert && ben.space.certs.cert, 20000, "the visitors' certificate");
    const visitorsCert = ann.space.certs.cert;
    const first = await ann.space.op({ op: "add", collection: "secrets", value: { pin: 1 } });
    const second = await ann.space.op({ op: "add", collection: "secrets", value: { pin: 2 } });
    await ben.space.op({ op: "add", collection: "secrets", value: { pin: 3 } });
    await listed(space, "secrets", (r) => r.length === 3 && r.every((x) => x.value));
    const own = (r) => r.filter((x) => x.mine).map((x) => [x.key, x.value, x.author]).sort((a, b) => a[1].pin - b[1].pin);

    await space.setOpen(false);
    assert.equal(space.certs.cert, null);
    assert.equal(typeof space.certs.rcert, "string");
    // Still hers, sealed to her: she reads both, Ben sees them unnamed and unread, the owner reads them.
    const closed = await listed(ann.space, "secrets", (r, page) => page.open === false && r.length === 3 && own(r).length === 2);
    assert.deepEqual(own(closed), [[first.key, { pin: 1 }, ann.v.pub], [second.key, { pin: 2 }, ann.v.pub]]);
    const atBen = await listed(ben.space, "secrets", (r, page) => page.open === false && r.length === 3);
    assert.deepEqual(atBen.filter((x) => !x.mine).map((x) => [x.author, "value" in x]), [["visitor", false], ["visitor", false]]);
    assert.deepEqual((await listed(space, "secrets", (r) => r.length === 3 && r.every((x) => x.value))).map((x) => x.author).sort(), [ann.v.pub, ann.v.pub, ben.v.pub].sort());
    await assert.rejects(ann.space.op({ op: "add", collection: "secrets", value: { pin: 4 } }), { message: "This page is not taking answers now." });
    // A write past her host with the old certificate shows nowhere.
    const late = await staleWrite(relay, ann.v, o, "guestbook", visitorsCert, "sent while closed");
    await arrivedUnseen([space, ben.space], "guestbook", late.stored, "sent while closed");
    // She takes one out while the page is closed.
    assert.deepEqual(await ann.space.op({ op: "remove", collection: "secrets", key: first.key }), { ok: true, key: first.key, removed: true, seq: ann.space.seq });
    await listed(space, "secrets", (r) => r.length === 2 && !r.some((x) => x.key === first.key));

    // Open again: the other answer is still hers; her limit counts it; what was sent while closed is gone.
    await space.setOpen(true);
    await until(() => ben.space.raw.guestbook[late.stored] === null, 20000, "the write sent while closed taken out");
    await until(() => ann.space.certs.cert === space.certs.cert && ann.space.manifest.open, 20000, "the reopened page");
    const reopened = await listed(ann.space, "secrets", (r) => own(r).length === 1);
    assert.deepEqual(own(reopened), [[second.key, { pin: 2 }, ann.v.pub]]);
    await ann.space.op({ op: "add", collection: "secrets", value: { pin: 5 } });
    await assert.rejects(ann.space.op({ op: "add", collection: "secrets", value: { pin: 6 } }), { message: "You can send up to 2 here." });
    assert.deepEqual(await ann.space.op({ op: "remove", collection: "secrets", key: second.key }), { ok: true, key: second.key, removed: true, seq: ann.space.seq });
    const left = await listed(space, "secrets", (r) => r.length === 2 && r.every((x) => x.value));
    assert.deepEqual(left.map((x) => [x.value.pin, x.author]).sort(), [[3, ben.v.pub], [5, ann.v.pub]]);
  } finally {
    await relay.stop();
  }
});

// A group's chat: the server lets members in and out by writing the manifest and hands nothing over. A message
// of someone who left keeps its place for those who saw it, across a restart of their host; what the one who
// left sends afterwards shows to nobody, and a newcomer, who never saw it count, shows none of theirs.
test("a group member who leaves keeps their messages in place; what they send after leaving shows nowhere", { skip }, async () => {
  const relay = await startRelay();
  try {
    const chat = { messages: { write: "members", read: "members" } };
    const { o, space } = await published(relay, chat);
    const [ann, ben] = [await visitorOf(relay, o), await visitorOf(relay, o)];
    const seen = memoryOutbox();
    const benHost = track(host(ben.v, relay, null, null, seen));
    const benSpace = benHost.space(o.pub, "app1");
    const cal = await pair();
    for (const [m, name] of [[ann.v, "Ann"], [ben.v, "Ben"], [cal, "Cal"]]) await space.setMember({ pub: m.pub, epub: m.epub, name });
    await until(() => ann.space.ring && ann.space.certs[`mcert:${ann.v.pub}`] && benSpace.ring, 20000, "the members' rings");
    const annCert = ann.space.certs[`mcert:${ann.v.pub}`];
    await ann.space.op({ op: "add", collection: "messages", value: { t: "hello" } });
    await listed(benSpace, "messages", (r) => r.length === 1 && r[0].value);
    await until(() => seen.map.size === 1, 20000, "what Ben saw, kept");

    // The server's change: Ann is no member any more; nothing of hers is moved in.
    const raw = await rawClient(relay, o);
    const members = { ...space.manifest.members };
    delete members[ann.v.pub];
    await raw.put(`~${o.pub}/apps/app1`, "manifest", JSON.stringify({ ...space.manifest, members }));
    await raw.put(`~${o.pub}/apps/app1`, `mcert:${ann.v.pub}`, null);
    raw.close();
    await until(() => !Object.hasOwn(benSpace.manifest.members, ann.v.pub), 20000, "Ann's leaving at Ben");
    const kept = await listed(benSpace, "messages", (r) => r.length === 1 && r[0].value);
    assert.deepEqual([kept[0].value, kept[0].author, kept[0].mine], [{ t: "hello" }, ann.v.pub, false]);
    assert.equal((await benSpace.members()).some((m) => m.pub === ann.v.pub), false);

    // Ann writes on with the certificate she kept: Ben's graph has it, Ben's view does not.
    const late = await staleWrite(relay, ann.v, o, "messages", annCert, "after leaving");
    assert.equal(late.ack.err, undefined);
    await arrivedUnseen([benSpace], "messages", late.stored, "after leaving");

    // Ben's host starts again: the message keeps its place; the late one still shows nowhere.
    benHost.close();
    const again = track(host(ben.v, relay, null, null, seen)).space(o.pub, "app1");
    await until(() => typeof (again.raw.messages || {})[late.stored] === "string", 20000, "the graph again");
    const after = await listed(again, "messages", (r) => r.length === 1 && r[0].value);
    assert.deepEqual([after[0].value, after[0].author], [{ t: "hello" }, ann.v.pub]);

    // A member whose host first opens the chat now never saw Ann's message count: none of hers shows there.
    const calSpace = track(host(cal, relay)).space(o.pub, "app1");
    await until(async () => (await calSpace.list({})).role === "member" && calSpace.ring, 20000, "Cal's ring");
    await until(() => typeof (calSpace.raw.messages || {})[late.stored] === "string", 20000, "the graph at Cal");
    assert.deepEqual((await calSpace.list({})).collections.messages.records, []);
  } finally {
    await relay.stop();
  }
});

// Someone who may not write somewhere until the owner's change (a visitor of a closed page, a removed member,
// a viewer) writes there with a certificate they kept; after the change they may, and nothing of what they
// sent before it shows or stays.
test("rights given back show nothing sent while they were withheld; a page closed before moving in shows its answers again", { skip }, async () => {
  const relay = await startRelay();
  try {
    const { o, space } = await published(relay);
    const [mem, viewer, ann, ben] = [await visitorOf(relay, o), await visitorOf(relay, o), await visitorOf(relay, o), await visitorOf(relay, o)];
    await space.setMember({ pub: mem.v.pub, epub: mem.v.epub, name: "M" });
    await space.setMember({ pub: viewer.v.pub, epub: viewer.v.epub, role: "viewer", name: "V" });
    await until(async () => (await mem.space.list({})).role === "member" && mem.space.ring && mem.space.certs[`mcert:${mem.v.pub}`], 20000, "the member's certificate");
    const memberCert = mem.space.certs[`mcert:${mem.v.pub}`];
    await until(() => ann.space.certs.cert && viewer.space.certs.cert, 20000, "the visitors' certificate");
    const visitorsCert = ann.space.certs.cert;
    const gone = async (observers, name, stored) => {
      for (const s of [space, ...observers]) await until(() => s.raw[name][stored] === null, 20000, `${stored} taken out`);
    };

    // Closed, then open again: the answer sent meanwhile is taken out; answers go in again.
    await space.setOpen(false);
    const closed = await staleWrite(relay, ann.v, o, "guestbook", visitorsCert, "while closed");
    await arrivedUnseen([space, ben.space], "guestbook", closed.stored, "while closed");
    await space.setOpen(true);
    await gone([ben.space], "guestbook", closed.stored);
    await until(() => ann.space.certs.cert === space.certs.cert, 20000, "the new certificate");
    await ann.space.op({ op: "add", collection: "guestbook", value: "reopened" });
    const open = await listed(ben.space, "guestbook", (r) => r.some((x) => x.value === "reopened"));
    assert.deepEqual(open.map((r) => r.value), ["reopened"]);

    // Removed, then shared with again: what they sent in between stays out; what they send now shows.
    await space.removeMember(mem.v.pub);
    const between = await staleWrite(relay, mem.v, o, "team", memberCert, "while removed");
    await arrivedUnseen([space], "team", between.stored, "while removed");
    await space.setMember({ pub: mem.v.pub, epub: mem.v.epub, name: "M" });
    await gone([mem.space], "team", between.stored);
    await until(() => typeof mem.space.certs[`mcert:${mem.v.pub}`] === "string" && mem.space.certs[`mcert:${mem.v.pub}`] !== memberCert && mem.space.ring && Object.keys(mem.space.ring).length === 2, 20000, "the member's new certificate and ring");
    await mem.space.op({ op: "add", collection: "team", value: "member again" });
    const team = await listed(space, "team", (r) => r.some((x) => x.value === "member again"));
    assert.deepEqual(team.map((r) => r.value), ["member again"]);

    // A viewer no more is a visitor: what they sent as a viewer stays out.
    const looked = await staleWrite(relay, viewer.v, o, "guestbook", visitorsCert, "as a viewer");
    await arrivedUnseen([space], "guestbook", looked.stored, "as a viewer");
    await space.removeMember(viewer.v.pub);
    await gone([ben.space], "guestbook", looked.stored);
    assert.deepEqual((await ben.space.list({})).collections.guestbook.records.map((r) => r.value), ["reopened"]);

    // A page closed by an earlier version, which moved nothing in and marked no time of closing: its answers,
    // hidden while it is closed, cannot be told from ones sent after closing and show again when it reopens.
    await ben.space.op({ op: "add", collection: "guestbook", value: "before the old close" });
    await listed(space, "guestbook", (r) => r.some((x) => x.value === "before the old close"));
    const raw = await rawClient(relay, o);
    const { closedAt, ...older } = { ...space.manifest, open: false };
    assert.equal(closedAt, undefined);
    await raw.put(`~${o.pub}/apps/app1`, "manifest", JSON.stringify(older));
    raw.close();
    await listed(ann.space, "guestbook", (r) => r.length === 0);
    await until(() => space.manifest.open === false, 20000, "the older close at the owner");
    await space.setOpen(true);
    const back = await listed(ann.space, "guestbook", (r) => r.length === 2);
    assert.deepEqual(back.map((r) => [r.value, r.author]), [["reopened", ann.v.pub], ["before the old close", ben.v.pub]]);
    // Closing now keeps the answers as their writers' and marks the time.
    await space.setOpen(false);
    assert.equal(typeof space.manifest.closedAt, "number");
    const kept = await listed(ann.space, "guestbook", (r, page) => page.open === false && r.length === 2);
    assert.deepEqual(kept.map((r) => [r.value, r.author, r.mine]), [["reopened", ann.v.pub, true], ["before the old close", ben.v.pub, false]]);
  } finally {
    await relay.stop();
  }
});

test("what someone signs into the owner's app root, into a collection without a certificate, or into the arbiter's decisions counts for nobody", { skip }, async () => {
  const relay = await startRelay();
  try {
    const o = await pair();
    const arbiter = await startArbiter(relay, o.pub, "app1", ["guestbook"]);
    const first = await published(relay, RULES, arbiter.pub, o);
    await first.space.setOpen(false);
    const mallory = await visitorOf(relay, o, arbiter.pub);
    const ann = await visitorOf(relay, o, arbiter.pub);
    await until(async () => (await mallory.space.list({})).open === false, 20000, "the closed page");
    const root = `~${o.pub}/apps/app1`;
    const rootAt = async (key) => ((await atRelay(relay, root)) || { _: { ">": {} } })._[">"][key] || 0;

    // While the owner is away, a manifest opening the page and naming mallory a member: GUN takes it, and
    // it is all a newcomer finds, yet nobody follows it.
    first.owner.close();
    const forged = JSON.stringify({ ...first.space.manifest, open: true, members: { [mallory.v.pub]: { role: "member", name: "M" } } });
    const ack = await forgedPut(relay, mallory.v, root, "manifest", forged);
    assert.equal(ack.err, undefined);
    await until(async () => (await rootAt("manifest")) === ack.state, 20000, "the forged manifest at the relay");
    const newcomer = await visitorOf(relay, o, arbiter.pub);
    await assert.rejects(newcomer.space.list({}), { message: "This page shares nothing yet, or the server cannot be reached." });
    for (const s of [mallory.space, ann.space]) {
      const page = await s.list({});
      assert.deepEqual([page.open, page.role], [false, "visitor"]);
    }
    await assert.rejects(mallory.space.op({ op: "add", collection: "team", value: "x" }), { message: "This page is not taking answers now." });

    // The owner publishes again; a running owner writes its own manifest back over a forged one at once.
    const owner = track(host(o, relay, arbiter.pub));
    const space = owner.space(o.pub, "app1");
    await space.publish({ collections: RULES, open: false });
    await until(async () => (await newcomer.space.list({}).catch(() => null))?.open === false, 20000, "the owner's manifest");
    const again = await forgedPut(relay, mallory.v, root, "manifest", forged);
    await until(
      async () => ((node) => node && node._[">"].manifest > again.state && !node.manifest.includes('"*"'))(await atRelay(relay, root)),
      20000,
      "the owner's manifest written again",
    );
    assert.deepEqual([(await newcomer.space.list({})).open, space.manifest.open], [false, false]);

    // Records put without any certificate where mallory may not write: the owner's board, a members' collection.
    for (const name of ["board", "team"]) {
      const stored = `k~${mallory.v.pub}`;
      assert.equal((await forgedPut(relay, mallory.v, `${root}/c/${name}`, stored, encodeRecord({ at: Date.now(), epoch: 0, v: "forged" }))).err, undefined);
      await arrivedUnseen([space, ann.space], name, stored, "forged");
    }

    // A decision in the arbiter's place giving the seat to mallory: Ann's claim is decided by the arbiter.
    await space.setOpen(true);
    const claims = `~${arbiter.pub}/claims/${o.pub}/app1/guestbook`;
    assert.equal((await forgedPut(relay, mallory.v, claims, "seat", encodeClaim(mallory.v.pub, Date.now()))).err, undefined);
    await until(() => ann.space.certs.cert === space.certs.cert, 20000, "the new certificate");
    const won = await ann.space.op({ op: "claim", collection: "guestbook", key: "seat", value: "ann" });
    assert.equal(won.ok, true);
    const rows = await listed(space, "guestbook", (r) => r.length === 1);
    assert.deepEqual([rows[0].key, rows[0].author], ["seat", ann.v.pub]);
    arbiter.close();
  } finally {
    await relay.stop();
  }
});

test("a record taken out or replaced by someone else than its writer stays, and its writer puts it back for newcomers", { skip }, async () => {
  const relay = await startRelay();
  try {
    const { o, space } = await published(relay);
    const [ann, mallory] = [await visitorOf(relay, o), await visitorOf(relay, o)];
    const { key } = await ann.space.op({ op: "add", collection: "guestbook", value: "ann's" });
    await space.op({ op: "put", collection: "board", key: "news", value: "the owner's" });
    const both = async (s) => {
      const page = await s.list({});
      return [page.collections.guestbook.records.map((r) => r.value), page.collections.board.records.map((r) => r.value)];
    };
    await until(async () => (await both(mallory.space))[0].length === 1 && (await both(mallory.space))[1].length === 1, 20000, "both records at mallory");
    const gb = `~${o.pub}/apps/app1/c/guestbook`;
    const board = `~${o.pub}/apps/app1/c/board`;
    const removal = await forgedPut(relay, mallory.v, gb, `${key}~${ann.v.pub}`, null);
    const replaced = await forgedPut(relay, mallory.v, board, "news", encodeRecord({ at: Date.now(), epoch: 0, v: "mallory's" }));
    assert.deepEqual([removal.err, replaced.err], [undefined, undefined]);
    const settled = async (soul, stored, state) => {
      const node = await atRelay(relay, soul);
      return node && node._[">"][stored] > state && typeof node[stored] === "string" && !node[stored].includes(mallory.v.pub);
    };
    await until(async () => (await settled(gb, `${key}~${ann.v.pub}`, removal.state)) && (await settled(board, "news", replaced.state)), 20000, "the writers' records put back");
    const newcomer = await visitorOf(relay, o);
    const expected = [["ann's"], ["the owner's"]];
    for (const s of [space, ann.space, mallory.space, newcomer.space])
      assert.deepEqual(await until(async () => ((r) => (r[0].length && r[1].length ? r : null))(await both(s)), 20000, "the records"), expected);
  } finally {
    await relay.stop();
  }
});

/**
 * Holds SEA's check of every signed text `older` matches until one `newer` matches has been checked, as when a
 * first read's check ends last. `counts` says how many were held and how many of them ended since.
 */
function checkedLast(older, newer) {
  const verify = SEA.verify;
  const counts = { held: 0, ended: 0 };
  let newerChecked;
  const checked = new Promise((resolve) => (newerChecked = resolve));
  const after = (cb, then) => (...args) => {
    const result = cb && cb(...args);
    then();
    return result;
  };
  SEA.verify = function (data, pub, cb, opt) {
    const text = typeof data === "string" ? data : JSON.stringify(data);
    if (older(text)) {
      counts.held++;
      return checked.then(() => verify.call(SEA, data, pub, after(cb, () => counts.ended++), opt));
    }
    return verify.call(SEA, data, pub, newer(text) ? after(cb, newerChecked) : cb, opt);
  };
  return { counts, restore: () => (SEA.verify = verify) };
}

test("a first read checked after a newer write leaves the newer value: the page closed, a record replaced", { skip }, async () => {
  const relay = await startRelay();
  try {
    const { o, space } = await published(relay);
    await space.op({ op: "put", collection: "board", key: "news", value: "first" });
    const manifest = (open) => (text) => text.includes("manifest") && new RegExp(`open\\\\*":${open}`).test(text);
    const record = (v) => (text) => text.includes("news") && text.includes(v);
    const cases = [
      ["the page closed as a visitor opens it", manifest(true), manifest(false), () => space.setOpen(false), async (s) => (await s.list({})).open === false],
      [
        "a record replaced as a visitor opens its collection",
        record("first"),
        record("second"),
        () => space.op({ op: "put", collection: "board", key: "news", value: "second" }),
        async (s) => (await s.list({})).collections.board.records.map((r) => r.value).join() === "second",
      ],
    ];
    for (const [name, older, newer, change, shows] of cases) {
      const hold = checkedLast(older, newer);
      try {
        const visitor = await visitorOf(relay, o);
        await until(() => hold.counts.held > 0, 20000, `the first read held (${name})`);
        await change();
        await until(() => hold.counts.ended === hold.counts.held, 20000, `the first read checked (${name})`);
        await until(() => shows(visitor.space), 20000, name);
      } finally {
        hold.restore();
      }
    }
  } finally {
    await relay.stop();
  }
});
