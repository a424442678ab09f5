// Shared data in a browser page as the host page runs it: GUN and SEA loaded from the page's assets, the
// copy kept in IndexedDB, a record written through a loopback relay and a draft in local storage, both
// listed again after the page restarts with the relay gone; and a write made while the relay is down, kept
// over a restart and sent once the relay is back.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { openBrowser, unavailable } from "./browser.mjs";
import { startTestHost } from "./test-host.mjs";
import { SEA, host as nodeHost, startRelay, unavailable as noGun, until } from "../data/gun-kit.mjs";
import { UI_ROOT } from "../page-globals.mjs";

const GUN_DIR = path.resolve(process.env.BRELIN_UI_GUN || path.join(UI_ROOT, "../build/ui-gun"));
const noVendor = fs.existsSync(path.join(GUN_DIR, "vendor/gun/sea.js")) ? "" : `GUN is not unpacked in ${GUN_DIR}`;

describe("shared data in the page", { skip: unavailable || noGun || noVendor || false }, () => {
  let browser, host, relay, page;
  before(async () => {
    browser = await openBrowser();
    host = await startTestHost();
    relay = await startRelay();
  });
  after(async () => {
    await browser?.close();
    await host?.close();
    await relay?.stop();
  });

  const open = async (identity) => {
    await page?.close();
    page = await browser.newPage();
    await page.goto(host.url + "tests/page/shared-fixture.html");
    await page.waitForFunction(() => window.ready === true);
    await page.evaluate((id) => (window.identity = id), identity);
  };

  test("a record and a draft survive a restart with the relay down", async () => {
    const pair = await SEA.pair();
    const identity = { account: "acct-1", relay: relay.url, arbiter: null, pair };
    const space = { gun: { owner: pair.pub, uid: "app1" } };
    const draft = { unpublished: true, app: "d1", collections: { notes: {} } };
    await open(identity);
    const written = await page.evaluate(
      async ([space, draft]) => {
        await window.shared.publishSpace({ uid: "app1", collections: { notes: { write: "owner" } } });
        const put = await window.shared.serveShared(space, "shared_op", { op: "put", collection: "notes", key: "a", value: "kept" });
        const add = await window.shared.serveShared(draft, "shared_op", { op: "add", collection: "notes", value: "draft" });
        return { put, add };
      },
      [space, draft],
    );
    assert.equal(written.put.synced, true);
    assert.equal(written.add.ok, true);
    // GUN's IndexedDB store writes in batches: give it a moment, then the page goes and the relay with it.
    await page.waitForTimeout(1000);
    await relay.stop();
    await open(identity);
    // The records come from the store after the manifest: ask until they are there, as an app's watch does.
    const again = await page.evaluate(
      async ([space, draft]) => {
        const end = Date.now() + 20000;
        let gun = await window.shared.serveShared(space, "shared_list", {});
        while (!gun.collections.notes.records.length && Date.now() < end) {
          await new Promise((r) => setTimeout(r, 100));
          gun = await window.shared.serveShared(space, "shared_list", {});
        }
        return { gun, draft: await window.shared.serveShared(draft, "shared_list", {}) };
      },
      [space, draft],
    );
    assert.deepEqual(again.gun.collections.notes.records.map((r) => [r.key, r.value, r.author]), [["a", "kept", "owner"]]);
    assert.equal(again.gun.synced, true);
    assert.deepEqual(again.draft.collections.notes.records.map((r) => r.value), ["draft"]);
    assert.deepEqual(page.errors, []);
  });

  // The page asks its own copy until the space lists a record, or is `synced` (bounded); the last answer.
  const listUntil = (space, what) =>
    page.evaluate(
      async ([space, what]) => {
        const end = Date.now() + 30000;
        for (;;) {
          const got = await window.shared.serveShared(space, "shared_list", {});
          const holds = what === "synced" ? got.synced : got.collections.notes.records.length > 0;
          if (holds || Date.now() > end) return got;
          await new Promise((r) => setTimeout(r, 100));
        }
      },
      [space, what],
    );
  const rows = (page) => page.collections.notes.records.map((r) => [r.key, r.value]);

  test("a write made with the relay down reaches it after a restart, once it is back", async () => {
    await relay.stop();
    relay = await startRelay();
    const pair = await SEA.pair();
    const identity = { account: "acct-2", relay: relay.url, arbiter: null, pair };
    const space = { gun: { owner: pair.pub, uid: "app2" } };
    await open(identity);
    await page.evaluate(() => window.shared.publishSpace({ uid: "app2", collections: { notes: { write: "owner" } } }));
    const { port, dir } = relay;
    await relay.stop();
    const put = await page.evaluate(
      (space) => window.shared.serveShared(space, "shared_op", { op: "put", collection: "notes", key: "b", value: "offline" }),
      space,
    );
    assert.equal(put.synced, false);
    // The page keeps the waiting write in its own database; once it is there, the page restarts while the
    // relay is still down: the record is listed from the page's copy, and the write still waits.
    await page.evaluate(async () => {
      const { outboxStore } = await import("/js/data/outbox-store.js");
      const end = Date.now() + 20000;
      while ((await outboxStore("brelin-outbox-acct-2").load()).length !== 1) {
        if (Date.now() > end) throw new Error("the waiting write was not kept");
        await new Promise((r) => setTimeout(r, 100));
      }
    });
    await open(identity);
    const waiting = await listUntil(space, "records");
    assert.deepEqual(rows(waiting), [["b", "offline"]]);
    assert.equal(waiting.synced, false);
    relay = await startRelay({ port, dir });
    const sent = await listUntil(space, "synced");
    assert.equal(sent.synced, true);
    assert.deepEqual(rows(sent), [["b", "offline"]]);
    // Someone else, reading from the relay alone, finds it.
    const other = nodeHost(await SEA.pair(), relay);
    try {
      const seen = await until(async () => {
        const got = await other.space(pair.pub, "app2").list({});
        return got.collections.notes.records.length ? got : null;
      }, 30000, "the record on the relay");
      assert.deepEqual(rows(seen), [["b", "offline"]]);
    } finally {
      other.close();
    }
    assert.deepEqual(page.errors, []);
  });
});
