// The sharing pages' pure helpers: tile colours, address lists and the mailto address, the gallery's
// picture cache, and the inbox watcher's told list, interval, counter and sentences.
import { test } from "node:test";
import assert from "node:assert/strict";
import { pictureSrc, tileBackground, tileHue, tileInitial } from "../js/core/tile.js";
import { inviteListOk, looksLikeEmail, mailtoAddress, splitAddresses } from "../js/core/addresses.js";
import { checkIntervalMs, counterText, noticeFor, sortTold, waitingItems, withoutAccessKeys } from "../js/inbox-count.js";
import { putThumb, readThumbs, saveThumbs, THUMBS_KEY } from "../js/commands/thumb-cache.js";

test("tileHue folds the code points by h = (h × 31 + c) mod 360", () => {
  const byHand = (s) => [...s].reduce((h, c) => (h * 31 + c.codePointAt(0)) % 360, 0);
  for (const title of ["", "A", "Clock", "Ünïcode 🎹 tiles", "x".repeat(500)]) assert.equal(tileHue(title), byHand(title));
  assert.equal(tileHue("A"), 65);
  assert.equal(tileHue("AB"), (65 * 31 + 66) % 360);
  // An astral character counts once, by its code point, not as two halves.
  assert.equal(tileHue("🎹"), 0x1f3b9 % 360);
  const h = tileHue("Clock");
  assert.equal(tileBackground("Clock"), `linear-gradient(135deg, hsl(${h} 70% 62%), hsl(${(h + 40) % 360} 65% 48%))`);
});

test("a tile's initial is the first character upper-cased, ? when blank; only image data covers a tile", () => {
  assert.deepEqual(["clock", "  ", "", null, "ßig", "🎹 piano"].map(tileInitial), ["C", "?", "?", "?", "SS", "🎹"]);
  assert.equal(pictureSrc("data:image/png;base64,AAAA"), "data:image/png;base64,AAAA");
  for (const bad of ["https://x.example/a.png", "javascript:alert(1)", "data:text/html,<b>", 42, null])
    assert.equal(pictureSrc(bad), null);
});

test("addresses split at white space, commas and semicolons; 20 go, 21 do not", () => {
  assert.deepEqual(splitAddresses(" a@x.io,b@y.io;\n c@z.io\t ,; "), ["a@x.io", "b@y.io", "c@z.io"]);
  assert.deepEqual(splitAddresses(""), []);
  const list = (n) => splitAddresses(Array.from({ length: n }, (_, i) => `p${i}@x.io`).join(", "));
  assert.equal(inviteListOk(list(20)), true);
  assert.equal(inviteListOk(list(21)), false);
  assert.equal(inviteListOk(list(0)), false);
});

test("an address needs one @ with something before it and a dot with something on both sides after it", () => {
  const cases = [
    ["ann@example.org", true],
    ["a@b.c", true],
    ["a@b.c.d", true],
    ["@b.c", false],
    ["a@.c", false],
    ["a@bc.", false],
    ["a@bc", false],
    ["a b@c.d", false],
    ["a@b@c.d", false],
    ["", false],
  ];
  for (const [text, ok] of cases) assert.equal(looksLikeEmail(text), ok, text);
});

test("the mailto address keeps @, joins by commas and sends line breaks as CR LF", () => {
  const url = mailtoAddress(["ann@x.io", "bo+b@y.io"], "Hi & bye", "one\ntwo\r\nthree\rfour");
  assert.equal(
    url,
    "mailto:ann@x.io,bo%2Bb@y.io?subject=Hi%20%26%20bye&body=one%0D%0Atwo%0D%0Athree%0D%0Afour",
  );
  assert.equal(mailtoAddress([], "", ""), "mailto:?subject=&body=");
});

test("the check interval: 1 gives 3 minutes, none gives 10, others as they are", () => {
  assert.equal(checkIntervalMs(1), 3 * 60000);
  assert.equal(checkIntervalMs(undefined), 10 * 60000);
  assert.equal(checkIntervalMs(null), 10 * 60000);
  assert.equal(checkIntervalMs("x"), 10 * 60000);
  assert.equal(checkIntervalMs(25), 25 * 60000);
});

test("the told list is replaced by the current ids, so an item that comes back is told again", () => {
  const apps = [{ id: 7, from_name: "Ann", title: "Clock" }];
  const first = sortTold([], waitingItems(apps, [{ id: 7, from_name: "Bo", group_name: "G" }], []));
  assert.deepEqual(first.fresh.map((i) => i.id), ["7", "gi7"]);
  assert.deepEqual(first.told, ["7", "gi7"]);
  const same = sortTold(first.told, waitingItems(apps, [{ id: 7 }], []));
  assert.deepEqual(same.fresh, []);
  const gone = sortTold(same.told, waitingItems([], [], []));
  assert.deepEqual(gone.told, []);
  const back = sortTold(gone.told, waitingItems(apps, [], [{ id: 3 }]));
  assert.deepEqual(back.fresh.map((i) => i.id), ["7", "gr3"]);
  // A damaged stored list counts as empty.
  assert.equal(sortTold("nonsense", waitingItems(apps)).fresh.length, 1);
});

test("the counter shows 99+ above 99", () => {
  assert.deepEqual([1, 99, 100, 150].map(counterText), ["1", "99", "99+", "99+"]);
});

test("one new item gives its sender's sentence, several the count sentence", () => {
  const where = withoutAccessKeys("S&hare > View &Inbox && more");
  assert.equal(where, "Share > View Inbox & more");
  const one = noticeFor(waitingItems([{ id: 1, from_name: "", from_email: "ann@x.io", title: "Clock" }]), where);
  assert.deepEqual(one, { key: "inbox.notify.app", params: { name: "ann@x.io", title: "Clock", where } });
  const invite = noticeFor(waitingItems([], [{ id: 2, from_name: "Bo", group_name: "Band" }]), where);
  assert.deepEqual(invite, { key: "inbox.notify.invite", params: { name: "Bo", group: "Band", where } });
  const ask = noticeFor(waitingItems([], [], [{ id: 2, from_name: "Cy", group_name: "Band" }]), where);
  assert.equal(ask.key, "inbox.notify.request");
  const three = noticeFor(waitingItems([{ id: 1 }, { id: 2 }, { id: 3 }]), where);
  assert.deepEqual(three, { key: "inbox.notify.count", params: { n: 3, where } });
});

/** A storage that refuses a text longer than `quota` characters, as the page's storage refuses one. */
function quotaStorage(quota) {
  const items = new Map();
  return {
    getItem: (k) => (items.has(k) ? items.get(k) : null),
    setItem(k, v) {
      if (k.length + String(v).length > quota) throw new Error("QuotaExceededError");
      items.set(k, String(v));
    },
    removeItem: (k) => items.delete(k),
    items,
  };
}

test("the picture cache keeps the newest 200 and halves the oldest while the storage refuses it", () => {
  const storage = quotaStorage(5_000_000);
  const cache = readThumbs(storage);
  cache.me = "me-1";
  const data = "data:image/webp;base64," + "A".repeat(50_000);
  for (let i = 0; i < 250; i++) putThumb(cache, `o/${i}`, `r${i}`, data);
  const halvings = saveThumbs(storage, cache);
  assert.equal(halvings, 2);
  const saved = readThumbs(storage);
  assert.equal(saved.me, "me-1");
  const keys = [...saved.pictures.keys()];
  // 250 → the newest 200 → 100 → 50, which fits under 5 MB; the newest stay, in their order.
  assert.equal(keys.length, 50);
  assert.equal(keys[0], "o/200");
  assert.equal(keys.at(-1), "o/249");
  // Storing a picture again moves it to the end of the order.
  putThumb(saved, "o/200", "r9", "data:image/png;base64,B");
  assert.equal([...saved.pictures.keys()].at(-1), "o/200");
});

test("a cache that cannot fit at all ends empty, and a blocked or damaged storage reads as empty", () => {
  const storage = quotaStorage(10);
  const cache = { pictures: new Map([["o/1", { rev: "1", data: "data:image/png;base64,AAAA" }]]), me: null };
  assert.equal(saveThumbs(storage, cache), 1);
  assert.equal(cache.pictures.size, 0);
  const blocked = { getItem: () => { throw new Error("blocked"); }, setItem: () => { throw new Error("blocked"); } };
  assert.equal(readThumbs(blocked).pictures.size, 0);
  assert.equal(saveThumbs(blocked, { pictures: new Map(), me: null }), 0);
  const damaged = quotaStorage(1000);
  damaged.items.set(THUMBS_KEY, "{not json");
  assert.equal(readThumbs(damaged).pictures.size, 0);
});

test("deleting one's own app forgets its gallery picture through the _me owner id", async () => {
  const { forgetOwnThumb } = await import("../js/commands/thumb-cache.js");
  const storage = quotaStorage(100_000);
  const cache = readThumbs(storage);
  cache.me = "me-1";
  putThumb(cache, "me-1/5", "1", "data:image/png;base64,A");
  putThumb(cache, "other/5", "1", "data:image/png;base64,B");
  saveThumbs(storage, cache);
  forgetOwnThumb(storage, 5);
  assert.deepEqual([...readThumbs(storage).pictures.keys()], ["other/5"]);
  // Without a known owner id nothing is forgotten.
  const bare = quotaStorage(100_000);
  const c2 = readThumbs(bare);
  putThumb(c2, "me-1/5", "1", "data:image/png;base64,A");
  saveThumbs(bare, c2);
  forgetOwnThumb(bare, 5);
  assert.equal(readThumbs(bare).pictures.size, 1);
});
