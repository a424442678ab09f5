// Shared data in a browser page as the host page runs it: GUN and SEA loaded from the page's assets, the
// copy kept in IndexedDB, a record written through a loopback relay and a draft in local storage, both
// listed again after the page restarts with the relay gone.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { openBrowser, unavailable } from "./browser.mjs";
import { startTestHost } from "./test-host.mjs";
import { SEA, startRelay, unavailable as noGun } from "../data/gun-kit.mjs";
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
});
