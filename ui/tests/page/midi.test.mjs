// The host page's MIDI relay in headless Chromium: two app frames of task 1, each named, each posted only its
// own events, released on reload and removal.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { openBrowser, bootPage, unavailable } from "./browser.mjs";

// A frame page that keeps every MIDI message it is posted and reports them through a port it is handed (the
// frame is sandboxed: the host page cannot read it).
const FRAME = `<script>const heard=[];addEventListener("message",(e)=>{
if(e.data&&e.data.__moxalt==="midi")heard.push(e.data);else if(e.data&&e.data.report)e.ports[0].postMessage(heard)})</script>`;

describe("MIDI relay", { skip: unavailable || false }, () => {
  let browser;
  let host;
  let page;
  before(async () => {
    browser = await openBrowser();
    ({ host, page } = await bootPage(browser, {
      commands: {
        midi_call: (args) => {
          if (args.method === "midi_close") throw "Unknown MIDI port.";
          return args.method === "midi_access" ? { inputs: [], outputs: [] } : null;
        },
        midi_release: () => null,
      },
    }));
    await page.evaluate(async (html) => {
      window.midi = await import("/js/widgets/midi.js");
      window.frame = (name) => {
        const frame = document.createElement("iframe");
        frame.sandbox = "allow-scripts";
        frame.srcdoc = html;
        frame.dataset.name = name;
        document.body.append(frame);
        return new Promise((resolve) => frame.addEventListener("load", () => resolve(), { once: true }));
      };
      window.byName = (name) => document.querySelector(`iframe[data-name="${name}"]`);
      await Promise.all([window.frame("a"), window.frame("b"), window.frame("quiet")]);
    }, FRAME);
  });
  after(async () => {
    await browser?.close();
    await host?.close();
  });

  const midiCalls = () => host.calls.filter((c) => c.cmd === "midi_call" || c.cmd === "midi_release");

  test("each frame gets a name of its own and only its own events", async () => {
    const answer = await page.evaluate(() => window.midi.midiCall(1, "page-a", window.byName("a"), "midi_access", { sysex: false }));
    assert.deepEqual(answer, { inputs: [], outputs: [] });
    await page.evaluate(() => window.midi.midiCall(1, "page-b", window.byName("b"), "midi_access", {}));
    await page.evaluate(() => window.midi.midiCall(1, "page-a", window.byName("a"), "midi_open", { id: "in:keys" }));
    const sent = midiCalls().map((c) => [c.args.task, c.args.page, c.args.client, c.args.method, c.args.args]);
    assert.deepEqual(sent, [
      [1, "page-a", "t1:1", "midi_access", { sysex: false }],
      [1, "page-b", "t1:2", "midi_access", {}],
      [1, "page-a", "t1:1", "midi_open", { id: "in:keys" }],
    ]);
    assert.ok(midiCalls().every((c) => typeof c.args.token === "string" && c.args.token.length > 0));

    host.push("midi://event", { client: "t1:1", msg: { ev: "message", id: "in:keys", data: [144, 60, 100] } });
    host.push("midi://event", { client: "t1:2", msg: { ev: "ports", inputs: [], outputs: [] } });
    host.push("midi://event", { client: "t9:9", msg: { ev: "message", id: "in:x", data: [248] } });
    await waitFor(async () => (await frameMessages(page, "a")).length === 1 && (await frameMessages(page, "b")).length === 1);
    assert.deepEqual(await frameMessages(page, "a"), [{ __moxalt: "midi", ev: "message", id: "in:keys", data: [144, 60, 100] }]);
    assert.deepEqual(await frameMessages(page, "b"), [{ __moxalt: "midi", ev: "ports", inputs: [], outputs: [] }]);
  });

  test("the back end's error text is the call's failure", async () => {
    const failure = await page.evaluate(() =>
      window.midi.midiCall(1, "page-a", window.byName("a"), "midi_close", { id: "x" }).then(
        () => "answered",
        (e) => (typeof e === "string" ? e : e.message),
      ),
    );
    assert.equal(failure, "Unknown MIDI port.");
  });

  test("a reloaded frame is released first and asks again under a new name", async () => {
    const before = midiCalls().length;
    await page.evaluate(() => window.midi.releaseMidi(window.byName("a")));
    await page.evaluate(() => window.midi.midiCall(1, "page-a", window.byName("a"), "midi_access", {}));
    const sent = midiCalls().slice(before).map((c) => [c.cmd, c.args.client]);
    assert.deepEqual(sent, [
      ["midi_release", "t1:1"],
      ["midi_call", "t1:3"],
    ]);
  });

  test("a late event for a removed frame is dropped; a frame that never used MIDI calls nothing", async () => {
    const before = midiCalls().length;
    await page.evaluate(() => {
      window.midi.releaseMidi(window.byName("quiet"));
      const b = window.byName("b");
      window.midi.releaseMidi(b);
      b.remove();
    });
    await waitFor(() => midiCalls().length === before + 1);
    assert.deepEqual(midiCalls().slice(before).map((c) => [c.cmd, c.args.client]), [["midi_release", "t1:2"]]);
    host.push("midi://event", { client: "t1:2", msg: { ev: "message", id: "in:keys", data: [144, 1, 1] } });
    host.push("midi://event", { client: "t1:3", msg: { ev: "message", id: "in:keys", data: [144, 2, 2] } });
    await waitFor(async () => (await frameMessages(page, "a")).length === 2);
    assert.deepEqual((await frameMessages(page, "a")).at(-1).data, [144, 2, 2]);
    assert.deepEqual(page.errors, []);
  });
});

// An app page at an origin of its own (the test host under another name) that says it is ready and asks for
// MIDI access once per load, as the page runtime would.
const APP = `<script>window.heard=[];addEventListener("message",(e)=>{if(e.data&&e.data.__moxalt==="midi")heard.push(e.data)});
parent.postMessage({__moxalt:"ready"},"*");parent.postMessage({__moxalt:"call",id:1,method:"midi_access",args:{}},"*")</script>`;

describe("MIDI through the frame relay", { skip: unavailable || false }, () => {
  let browser;
  before(async () => {
    browser = await openBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test("an app frame's calls go under its client; a reload releases it first; a closed window releases it", async () => {
    const { host, page } = await bootPage(browser, {
      commands: {
        midi_call: () => ({ inputs: [], outputs: [] }),
        midi_release: () => null,
      },
      files: { "/midi-app.html": APP },
    });
    const midiCalls = () =>
      host.calls
        .filter((c) => c.cmd === "midi_call" || c.cmd === "midi_release")
        .map((c) => [c.cmd, c.args.client, c.args.method ?? null, c.args.page ?? null]);
    const appUrl = host.url.replace("127.0.0.1", "localhost") + "midi-app.html";
    await page.evaluate((src) => {
      window.loadApp = async () => {
        const bridge = await import("/js/widgets/bridge.js");
        const frame = document.createElement("iframe");
        frame.src = src;
        bridge.registerFrame(frame, { task: 1, index: 0, page: "p1" });
        document.body.append(frame);
        window.appFrame = frame;
      };
      return window.loadApp();
    }, appUrl);
    await waitFor(() => midiCalls().length === 1);
    assert.deepEqual(midiCalls(), [["midi_call", "t1:1", "midi_access", "p1"]]);

    // Events for its client reach the frame; another client's do not.
    host.push("midi://event", { client: "t1:1", msg: { ev: "message", id: "in:keys", data: [144, 60, 100] } });
    host.push("midi://event", { client: "t1:9", msg: { ev: "message", id: "in:keys", data: [128, 60, 0] } });
    const app = () => page.frames().find((f) => f.url().endsWith("/midi-app.html"));
    await waitFor(async () => ((await app()?.evaluate(() => window.heard.length)) ?? 0) >= 1);
    assert.deepEqual(await app().evaluate(() => window.heard), [{ __moxalt: "midi", ev: "message", id: "in:keys", data: [144, 60, 100] }]);

    // The page loads again: its old client goes before the new one asks.
    await page.evaluate(() => (window.appFrame.src = window.appFrame.src));
    await waitFor(() => midiCalls().length === 3);
    assert.deepEqual(midiCalls().slice(1), [
      ["midi_release", "t1:1", null, null],
      ["midi_call", "t1:2", "midi_access", "p1"],
    ]);

    // The window closes: the relay forgets the frame and its client is released.
    await page.evaluate(async () => {
      const bridge = await import("/js/widgets/bridge.js");
      bridge.forgetFrame(window.appFrame);
      window.appFrame.remove();
    });
    await waitFor(() => midiCalls().length === 4);
    assert.deepEqual(midiCalls().at(-1), ["midi_release", "t1:2", null, null]);
    assert.deepEqual(page.errors, []);
    await page.close();
    await host.close();
  });
});

// The messages a frame has been posted (read through the frame's own script).
function frameMessages(page, name) {
  return page.evaluate(
    (n) =>
      new Promise((resolve) => {
        const frame = window.byName(n);
        const channel = new MessageChannel();
        channel.port1.onmessage = (e) => resolve(e.data);
        frame.contentWindow.postMessage({ report: true }, "*", [channel.port2]);
      }),
    name,
  );
}

async function waitFor(check, ms = 5000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error("timed out");
}
