// "My published apps" in headless Chromium against the test host: the web sign-in first when it is missing,
// the rows' buttons, and Unpublish on a second click only.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bootStage, describeStage, readyStatus, until, waitFor } from "./stage-kit.mjs";
import { callsOf, cardOpen, runCommand, waitCaption } from "./sharing-kit.mjs";

const PAGES = [
  { slug: "clock", title: "Clock", published_at: 1, url: "https://ada.brelin.example/clock", gun: null, app_id: 7 },
  { slug: "gone", title: "", published_at: 2, url: null, gun: null, app_id: null },
];
const row = (slug) => `#card .published-row[data-slug="${slug}"]`;

describeStage("published pages", (browser) => {
  test("signed out of the web account: the sign-in card, then the list", async () => {
    let signedIn = false;
    const s = await bootStage(browser(), {
      status: readyStatus(),
      commands: {
        signin_providers: () => [],
        published_pages: () => {
          if (!signedIn) throw "Sign in to your Brelin account to publish an app.";
          return { pages: PAGES };
        },
        web_auth_password: (args) => {
          signedIn = true;
          return args.email;
        },
      },
    });
    await runCommand(s.page, "/published");
    await until(s.page, () => !!document.querySelector("#signin-email"));
    await s.page.fill("#signin-email", "ada@example.com");
    await s.page.fill("#signin-password", "pw");
    await s.page.click("#card button[type=submit]");
    await until(s.page, () => document.querySelectorAll("#card .published-row").length === 2);
    assert.equal(callsOf(s, "published_pages").length, 2);
    assert.match(await s.page.textContent("#card .card-sub"), /^2 published apps$/);
    await s.close();
  });

  test("a cancelled sign-in opens nothing; another failure is flashed", async () => {
    let fail = "Sign in to your Brelin account to publish an app.";
    const s = await bootStage(browser(), {
      commands: { signin_providers: () => [], published_pages: () => { throw fail; } },
    });
    await runCommand(s.page, "/published");
    await until(s.page, () => !!document.querySelector("#signin-email"));
    await s.page.keyboard.press("Escape");
    await until(s.page, () => window.__ran);
    assert.equal(await s.page.evaluate(cardOpen), false);
    fail = "could not reach the API server at https://x: refused";
    await runCommand(s.page, "/published");
    await waitCaption(s.page, /could not reach the API server/);
    assert.equal(await s.page.evaluate(cardOpen), false);
    await s.close();
  });

  test("rows: In app and Browser disabled where they cannot act; In app closes and opens the app", async () => {
    const s = await bootStage(browser(), {
      commands: { published_pages: () => ({ pages: PAGES }), open_from_cache: () => null },
    });
    await runCommand(s.page, "/published");
    await until(s.page, () => document.querySelectorAll("#card .published-row").length === 2);
    const gone = await s.page.evaluate((sel) => {
      const r = document.querySelector(sel);
      const inApp = r.querySelector(".published-in-app");
      return { title: r.querySelector(".published-title").textContent, url: r.querySelector(".published-url").textContent,
        inApp: inApp.disabled, tip: inApp.title, browser: r.querySelector(".published-browser").disabled };
    }, row("gone"));
    assert.deepEqual(gone, { title: "gone", url: "gone", inApp: true, tip: "This app is no longer in your library", browser: true });
    // In browser mode the page opens the address in a tab itself.
    await s.page.evaluate(() => (window.open = (url) => (window.__opened ||= []).push(url)));
    await s.page.click(`${row("clock")} .published-browser`);
    assert.deepEqual(await until(s.page, () => window.__opened), ["https://ada.brelin.example/clock"]);
    await s.page.click(`${row("clock")} .published-in-app`);
    await waitFor(() => callsOf(s, "open_from_cache").length === 1);
    assert.equal(callsOf(s, "open_from_cache")[0].args.id, 7);
    assert.equal(await s.page.evaluate(cardOpen), false);
    await s.close();
  });

  test("Unpublish arms for 3 s and falls back; a second click unpublishes and the row leaves after 180 ms", async () => {
    const s = await bootStage(browser(), {
      commands: { published_pages: () => ({ pages: PAGES }), unpublish_page: () => null },
    });
    await runCommand(s.page, "/published");
    await until(s.page, () => document.querySelectorAll("#card .published-row").length === 2);
    const button = `${row("clock")} .published-unpublish`;
    await s.page.click(button);
    assert.equal(await s.page.textContent(button), "Confirm");
    await s.tick(3100);
    assert.equal(await s.page.textContent(button), "Unpublish");
    assert.equal(callsOf(s, "unpublish_page").length, 0);
    await s.page.click(button);
    await s.tick(1000);
    await s.page.click(button);
    await waitFor(() => callsOf(s, "unpublish_page").length === 1);
    assert.deepEqual(Object.keys(callsOf(s, "unpublish_page")[0].args).sort(), ["slug", "token"]);
    assert.equal(callsOf(s, "unpublish_page")[0].args.slug, "clock");
    await waitCaption(s.page, /The page is no longer published\./);
    assert.equal(await s.page.textContent("#card .card-sub"), "1 published app");
    assert.equal(await s.page.evaluate((sel) => !!document.querySelector(sel), row("clock")), true);
    await s.tick(200);
    await until(s.page, (sel) => !document.querySelector(sel), row("clock"));
    await s.close();
  });
});
