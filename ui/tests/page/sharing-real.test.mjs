// The sharing cards against the program's real back end: the page's calls go through the real IPC entry and
// dispatcher of the page-test host, whose library server is a loopback fake of the Brelin server written here.
// What strangers send (a gallery listing, an inbox entry, a page's title) is shown as text, never as markup.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { openBrowser, unavailable } from "./browser.mjs";
import { realHostUnavailable, startRealHost } from "./real-host.mjs";
import { runCommand, waitCaption } from "./sharing-kit.mjs";
import { until } from "./stage-kit.mjs";

const EVIL = '<img src=x onerror="window.__pwned=1"><b>bold</b>';
const LONG = "Supercalifragilisticexpialidocious".repeat(8);
const now = () => Math.floor(Date.now() / 1000);

/** A loopback fake of the Brelin server: `routes` maps "METHOD /path" (no query) to a function answering
 * [status, body]; anything else answers 404. `requests` holds every request, its query included. */
async function fakeServer(routes) {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (b) => (body += b));
    req.on("end", () => {
      const url = new URL(req.url, "http://x");
      requests.push({ method: req.method, path: url.pathname, target: req.url, body });
      const route = routes[`${req.method} ${url.pathname}`];
      const [status, answer] = route ? route(url, body) : [404, { error: "no such route" }];
      const text = typeof answer === "string" ? answer : JSON.stringify(answer);
      res.writeHead(status, { "content-type": "application/json" });
      res.end(text);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  routes["GET /v1/health"] ||= () => [200, { name: "moxalt-server", version: "1.4.0", protocol: 2, public_pages: true }];
  return { url: `http://127.0.0.1:${server.address().port}`, requests, routes, close: () => new Promise((r) => server.close(r)) };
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
});
