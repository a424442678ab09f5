// App frames and their relay in headless Chromium against the program's real IPC entry: each page on its own
// host ("<id>.widget.localhost", as the widget scheme serves it), its storage kept in its app's own space,
// split-screen payloads queued for a loading window, one repair for a burst of errors, and strangers ignored.
import { test, describe, before, after, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { openBrowser, unavailable } from "./browser.mjs";
import { addApp, realHostUnavailable, startRealHost, skipIntro } from "./real-host.mjs";
import { until } from "./stage-kit.mjs";

const PAGE = `<!doctype html><html><head><title>t</title></head><body><p id="p">app</p>
<script>
  window.got = [];
  window.answered = brelin.answer("from a script").then(() => "answered", (e) => e.message);
</script></body></html>`;

describe("app frames against the real back end", { skip: unavailable || realHostUnavailable || false }, () => {
  let browser, host;
  before(async () => {
    browser = await openBrowser();
  });
  after(async () => {
    await browser?.close();
  });
  // The back end hands its session token to one page only: each test's page gets a host of its own.
  beforeEach(async () => {
    host = await startRealHost();
  });
  afterEach(async () => {
    await host?.close();
    host = null;
  });

  async function registerPage(html = PAGE) {
    const res = await fetch(host.url + "test/page", { method: "POST", body: html });
    return res.text();
  }

  async function bootWithRelay({ clock = false } = {}) {
    const page = await browser.newPage();
    if (clock) await page.clock.install();
    await page.goto(host.url);
    await page.waitForFunction(() => !document.getElementById("app").classList.contains("booting"), null, {
      polling: 50,
    });
    // A fresh library plays the intro half a second after start-up; it takes the focus when it opens, which
    // would land in the middle of a test's clicks on a slow machine.
    if (!clock) await skipIntro(page);
    await page.evaluate(async () => {
      const bridge = await import("/js/widgets/bridge.js");
      const frames = await import("/js/widgets/frames.js");
      const api = await import("/js/core/api.js");
      window.relay = { bridge, frames, api, sent: [], errors: 0 };
      bridge.setRelayHooks({
        sendTurn: (task, text, extra) => void window.relay.sent.push({ task, text, extra, at: Date.now() }),
        reportError: () => void window.relay.errors++,
      });
      bridge.wireFrameRelay(api.listen);
    });
    return page;
  }

  const frameOf = (page, id) => page.frames().find((f) => f.url().includes(id + ".widget.localhost"));

  async function waitFrame(page, id) {
    for (let i = 0; i < 200; i++) {
      const frame = frameOf(page, id);
      if (frame && (await frame.evaluate(() => !!window.brelin).catch(() => false))) return frame;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error("the app frame never started");
  }

  test("each page is framed at its own origin, sandboxed, and app A never reads app B's values", async () => {
    const a = await registerPage();
    const b = await registerPage();
    const page = await bootWithRelay();
    await page.evaluate(
      ([a, b]) => {
        window.relay.frames.loadWidget(1, { id: a, title: "A", app: 101 });
        window.relay.frames.loadWidget(2, { id: b, title: "B", app: 102 });
      },
      [a, b],
    );
    const fa = await waitFrame(page, a);
    const fb = await waitFrame(page, b);
    const attrs = await page.evaluate(() =>
      [...document.querySelectorAll("iframe.widget")].map((f) => [f.getAttribute("sandbox"), f.getAttribute("allow"), f.title]),
    );
    assert.deepEqual(attrs[0], [
      "allow-scripts allow-same-origin allow-forms allow-modals allow-downloads allow-pointer-lock allow-popups",
      "clipboard-write; fullscreen; microphone; camera",
      "A",
    ]);
    assert.equal(new URL(fa.url()).hostname, a + ".widget.localhost");

    assert.equal(await fa.evaluate(() => brelin.storage.set("k", { v: "a-secret" })), null);
    assert.equal(await fb.evaluate(() => brelin.storage.get("k")), null);
    await fb.evaluate(() => brelin.storage.set("k", "b"));
    assert.deepEqual(await fa.evaluate(() => brelin.storage.get("k")), { v: "a-secret" });
    assert.equal(await fb.evaluate(() => brelin.storage.get("k")), "b");
    await fa.evaluate(() => brelin.storage.remove("k"));
    assert.equal(await fa.evaluate(() => brelin.storage.get("k")), null);
    assert.equal(await fb.evaluate(() => brelin.storage.get("k")), "b");
    // The frames cannot read each other's documents or the host page's.
    assert.equal(await fa.evaluate(() => { try { return parent.document.title; } catch { return "refused"; } }), "refused");

    // An unknown method is refused by name; a script's answer changes nothing.
    assert.equal(
      await fa.evaluate(
        () =>
          new Promise((resolve) => {
            addEventListener("message", (e) => e.data && e.data.id === 777 && resolve(e.data.error));
            parent.postMessage({ __moxalt: "call", id: 777, method: "no_such_method", args: {} }, "*");
          }),
      ),
      "Unknown method: no_such_method",
    );
    assert.equal(await fa.evaluate(() => window.answered), "An app can answer only when you click or type in it.");
    assert.deepEqual(await page.evaluate(() => window.relay.sent), []);
    await page.close();
  });

  test("one app filling its budget leaves another app's values and the parked tasks for the next start", async () => {
    const a = await registerPage();
    const b = await registerPage();
    const clock = await addApp(host, { title: "Clock", pages: [PAGE] });
    const page = await bootWithRelay();
    const frames = async () => {
      await page.evaluate(
        ([a, b]) => {
          window.relay.frames.loadWidget(11, { id: a, title: "A", app: 201, container: document.body });
          window.relay.frames.loadWidget(12, { id: b, title: "B", app: 202, container: document.body });
        },
        [a, b],
      );
      return [await waitFrame(page, a), await waitFrame(page, b)];
    };
    let [fa, fb] = await frames();
    // App A stores 200 KB values until it is refused: its budget is 1 MiB.
    const filled = await fa.evaluate(async () => {
      let n = 0;
      try {
        for (; n < 100; n++) await brelin.storage.set("k" + n, "x".repeat(100000));
      } catch (e) {
        return { n, error: e.message };
      }
      return { n };
    });
    assert.deepEqual(filled, { n: 5, error: "Storage is unavailable or full." });
    assert.equal((await fa.evaluate(() => brelin.storage.get("k4"))).length, 100000);
    // App B and the page's own state still have room.
    assert.equal(await fb.evaluate(() => brelin.storage.set("b", "fine")), null);
    await page.evaluate(async (clock) => {
      const tasks = await import("/js/stage/tasks.js");
      await tasks.setMultitask(true);
      await (await import("/js/commands/app-files.js")).openCached(clock);
      for (let i = 0; i < 400 && tasks.front.appId !== clock; i++) await new Promise((r) => setTimeout(r, 25));
      tasks.newTask();
    }, clock);
    await until(page, (clock) => (localStorage.getItem("moxalt.parked") || "").includes(String(clock)), clock);

    // The next start: the parked task comes back with its app, and both apps' values are there.
    await fetch(host.url + "test/renew-token", { method: "POST" });
    await page.reload();
    await page.waitForFunction(() => document.getElementById("app") && !document.getElementById("app").classList.contains("booting"), null, {
      polling: 50,
    });
    await until(page, async (clock) => {
      const { parked } = await import("/js/stage/tasks.js");
      return parked().some((t) => t.appId === clock);
    }, clock);
    await page.evaluate(async () => {
      const bridge = await import("/js/widgets/bridge.js");
      const frames = await import("/js/widgets/frames.js");
      const api = await import("/js/core/api.js");
      window.relay = { bridge, frames, api, sent: [], errors: 0 };
      bridge.wireFrameRelay(api.listen);
    });
    [fa, fb] = await frames();
    assert.equal((await fa.evaluate(() => brelin.storage.get("k0"))).length, 100000);
    assert.equal(await fb.evaluate(() => brelin.storage.get("b")), "fine");
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("a click in the app lets it answer; a click in the host page does not", async () => {
    const id = await registerPage(`<!doctype html><html><head></head><body>
      <button id="b" onclick="window.got = brelin.answer('blue').then(() => 'answered', (e) => e.message)">go</button>
      </body></html>`);
    const page = await bootWithRelay();
    await page.evaluate((id) => {
      const frame = window.relay.frames.loadWidget(4, { id, title: "ask", container: document.body });
      frame.style.cssText = "position: fixed; left: 100px; top: 100px; width: 400px; height: 300px; z-index: 9999";
    }, id);
    const frame = await waitFrame(page, id);
    // The person clicked in the host page just now (the page's own focus): the app's script cannot use it.
    await page.mouse.click(2, 2);
    assert.equal(
      await frame.evaluate(() => brelin.answer("red").then(() => "answered", (e) => e.message)),
      "An app can answer only when you click or type in it.",
    );
    await frame.click("#b");
    await frame.waitForFunction(() => window.got);
    assert.equal(await frame.evaluate(() => window.got), "answered");
    await page.waitForFunction(() => window.relay.sent.length === 1);
    const sent = await page.evaluate(() => window.relay.sent);
    assert.deepEqual([sent[0].task, sent[0].text], [4, "blue"]);
    await page.close();
  });

  test("a window that is not an app frame gets no answer and changes nothing", async () => {
    const page = await bootWithRelay();
    const outcome = await page.evaluate(async () => {
      const answers = [];
      addEventListener("message", (e) => e.data && e.data.__moxalt === "result" && answers.push(e.data));
      // The host page itself, and a frame the relay did not make.
      postMessage({ __moxalt: "call", id: 1, method: "storage_set", args: { key: "x", value: 1 } }, "*");
      const stranger = document.createElement("iframe");
      stranger.srcdoc = "<script>parent.postMessage({__moxalt:'call',id:2,method:'storage_set',args:{key:'x',value:2}},'*')<\/script>";
      document.body.appendChild(stranger);
      await new Promise((r) => setTimeout(r, 300));
      const kept = Object.keys(localStorage).filter((k) => k.startsWith("brelin:"));
      return { answers: answers.length, kept };
    });
    assert.deepEqual(outcome, { answers: 0, kept: [] });
    await page.close();
  });

  test("payloads for a window still loading arrive after its ready; the 201st is dropped", async () => {
    const first = await registerPage();
    const second = await registerPage(
      `<!doctype html><html><head></head><body><script>
         window.seen = [];
         brelin.peer.on((data, from) => window.seen.push([data, from, brelin.peer.count]));
       </script></body></html>`,
    );
    const page = await bootWithRelay();
    await page.evaluate(
      ([first, second]) => {
        const { frames, bridge } = window.relay;
        // Window 1 is known to the relay but not loading yet.
        window.pending = frames.makeFrame(second, "second");
        bridge.registerFrame(window.pending, { task: 5, index: 1, page: second });
        frames.loadWidget(5, { id: first, title: "first" });
      },
      [first, second],
    );
    const f0 = await waitFrame(page, first);
    await f0.evaluate(async () => {
      await brelin.peer.ready;
      for (let i = 1; i <= 201; i++) brelin.peer.send(i, 1);
    });
    await page.waitForTimeout(300);
    await page.evaluate(() => document.body.appendChild(window.pending));
    const f1 = await waitFrame(page, second);
    await f1.waitForFunction(() => window.seen.length >= 200);
    await page.waitForTimeout(200);
    const seen = await f1.evaluate(() => window.seen);
    assert.equal(seen.length, 200);
    assert.deepEqual(seen.map((s) => s[0]), Array.from({ length: 200 }, (_, i) => i + 1));
    // Each came from window 0, after the window's state said two windows are open.
    assert.ok(seen.every((s) => s[1] === 0 && s[2] === 2));
    await page.close();
  });

  test("ten errors in a second lead to one repair request 1.5 s after the last", async () => {
    const id = await registerPage();
    const page = await bootWithRelay({ clock: true });
    await page.evaluate((id) => {
      const { api, frames } = window.relay;
      api.setStatus(Object.assign({}, api.status, { ready: true, auto_fix: true }));
      frames.loadWidget(3, { id, title: "buggy" });
    }, id);
    const frame = await waitFrame(page, id);
    // From here the clock moves only when the test says: the round trips below take real time.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    for (let i = 1; i <= 10; i++) {
      await frame.evaluate((i) => brelin.reportError(new Error("boom " + i)), i);
      // The relay takes each error before the clock moves on.
      await page.waitForFunction((i) => window.relay.errors === i, i, { polling: 20 });
      await page.clock.runFor(100);
    }
    assert.equal(await page.evaluate(() => window.relay.bridge.appErrors(3).length), 8);
    await page.clock.runFor(1399);
    assert.deepEqual(await page.evaluate(() => window.relay.sent), []);
    await page.clock.runFor(2);
    const sent = await page.evaluate(() => window.relay.sent);
    assert.equal(sent.length, 1);
    assert.equal(sent[0].task, 3);
    assert.equal(sent[0].text, "Fix the errors this app reported.");
    assert.equal(sent[0].extra.widgetErrors.length, 8);
    assert.match(sent[0].extra.widgetErrors[7], /^boom 10/);
    await page.clock.runFor(5000);
    assert.equal((await page.evaluate(() => window.relay.sent)).length, 1);
    await page.close();
  });
});
