// The shared-data host against a real GUN relay on loopback: publishing, visitors, private values, claims,
// a relay that goes away, members and their key ring, access codes and refused writes.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { Gun, SEA, host, pair, startArbiter, startRelay, unavailable, until } from "./gun-kit.mjs";

const skip = unavailable || false;
const open = [];
const track = (h) => (open.push(h), h);
after(() => {
  for (const h of open) h.close();
});

const RULES = {
  guestbook: { write: "visitors", read: "public" },
  secrets: { write: "visitors", read: "private" },
  board: { write: "owner" },
  team: { write: "members", read: "members" },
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
    const page = await mine.list({});
    assert.equal(page.role, "owner");
    assert.equal(page.synced, true);
    assert.deepEqual(await mine.list({ since: page.seq }), { seq: page.seq, unchanged: true });
    assert.equal((await theirs.list({})).role, "visitor");
  } finally {
    await relay.stop();
  }
});
