// The gallery in headless Chromium against the test host on Playwright's clock: the filter box's wait, the
// orders without ratings, the picture cache and the three pictures at a time, the next page near the end of
// the list (no app twice, a failed page asked again), the terms of service, opening an app, the ratings
// panel, reporting and blocking, and people's words shown as text.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bootStage, describeStage, until, waitFor } from "./stage-kit.mjs";
import { callsOf, cardOpen, runCommand, serverStatus, waitCaption } from "./sharing-kit.mjs";

const EVIL = "<img src=x onerror=alert(1)>";
const app = (i, over = {}) => ({
  id: i, title: `App ${i}`, prompt: `make app ${i} → more`, description: null, category: null, design_system: null,
  owner: "o1", owner_name: "Bo", created_at: 0, updated: 0, rating: 0, ratings: 0, thumb: null, thumb_rev: null,
  mine: false, ...over,
});
const page = (apps, over = {}) => ({ apps, total: apps.length, all: apps.length, mine: 0, designs: [], next: null, ratings: true, can_report: true, ...over });
const galleryCommands = (extra = {}) => ({
  terms_state: () => ({ agreed: true }),
  list_categories: () => ["games", "other", "tools"],
  list_public_apps: () => page([app(1), app(2)]),
  ...extra,
});
const tiles = (s) => s.page.evaluate(() => [...document.querySelectorAll("#card .gallery-tile")].map((t) => t.dataset.key));

async function openGallery(s) {
  await runCommand(s.page, "/discover");
  await until(s.page, () => document.querySelector("#card.discover-card .gallery-tile"));
}

describeStage("discover", (browser) => {
  test("four quick keys ask once, 250 ms after the last; the question is numbered and the order kept", async () => {
    const s = await bootStage(browser(), { status: serverStatus(), commands: galleryCommands() });
    await openGallery(s);
    assert.equal(callsOf(s, "list_public_apps").length, 1);
    assert.deepEqual(callsOf(s, "list_public_apps")[0].args.query, { limit: 40, sort: "", owner: "", hide_mine: false });
    await s.page.focus("#card .discover-filter");
    for (const [i, key] of ["c", "l", "o", "c"].entries()) {
      if (i) await s.tick(100);
      await s.page.keyboard.press(key);
      await until(s.page, (n) => document.querySelector("#card .discover-filter")?.value.length === n, i + 1);
    }
    await s.tick(249);
    assert.equal(callsOf(s, "list_public_apps").length, 1);
    await s.tick(2);
    await waitFor(() => callsOf(s, "list_public_apps").length === 2);
    assert.equal(callsOf(s, "list_public_apps")[1].args.query.q, "cloc");
    // The order is kept on this computer.
    await s.page.selectOption("#card .discover-sort", "name");
    await waitFor(() => callsOf(s, "list_public_apps").length === 3);
    assert.equal(callsOf(s, "list_public_apps")[2].args.query.sort, "name");
    assert.equal(await s.page.evaluate(() => localStorage.getItem("discover.sort.discover")), "name");
    // The categories: all, then by name, "other" last.
    assert.deepEqual(
      await s.page.evaluate(() => [...document.querySelectorAll("#card .discover-category option")].map((o) => o.value)),
      ["", "games", "tools", "other"],
    );
    await s.close();
  });

  test("without ratings the order menu has two orders and tiles no stars; no design systems hides that menu", async () => {
    const s = await bootStage(browser(), {
      status: serverStatus(),
      commands: galleryCommands({ list_public_apps: () => page([app(1)], { ratings: false }) }),
    });
    await openGallery(s);
    const seen = await s.page.evaluate(() => ({
      orders: [...document.querySelectorAll("#card .discover-sort option")].map((o) => o.textContent),
      stars: document.querySelectorAll("#card .gallery-stars").length,
      design: document.querySelector("#card .discover-design").hidden,
    }));
    assert.deepEqual(seen, { orders: ["Recently updated", "Name"], stars: 0, design: true });
    await s.close();
  });

  test("a cached picture of the same revision is painted without a request; three pictures at a time, once near view", async () => {
    const pending = [];
    const apps = [app(1, { thumb_rev: "r1" }), ...Array.from({ length: 8 }, (_, i) => app(i + 2, { thumb_rev: "r" }))];
    const s = await bootStage(browser(), {
      status: serverStatus(),
      init: () => localStorage.setItem("discover.thumbs", JSON.stringify({ "o1/1": { rev: "r1", data: "data:image/png;base64,AAAA" } })),
      commands: galleryCommands({
        list_public_apps: () => page(apps),
        public_app_thumb: () => new Promise((resolve) => pending.push(resolve)),
      }),
    });
    await openGallery(s);
    await waitFor(() => pending.length === 3);
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(pending.length, 3);
    const asked = () => callsOf(s, "public_app_thumb").map((c) => c.args.id);
    assert.equal(asked().includes(1), false);
    assert.equal(await s.page.evaluate(() => document.querySelector('#card [data-key="o1/1"] img').src), "data:image/png;base64,AAAA");
    // A picture that is not image data keeps the tile.
    pending[0]("https://x.example/p.png");
    await waitFor(() => pending.length === 4);
    // The rest of what is near view, answered as it is asked; the last row is too far below to be asked.
    let answered = 1;
    const answerAll = async () => {
      for (;;) {
        while (answered < pending.length) pending[answered++]("data:image/png;base64,CCCC");
        await new Promise((r) => setTimeout(r, 300));
        if (answered === pending.length) return;
      }
    };
    await answerAll();
    const far = await s.page.evaluate(() => {
      const list = document.querySelector("#card .discover-list").getBoundingClientRect();
      return [...document.querySelectorAll("#card .gallery-tile")]
        .filter((t) => t.getBoundingClientRect().top > list.bottom + 400)
        .map((t) => Number(t.dataset.key.split("/")[1]));
    });
    assert.ok(far.length > 0, "some tiles are far below the list's view");
    for (const id of far) assert.equal(asked().includes(id), false, `app ${id} was asked before it came near`);
    await s.page.evaluate(() => {
      const list = document.querySelector("#card .discover-list");
      list.scrollTop = list.scrollHeight;
    });
    await waitFor(() => far.every((id) => asked().includes(id)));
    await answerAll();
    assert.equal(new Set(asked()).size, asked().length, "no picture asked twice");
    await until(s.page, () => Object.keys(JSON.parse(localStorage.getItem("discover.thumbs") || "{}")).length === 8);
    const imgs = await s.page.evaluate(() => document.querySelectorAll("#card .gallery-tile img").length);
    assert.equal(imgs, 8);
    await s.close();
  });

  test("the next page comes with its cursor near the end, shows no app twice, and a failed one is asked again after 5 s", async () => {
    let failNext = true;
    const s = await bootStage(browser(), {
      status: serverStatus(),
      commands: galleryCommands({
        list_public_apps: (args) => {
          if (!args.query.cursor) return page(Array.from({ length: 40 }, (_, i) => app(i + 1)), { next: "c2", total: 45, all: 45 });
          if (failNext) {
            failNext = false;
            throw "could not reach the API server at https://x: reset";
          }
          return page([app(40), ...Array.from({ length: 5 }, (_, i) => app(41 + i))], { next: null });
        },
      }),
    });
    await openGallery(s);
    assert.equal(await s.page.textContent("#card .discover-count"), "45 shown. Opening someone else’s app copies it into your library.");
    await s.page.evaluate(() => {
      const list = document.querySelector("#card .discover-list");
      list.scrollTop = list.scrollHeight;
    });
    await waitFor(() => callsOf(s, "list_public_apps").length === 2);
    assert.equal(callsOf(s, "list_public_apps")[1].args.query.cursor, "c2");
    await until(s.page, () => document.querySelector("#card .discover-list.more-failed"));
    await s.tick(4900);
    assert.equal(callsOf(s, "list_public_apps").length, 2);
    await s.tick(200);
    await waitFor(() => callsOf(s, "list_public_apps").length === 3);
    await until(s.page, () => document.querySelectorAll("#card .gallery-tile").length === 45);
    const keys = await tiles(s);
    assert.equal(new Set(keys).size, 45);
    await s.close();
  });

  test("declined terms open nothing; agreeing opens the gallery and is not asked again", async () => {
    let agreed = false;
    const s = await bootStage(browser(), {
      status: serverStatus(),
      commands: galleryCommands({ terms_state: () => ({ agreed }), agree_to_terms: () => ((agreed = true), null) }),
    });
    await runCommand(s.page, "/discover");
    await until(s.page, () => document.querySelector("#card.terms-card"));
    await s.page.click("#card .card-actions button:not(.primary)");
    await until(s.page, () => window.__ran);
    assert.equal(await s.page.evaluate(cardOpen), false);
    assert.equal(callsOf(s, "list_public_apps").length, 0);
    await runCommand(s.page, "/discover");
    await until(s.page, () => document.querySelector("#card.terms-card"));
    await s.page.click("#card .card-actions button.primary");
    await until(s.page, () => document.querySelector("#card.discover-card .gallery-tile"));
    assert.equal(callsOf(s, "agree_to_terms").length, 1);
    await s.page.keyboard.press("Escape");
    await openGallery(s);
    assert.equal(callsOf(s, "terms_state").length, 2);
    await s.close();
  });

  test("an empty gallery says so; the busy front task stops it first", async () => {
    const s = await bootStage(browser(), {
      status: serverStatus(),
      commands: galleryCommands({ list_public_apps: () => page([], { all: 0 }) }),
    });
    await runCommand(s.page, "/discover");
    await waitCaption(s.page, /Nobody has made an app public yet\./);
    assert.equal(await s.page.evaluate(cardOpen), false);
    await s.close();
  });

  test("people's words are text; Enter on a tile opens the app as a copy with the owner's name", async () => {
    const s = await bootStage(browser(), {
      status: serverStatus(),
      commands: galleryCommands({
        list_public_apps: () => page([app(5, { title: EVIL, owner_name: EVIL, description: EVIL, ratings: 3, rating: 4.25, updated: Math.floor(Date.now() / 1000) })]),
        open_public_app: () => ({ prompt: "p", title: "t" }),
      }),
    });
    await openGallery(s);
    const shown = await s.page.evaluate(() => {
      const t = document.querySelector("#card .gallery-tile");
      return { title: t.querySelector(".gallery-title").textContent, imgs: t.querySelectorAll("img").length,
        by: t.querySelector(".gallery-by").textContent, rating: t.querySelector(".gallery-rating-text").textContent,
        fill: t.querySelector(".gallery-stars-fill").style.width };
    });
    assert.deepEqual(shown, { title: EVIL, imgs: 0, by: `${EVIL} · just now`, rating: "4.3 (3)", fill: "85%" });
    await s.page.focus("#card .gallery-tile");
    await s.page.keyboard.press("Enter");
    await waitFor(() => callsOf(s, "open_public_app").length === 1);
    const args = callsOf(s, "open_public_app")[0].args;
    assert.deepEqual({ owner: args.owner, id: args.id, by: args.by, prompt: args.prompt, thumb: args.thumb },
      { owner: "o1", id: 5, by: EVIL, prompt: "make app 5 → more", thumb: null });
    assert.equal(await s.page.evaluate(cardOpen), false);
    await s.close();
  });

  test("the ratings panel rates with a comment, reports a comment; Escape closes the menu, then the gallery; Block asks again", async () => {
    const s = await bootStage(browser(), {
      status: serverStatus(),
      commands: galleryCommands({
        list_app_ratings: () => [{ user_id: "u9", user_name: EVIL, stars: 2, comment: EVIL, updated: 0, mine: false }],
        rate_public_app: () => null,
        report_public_app: () => null,
        block_person: () => null,
      }),
    });
    await openGallery(s);
    await s.page.click('#card [data-key="o1/1"] .gallery-comments');
    await until(s.page, () => document.querySelector("#card .rate-comment .rate-row"));
    assert.equal(await s.page.textContent("#card .rate-row-comment"), EVIL);
    await s.page.click('#card .rate-star[data-stars="4"]');
    await s.page.fill("#card .rate-text", " lovely ");
    // A rating asks the gallery again from the top, which draws the tiles anew.
    await s.page.evaluate(() => (document.querySelector('#card [data-key="o1/2"]').__old = true));
    await s.page.click("#card .rate-save");
    await waitFor(() => callsOf(s, "rate_public_app").length === 1);
    await until(s.page, () => {
      const tile = document.querySelector('#card [data-key="o1/2"]');
      return !!tile && !tile.__old;
    });
    const rated = callsOf(s, "rate_public_app")[0].args;
    assert.deepEqual([rated.owner, rated.id, rated.stars, rated.comment], ["o1", 1, 4, "lovely"]);
    await until(s.page, () => document.querySelector("#card .rate-report"));
    await s.page.click("#card .rate-report");
    await s.page.click("#card .rate-row .report-send");
    await waitFor(() => callsOf(s, "report_public_app").length === 1);
    assert.equal(callsOf(s, "report_public_app")[0].args.userId, "u9");
    await s.page.keyboard.press("Escape");
    await until(s.page, () => !document.querySelector("#card .rate-comment"));
    assert.equal(await s.page.evaluate(cardOpen), true);
    // The Report and Block menu: Escape closes it before the gallery.
    await s.page.click('#card [data-key="o1/2"] .gallery-more');
    await until(s.page, () => document.querySelector("#card .report-menu"));
    await s.page.keyboard.press("Escape");
    await until(s.page, () => !document.querySelector("#card .report-menu"));
    assert.equal(await s.page.evaluate(cardOpen), true);
    const before = callsOf(s, "list_public_apps").length;
    await s.page.click('#card [data-key="o1/2"] .gallery-more');
    await s.page.click("#card .block-person");
    await s.page.click("#card .block-person");
    await waitFor(() => callsOf(s, "block_person").length === 1);
    assert.deepEqual([callsOf(s, "block_person")[0].args.user, callsOf(s, "block_person")[0].args.block], ["o1", true]);
    await waitFor(() => callsOf(s, "list_public_apps").length === before + 1);
    await s.page.keyboard.press("Escape");
    await until(s.page, () => document.getElementById("overlay").hidden);
    await s.close();
  });
});
