// The page of desktop widgets and app windows, in headless Chromium, with a stand-in of the desktop's
// page-side API that records the commands it is sent and answers them as each test scripts.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { openBrowser, unavailable } from "./browser.mjs";
import { closeAll } from "./stage-kit.mjs";
import { startTestHost } from "./test-host.mjs";

// `script` maps a command to a list of answers, used in turn (the last one stays): {ok: value} or {error}.
function stand_in(script) {
  window.calls = [];
  const handlers = new Map();
  const left = Object.fromEntries(Object.entries(script).map(([k, v]) => [k, [...v]]));
  window.fire = (event, payload) => handlers.get(event)?.({ event, payload });
  window.__BRELIN__ = {
    core: {
      invoke: async (command, args) => {
        window.calls.push([command, args ?? null]);
        const answers = left[command];
        if (!answers) return null;
        const answer = answers.length > 1 ? answers.shift() : answers[0];
        if ("error" in answer) throw answer.error;
        return answer.ok;
      },
      convertFileSrc: (id, scheme) => `${scheme}://localhost/${id}`,
    },
    event: {
      listen: async (event, handler) => {
        handlers.set(event, handler);
        return () => handlers.delete(event);
      },
    },
  };
}

const HELLO = { ok: { key: "k-1", app_id: 7, pinned: false, app_window: false } };
const THEME = {
  tokens: { "--vq-bg": "rgb(1, 2, 3)" },
  dark: true,
  labels: { signed_out: "Sign in to Brelin to see this widget.", failed: "Failed here.", unpin: "Unpin!", pin: "Pin!" },
};

describe("the desktop widget page", { skip: unavailable || false }, () => {
  let browser;
  let host;
  before(async () => {
    browser = await openBrowser();
    host = await startTestHost();
  });
  after(async () => {
    await closeAll();
    await browser?.close();
    await host?.close();
  });

  async function open(script) {
    const page = await browser.newPage();
    await page.addInitScript(stand_in, script);
    await page.goto(host.url + "desktop-widget.html");
    return page;
  }
  const calls = (page, name) => page.evaluate((n) => window.calls.filter(([c]) => c === n).map(([, a]) => a), name);
  const note = (page) => page.evaluate(() => (document.getElementById("note").hidden ? null : document.getElementById("note-text").textContent));

  test("asks for its key first; a refused hello shows that the widget could not start", async () => {
    const page = await open({ desktop_widget_hello: [{ error: "unauthorized" }] });
    await page.waitForFunction(() => !document.getElementById("note").hidden);
    assert.equal(await note(page), "This widget could not start.");
    assert.deepEqual(await page.evaluate(() => window.calls.map(([c]) => c)), ["desktop_widget_hello"]);
    assert.equal(await page.evaluate(() => document.body.classList.contains("waiting")), true);
    await page.close();
  });

  test("a refused load asks to open Brelin before any theme, then retries every 3 s with the theme's text", async () => {
    const page = await open({
      desktop_widget_hello: [HELLO],
      desktop_widget_load: [{ error: "signed_out" }, { error: "signed_out" }, { ok: { id: "p1", title: "Clock", theme: null } }],
    });
    await page.waitForFunction(() => !document.getElementById("note").hidden);
    assert.equal(await note(page), "Open Brelin to see this widget.");
    assert.deepEqual(await calls(page, "desktop_widget_load"), [{ key: "k-1" }]);
    await page.evaluate((theme) => window.fire("deskwidget://theme", theme), THEME);
    assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--vq-bg").trim()), "rgb(1, 2, 3)");
    await page.waitForFunction(() => window.calls.filter(([c]) => c === "desktop_widget_load").length === 2, null, { timeout: 5000 });
    await page.waitForFunction(() => document.getElementById("note-text").textContent.startsWith("Sign in"));
    await page.waitForFunction(() => document.querySelector("iframe.widget"), null, { timeout: 5000 });
    const frame = await page.evaluate(() => {
      const f = document.querySelector("iframe.widget");
      return { src: f.getAttribute("src"), sandbox: f.getAttribute("sandbox"), first: document.body.firstElementChild === f };
    });
    assert.deepEqual(frame, {
      src: "widget://p1.localhost/p1",
      sandbox: "allow-scripts allow-same-origin allow-forms allow-modals allow-downloads allow-pointer-lock",
      first: true,
    });
    assert.equal(await note(page), null);
    assert.equal(await page.title(), "Clock");
    await page.close();
  });

  test("another failure is shown as it is and not retried; an app window has no bar", async () => {
    const page = await open({
      desktop_widget_hello: [{ ok: { key: "k-2", app_id: 7, pinned: false, app_window: true } }],
      desktop_widget_load: [{ error: "This app is no longer in your library." }],
    });
    await page.waitForFunction(() => !document.getElementById("note").hidden);
    assert.equal(await note(page), "This app is no longer in your library.");
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("bar")).display), "none");
    await page.click("#show");
    await page.waitForFunction(() => window.calls.some(([c]) => c === "desktop_widget_show_main"));
    // Long enough for a retry of the load to have come, had there been one.
    await page.waitForTimeout(3300);
    assert.equal((await calls(page, "desktop_widget_load")).length, 1);
    assert.deepEqual(await calls(page, "desktop_widget_show_main"), [{}]);
    await page.close();
  });

  test("a page ended for not answering waits for the person before loading its app again", async () => {
    const page = await open({
      desktop_widget_hello: [{ ok: { key: "k-3", app_id: 7, pinned: false, app_window: false, stopped: true } }],
      desktop_widget_load: [{ ok: { id: "p1", title: "Clock", theme: null } }],
    });
    await page.waitForFunction(() => !document.getElementById("note").hidden);
    assert.equal(await note(page), "This app stopped responding and was ended.");
    await page.waitForTimeout(300);
    assert.deepEqual(await calls(page, "desktop_widget_load"), []);
    await page.click("#again");
    await page.waitForFunction(() => document.querySelector("iframe.widget"));
    assert.deepEqual(await calls(page, "desktop_widget_load"), [{ key: "k-3" }]);
    assert.equal(await note(page), null);
    assert.equal(await page.evaluate(() => document.getElementById("again").hidden), true);
    await page.close();
  });

  test("the app's values are kept under its app id, within the main window's budget", async () => {
    const page = await open({ desktop_widget_hello: [HELLO], desktop_widget_load: [{ ok: { id: "p1", title: "Clock", theme: THEME } }] });
    await page.waitForFunction(() => document.querySelector("iframe.widget"));
    // The frame's page asks to store two values of 600 KB each: the second is over the app's 1 MiB.
    await page.evaluate(() => {
      const frame = document.querySelector("iframe.widget");
      frame.srcdoc = `<script>
        const set = (id, key) => parent.postMessage({ __moxalt: "call", id, method: "storage_set", args: { key, value: "x".repeat(300000) } }, "*");
        set(1, "a");
        setTimeout(() => set(2, "b"), 300);
      <\/script>`;
    });
    await page.waitForFunction(() => localStorage.getItem("brelin:app-7:a"), null, { timeout: 5000 });
    await page.waitForTimeout(800);
    assert.equal(await page.evaluate(() => localStorage.getItem("brelin:app-7:a").length), 300002);
    assert.equal(await page.evaluate(() => localStorage.getItem("brelin:app-7:b")), null);
    await page.evaluate(() => localStorage.clear());
    await page.close();
  });

  test("pinning flips only when it succeeds; only the frame's own messages count", async () => {
    const page = await open({
      desktop_widget_hello: [HELLO],
      desktop_widget_load: [{ ok: { id: "p1", title: "Clock", theme: THEME } }],
      desktop_widget_pin: [{ ok: null }, { error: "The widget closed." }],
    });
    await page.waitForFunction(() => document.querySelector("iframe.widget"));
    await page.click("#pin", { force: true });
    await page.waitForFunction(() => document.getElementById("pin").getAttribute("aria-pressed") === "true");
    assert.equal(await page.getAttribute("#pin", "title"), "Unpin!");
    await page.click("#pin", { force: true });
    await page.waitForTimeout(200);
    assert.equal(await page.getAttribute("#pin", "aria-pressed"), "true");
    assert.deepEqual(await calls(page, "desktop_widget_pin"), [{ key: "k-1", pinned: true }, { key: "k-1", pinned: false }]);
    // A message from the page itself (not the frame) is no call of the app.
    await page.evaluate(() => window.postMessage({ __moxalt: "call", id: 1, method: "ask", args: { prompt: "hi" } }, "*"));
    await page.waitForTimeout(200);
    assert.deepEqual(await calls(page, "desktop_widget_call"), []);
    await page.close();
  });
});
