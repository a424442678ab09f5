// The sharing cards against the program's real back end: the page's calls go through the real IPC entry and
// dispatcher of the page-test host, whose library server is a loopback fake of the Brelin server written here
// (with a real loopback GUN relay when a page keeps shared data).
// What strangers send (a gallery listing, an inbox entry, a page's title) is shown as text, never as markup.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { createHash } from "node:crypto";
import { openBrowser, unavailable } from "./browser.mjs";
import { realHostUnavailable, startRealHost } from "./real-host.mjs";
import { runCommand, waitCaption } from "./sharing-kit.mjs";
import { until } from "./stage-kit.mjs";
import { SEA, host as dataHost, startRelay, unavailable as noGun, until as eventually } from "../data/gun-kit.mjs";

const EVIL = '<img src=x onerror="window.__pwned=1"><b>bold</b>';
const LONG = "Supercalifragilisticexpialidocious".repeat(8);
const now = () => Math.floor(Date.now() / 1000);

// A 16 × 12 baseline JPEG (JFIF, one scan, end marker).
const JPEG = Buffer.from(
  "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAMCAgICAgMCAgIDAwMDBAYEBAQEBAgGBgUGCQgKCgkICQkKDA8MCgsOCwkJDRENDg8QEBEQCgwSExIQEw8QEBD/2wBDAQMDAwQDBAgEBAgQCwkLEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBD/wAARCAAMABADAREAAhEBAxEB/8QAFQABAQAAAAAAAAAAAAAAAAAAAAj/xAAUEAEAAAAAAAAAAAAAAAAAAAAA/8QAFgEBAQEAAAAAAAAAAAAAAAAAAAcJ/8QAFBEBAAAAAAAAAAAAAAAAAAAAAP/aAAwDAQACEQMRAD8AnRDGqYAAD//Z",
  "base64",
);
const segment = (marker, payload) => {
  const body = Buffer.from(payload, "binary");
  return Buffer.concat([Buffer.from([0xff, marker, (body.length + 2) >> 8, (body.length + 2) & 0xff]), body]);
};
// The latitude 52° 22′ 12.34″ as Exif's three rationals, and an Exif record whose GPS directory holds it.
const LATITUDE = Buffer.from([0, 0, 0, 0x34, 0, 0, 0, 1, 0, 0, 0, 0x16, 0, 0, 0, 1, 0, 0, 4, 0xd2, 0, 0, 0, 0x64]);
const EXIF = segment(
  0xe1,
  Buffer.concat([
    Buffer.from("Exif\0\0MM\0\x2a\0\0\0\x08\0\x01\x88\x25\0\x04\0\0\0\x01\0\0\0\x1a\0\0\0\0", "binary"),
    Buffer.from("\0\x02\0\x01\0\x02\0\0\0\x02N\0\0\0\0\x02\0\x05\0\0\0\x03\0\0\0\x38\0\0\0\0", "binary"),
    LATITUDE,
  ]).toString("binary"),
);
// A phone's photo: a comment, Exif with the place and XMP before the picture; behind its scan, where the end
// marker should be, Exif again.
const PHOTO = Buffer.concat([
  JPEG.subarray(0, 2),
  segment(0xfe, "taken at home"),
  EXIF,
  segment(0xe1, "http://ns.adobe.com/xap/1.0/\0<x:xmpmeta>52,22.2N</x:xmpmeta>"),
  JPEG.subarray(2, JPEG.length - 2),
  EXIF,
]);

/** A loopback fake of the Brelin server: `routes` maps "METHOD /path" (no query) to a function answering
 * [status, body]; anything else answers 404. `requests` holds every request, its query included. */
async function fakeServer(routes) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (b) => chunks.push(b));
    req.on("end", () => {
      const body = Buffer.concat(chunks).toString("utf8");
      const url = new URL(req.url, "http://x");
      requests.push({ method: req.method, path: url.pathname, target: req.url, body });
      const files = /^\/v1\/site\/files\/([0-9a-f]{64})$/.exec(url.pathname);
      if (req.method === "PUT" && files) requests.at(-1).bytes = Buffer.concat(chunks);
      const route = routes[`${req.method} ${url.pathname}`] || routes[`${req.method} ${url.pathname.replace(/[^/]+$/, "*")}`];
      const [status, answer] = route ? route(url, body) : [404, { error: "no such route" }];
      const text = typeof answer === "string" ? answer : JSON.stringify(answer);
      res.writeHead(status, { "content-type": "application/json" });
      res.end(text);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  routes["GET /v1/health"] ||= () => [200, { name: "moxalt-server", version: "1.4.0", protocol: 2, public_pages: true }];
  return { url: `http://127.0.0.1:${server.address().port}`, requests, routes, close: () => (server.closeAllConnections(), new Promise((r) => server.close(r))) };
}

// The page booted against the host: the first run's intro skipped when it plays, the message box ready.
async function bootPage(browser, host) {
  const page = await browser.newPage();
  await page.goto(host.url);
  await until(page, () => document.querySelector("#intro .intro-skip") || (!document.getElementById("app").classList.contains("booting") && !document.getElementById("intro")));
  if (await page.$("#intro .intro-skip")) {
    await page.keyboard.press("Escape");
    await page.waitForSelector('#intro[data-scene="end"]');
    await page.keyboard.press("Escape");
    await page.waitForSelector("#intro", { state: "detached" });
  }
  return page;
}

// Nothing a stranger wrote ran or became an element.
async function assertInert(page) {
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.evaluate(() => document.querySelectorAll("#card img[src='x'], #card b").length), 0);
}

describe("sharing cards against the real back end", { skip: unavailable || realHostUnavailable || false }, () => {
  let browser;
  before(async () => {
    browser = await openBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test("/discover: a hostile listing is shown as text, a long title wraps, an unreadable answer is a sentence", async () => {
    const listed = { owner: "o-1", owner_name: EVIL, id: 7, title: `${EVIL} ${LONG}`, prompt: EVIL, updated: now() - 60, description: EVIL };
    const server = await fakeServer({
      "GET /v1/public/apps": () => [200, { apps: [listed], next: null, total: 1, all: 1, mine: 0, designs: [] }],
    });
    const host = await startRealHost({ server: server.url });
    const page = await bootPage(browser, host);
    try {
      await runCommand(page, "/discover");
      await page.waitForSelector("#card .gallery-tile");
      assert.equal(await page.textContent("#card .gallery-title"), `${EVIL} ${LONG}`);
      assert.match(await page.textContent("#card .gallery-by"), /<img src=x/);
      await assertInert(page);
      // The long word wraps inside its tile: the list does not scroll sideways and the title takes several lines.
      const fit = await page.evaluate(() => {
        const list = document.querySelector("#card .discover-list");
        const title = document.querySelector("#card .gallery-title");
        const tile = document.querySelector("#card .gallery-tile");
        return { list: list.scrollWidth <= list.clientWidth, tile: tile.getBoundingClientRect().right <= list.getBoundingClientRect().right + 1, lines: title.getBoundingClientRect().height / parseFloat(getComputedStyle(title).lineHeight || "16") };
      });
      assert.equal(fit.list, true);
      assert.equal(fit.tile, true);
      assert.ok(fit.lines >= 2, JSON.stringify(fit));
      assert.ok(server.requests.some((r) => r.target.startsWith("/v1/public/apps?limit=")));
      const asked = (await host.calls()).filter((c) => c.cmd === "list_public_apps");
      assert.ok(asked.length >= 1);

      // The server answers something that is no gallery page: the person reads a sentence, not the reader's words.
      await page.keyboard.press("Escape");
      await until(page, () => document.getElementById("overlay").hidden);
      server.routes["GET /v1/public/apps"] = () => [200, '{"apps": [{"title": 5}]'];
      await runCommand(page, "/discover");
      await waitCaption(page, /^The gallery sent an answer that could not be read\. Try again later\.$/);
      assert.deepEqual(page.errors || [], []);
    } finally {
      await page.close();
      await host.close();
      await server.close();
    }
  });

  test("/inbox: a hostile entry is shown as text and says it brings the sender's shared data", async () => {
    const entry = { id: 5, from_name: EVIL, from_email: "mallory@example.com", title: EVIL, prompt: "p", note: EVIL, sent_at: now() - 30, thumb: null, gun: "ownerkey/uid-9" };
    const plain = { ...entry, id: 6, from_name: "Bo", title: "Plain", note: "", gun: null };
    const server = await fakeServer({ "GET /v1/inbox": () => [200, [entry, plain]] });
    const host = await startRealHost({ server: server.url });
    const page = await bootPage(browser, host);
    try {
      await runCommand(page, "/inbox");
      await page.waitForSelector('#card .inbox-row[data-id="6"]');
      const rows = await page.evaluate(() =>
        [...document.querySelectorAll("#card .inbox-row")].map((r) => ({
          id: r.dataset.id,
          title: r.querySelector(".inbox-title").textContent,
          note: r.querySelector(".inbox-note")?.textContent ?? null,
          data: r.querySelector(".inbox-brings-data")?.textContent ?? null,
        })),
      );
      assert.deepEqual(rows, [
        { id: "5", title: EVIL, note: EVIL, data: `This app comes with ${EVIL}’s shared data. Once you accept it, it shows that data, and ${EVIL} sees what you add.` },
        { id: "6", title: "Plain", note: null, data: null },
      ]);
      await assertInert(page);
      assert.ok((await host.calls()).some((c) => c.cmd === "inbox_list"));
    } finally {
      await page.close();
      await host.close();
      await server.close();
    }
  });

  test("/published: the pages the server lists, their titles as text", async () => {
    const pages = [
      { slug: "quiz", title: EVIL, published_at: now() - 100, url: "https://pages.example/ann/quiz" },
      { slug: "plain", title: "", published_at: now() - 50, url: null },
    ];
    const server = await fakeServer({
      "GET /v1/site/me": () => [200, { handle: "ann", site: "https://pages.example/", pages, handle_suggestion: null }],
    });
    const host = await startRealHost({ server: server.url });
    const page = await bootPage(browser, host);
    try {
      await runCommand(page, "/published");
      await page.waitForSelector("#card .published-row");
      const rows = await page.evaluate(() =>
        [...document.querySelectorAll("#card .published-row")].map((r) => [r.dataset.slug, r.querySelector(".published-title").textContent]),
      );
      assert.deepEqual(rows, [["quiz", EVIL], ["plain", "plain"]]);
      await assertInert(page);
      assert.ok(server.requests.some((r) => r.path === "/v1/site/me"));
    } finally {
      await page.close();
      await host.close();
      await server.close();
    }
  });
  test("publishing a photo: the upload holds the picture and nothing of where it was taken", async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "brelin-publish-"));
    fs.writeFileSync(path.join(dir, "beach.jpg"), PHOTO);
    fs.writeFileSync(path.join(dir, "page.html"), "<p>beach</p><script>files.read({picture})</script>");
    const server = await fakeServer({
      "GET /v1/site/me": () => [200, { handle: "ann", site: "https://pages.example/", pages: [], handle_suggestion: null }],
      "POST /v1/site/files/missing": (_, body) => [200, { missing: JSON.parse(body).files }],
      "PUT /v1/site/files/*": () => [200, {}],
      "PUT /v1/site/apps/*": (url) => [200, { slug: url.pathname.split("/").pop(), title: "Beach", published_at: now(), url: "https://pages.example/ann/beach" }],
    });
    const host = await startRealHost({ server: server.url, picture: { name: "beach.jpg", path: path.join(dir, "beach.jpg") }, app: { title: "Beach", path: path.join(dir, "page.html") } });
    const page = await bootPage(browser, host);
    try {
      assert.equal(typeof host.app, "number");
      await page.evaluate(async (id) => (await import("/js/commands/app-files.js")).openCached(id), host.app);
      await runCommand(page, "/app-publish-to-web");
      await page.waitForSelector("#card .publish-slug");
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("#card .publish-picture-name")].map((e) => e.textContent)), ["beach.jpg"]);
      await page.click("#card .publish-go");
      await page.waitForSelector("#card .publish-url");
      const uploads = server.requests.filter((r) => r.method === "PUT" && r.path.startsWith("/v1/site/files/"));
      assert.equal(uploads.length, 1);
      const sent = uploads[0].bytes;
      assert.equal(uploads[0].path, `/v1/site/files/${createHash("sha256").update(sent).digest("hex")}`);
      assert.deepEqual([...sent.subarray(0, 2)], [0xff, 0xd8]);
      assert.deepEqual([...sent.subarray(-2)], [0xff, 0xd9]);
      for (const gone of ["Exif", "xmpmeta", "taken at home"]) assert.equal(sent.indexOf(gone), -1, gone);
      assert.equal(sent.indexOf(LATITUDE), -1);
      // The picture itself is all there: the stripped bytes are the plain JPEG's.
      assert.deepEqual(sent, JPEG);
      const put = server.requests.find((r) => r.method === "PUT" && r.path.startsWith("/v1/site/apps/"));
      assert.deepEqual(JSON.parse(put.body).files, [createHash("sha256").update(sent).digest("hex")]);
    } finally {
      await page.close();
      await host.close();
      await server.close();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
  test("publishing a page with shared data: the page names the space, whose rules and access code a visitor reads and writes by", { skip: noGun || false }, async () => {
    const relay = await startRelay();
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "brelin-publish-"));
    const declared = { guestbook: { write: "visitors", read: "public", perVisitor: 3 }, board: { write: "owner" } };
    fs.writeFileSync(path.join(dir, "page.html"), `<p>guests</p><script type="application/json" id="brelin-shared">${JSON.stringify(declared)}</script>`);
    const keys = [];
    const server = await fakeServer({
      "GET /v1/health": () => [200, { name: "moxalt-server", version: "1.4.0", protocol: 2, public_pages: true, gun_relay: relay.url }],
      "GET /v1/auth/me": () => [200, { id: "u-1", email: "ada@example.com", name: "Ada", role: "user" }],
      "GET /v1/gun/pair": () => (keys.length ? [200, keys.at(-1).pair] : [404, { error: "none" }]),
      "PUT /v1/gun/key": (_, body) => (keys.push(JSON.parse(body)), [200, {}]),
      "GET /v1/site/me": () => [200, { handle: "ann", site: "https://pages.example/", pages: [], handle_suggestion: null }],
      "PUT /v1/site/apps/*": (url) => [200, { slug: url.pathname.split("/").pop(), title: "Guests", published_at: now(), url: "https://pages.example/ann/guests" }],
    });
    const host = await startRealHost({ server: server.url, app: { title: "Guests", path: path.join(dir, "page.html") } });
    const page = await bootPage(browser, host);
    let visitor = null;
    try {
      await page.evaluate(async (id) => (await import("/js/commands/app-files.js")).openCached(id), host.app);
      await runCommand(page, "/app-publish-to-web");
      await page.waitForSelector("#card .publish-slug");
      assert.equal(await page.isChecked("#card .publish-open"), true);
      await page.fill("#card .publish-slug", "guests");
      await page.fill("#card .publish-code", "sesame");
      await page.click("#card .publish-go");
      await page.waitForSelector("#card .publish-url");
      assert.equal(await page.$("#card .publish-space-error"), null);

      // The account's key pair was made in the page and kept on the server; the page names its public key and
      // the app's space.
      assert.equal(keys.length, 1);
      const pub = keys[0].pub;
      assert.equal(keys[0].pair.pub, pub);
      const put = server.requests.find((r) => r.method === "PUT" && r.path === "/v1/site/apps/guests");
      const { owner, uid } = JSON.parse(put.body).shared.gun;
      assert.equal(owner, pub);
      assert.match(uid, /^[A-Za-z0-9_-]{1,64}$/);

      // A visitor of the published page, on the same relay: the rules as declared, open for answers.
      visitor = dataHost(await SEA.pair(), relay);
      const space = visitor.space(owner, uid);
      const seen = await eventually(() => space.list({}).catch(() => null), 20000, "the published rules");
      assert.deepEqual([seen.open, seen.role, seen.locked], [true, "visitor", true]);
      assert.deepEqual(Object.fromEntries(Object.entries(seen.collections).map(([name, c]) => [name, [c.write, c.read, c.perVisitor]])), {
        guestbook: ["visitors", "public", 3],
        board: ["owner", "public", 10],
      });
      await assert.rejects(space.op({ op: "add", collection: "board", value: "x" }), { message: "Only the owner can change this." });
      // The access code typed in the dialog locks the page until the visitor gives it.
      await assert.rejects(space.op({ op: "add", collection: "guestbook", value: "hello" }), { message: "This page needs its access code." });
      assert.equal(await space.enterCode("sesame"), true);
      assert.equal((await space.op({ op: "add", collection: "guestbook", value: "hello" })).synced, true);
      // The owner's desktop lists the visitor's answer through its own host.
      const listed = await until(page, async ({ owner, uid }) => {
        const { serveShared } = await import("/js/data/shared.js");
        const page = await serveShared({ gun: { owner, uid } }, "shared_list", {});
        const rows = page.collections.guestbook.records;
        return rows.length === 1 && rows[0].value === "hello" ? page.role : null;
      }, { owner, uid });
      assert.equal(listed, "owner");
    } finally {
      visitor?.close();
      await page.close();
      await host.close();
      await server.close();
      await relay.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
