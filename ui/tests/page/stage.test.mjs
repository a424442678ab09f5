// The stage and its caption in headless Chromium against the test host: a turn's events as the back end sends
// them, on the page's fake clock.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bootStage, describeStage, clickAt, readyStatus, restingBox, stageState, startTurn, until, waitFor, cubicBezier, heldLooks } from "./stage-kit.mjs";

describeStage("stage and caption", (browser) => {

  test("a turn: the activity label, a remark, the answer pane and the end", async () => {
    const s = await bootStage(browser());
    await startTurn(s.page);
    const sent = s.host.calls.find((c) => c.cmd === "send_message");
    assert.equal(sent.args.task, 1);
    assert.equal(sent.args.text, "make a clock");
    assert.deepEqual(sent.args.widgetErrors, []);
    let st = await stageState(s.page);
    assert.equal(st.busy, true);
    assert.equal(st.activity, "Thinking…");
    assert.equal(st.remark, "Press Esc to stop");
    assert.equal(await s.page.evaluate(() => document.body.classList.contains("busy")), true);
    assert.equal(await s.page.getAttribute("#send", "aria-label"), "Stop");

    await s.push("agent://activity", { task: 1, label: "Reading a file…" }, () =>
      document.querySelector("#caption .activity").textContent === "Reading a file…");
    await s.push("agent://delta", { task: 1, text: "Let me build " }, () => {
      window.__frames = (window.__frames || 0) + 1;
      return true;
    });
    await s.push("agent://delta", { task: 1, text: "a clock." }, async () => {
      const { front } = await import("/js/stage/tasks.js");
      return front.streamed === "Let me build a clock.";
    });
    await s.tick(20);
    st = await stageState(s.page);
    assert.equal(st.remark, "Let me build a clock.", "a one-liner within 3 s replaces the stop hint");
    await s.tick(3000);
    assert.equal((await stageState(s.page)).remark, "Let me build a clock.", "the stop hint's end leaves it");

    const long = "Here is a longer answer.\n\nIt has two paragraphs.";
    await s.push("agent://delta", { task: 1, text: "\n\nIt has two paragraphs." }, async () => {
      const { front } = await import("/js/stage/tasks.js");
      return front.streamed.endsWith("paragraphs.");
    });
    await s.tick(20);
    st = await stageState(s.page);
    assert.equal(st.remark, "");
    assert.match(st.answer, /It has two paragraphs\./);

    await s.push("agent://done", { task: 1, text: long, rendered: false }, async () => {
      const { front } = await import("/js/stage/tasks.js");
      return !front.busy;
    });
    await s.tick(400);
    st = await stageState(s.page);
    assert.equal(st.answerText, long);
    assert.equal(await s.page.innerHTML("#tasks .task .answer .md"), "<p>Here is a longer answer.</p><p>It has two paragraphs.</p>");
    assert.equal(st.activity, "");
    assert.equal(st.captionHidden, true, "the caption folded away");
    assert.equal(await s.page.evaluate(() => document.body.classList.contains("busy")), false);
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  test("where streamed text goes: remark, answer pane or the caption's tail", async () => {
    const s = await bootStage(browser());
    const cases = [
      ["200 characters", "a".repeat(200), false, { remark: "a".repeat(200), answer: "" }],
      ["201 characters", "a".repeat(201), false, { remark: "", answer: "a".repeat(201) }],
      ["a line break", "one\ntwo", false, { remark: "", answer: "one\ntwo" }],
      ["trimmed", "  short line  \n", false, { remark: "short line", answer: "" }],
      ["an app open, short", "x".repeat(280), true, { tail: "x".repeat(280) }],
      ["an app open, long", "y".repeat(100) + "z".repeat(280), true, { tail: "…" + "z".repeat(280) }],
    ];
    for (const [name, text, withApp, want] of cases) {
      const got = await s.page.evaluate(
        async ([text, withApp]) => {
          const { front } = await import("/js/stage/tasks.js");
          const layout = await import("/js/stage/layout.js");
          layout.showAnswer(front, "");
          layout.hideRemark(front);
          layout.restartRemark(front);
          front.widget = withApp ? document.createElement("iframe") : null;
          front.busy = true;
          front.streamed = text;
          layout.renderStream(front);
          const out = {
            remark: document.getElementById("remark").classList.contains("show") ? document.getElementById("remark").textContent : "",
            answer: front.answerText,
            tail: document.querySelector("#caption .text").textContent,
            capHtml: front.cap.html,
          };
          front.widget = null;
          front.busy = false;
          return out;
        },
        [text, withApp],
      );
      if ("tail" in want) {
        assert.equal(got.tail, want.tail, name);
        assert.equal(got.capHtml, want.tail, name);
      } else {
        assert.equal(got.remark, want.remark, name);
        assert.equal(got.answer, want.answer, name);
      }
    }
    await s.close();
  });

  test("a streamed answer shows what md makes of the whole text after every frame, however the text grows", async () => {
    const s = await bootStage(browser());
    const paragraphs = Array.from({ length: 150 }, (_, i) => `Line ${i} with **bold** and \`code\`.` + (i % 7 === 3 ? "\nA second line." : ""));
    const withCode = "Intro.\n\n```js\nconst a = 1 < 2;\n\nlet b;\n```\n\nAfter the code.\n\n" + paragraphs.join("\n\n");
    const cases = [
      ["150 paragraphs in pieces of 7", paragraphs.join("\n\n"), 7, null],
      ["fenced code with a blank line inside", withCode, 5, null],
      ["one delta a frame", withCode.slice(0, 400), 1, null],
      ["reset halfway and streamed again", paragraphs.join("\n\n"), 11, 2000],
    ];
    for (const [name, text, piece, resetAt] of cases) {
      const bad = await s.page.evaluate(
        async ([text, piece, resetAt]) => {
          const { front } = await import("/js/stage/tasks.js");
          const layout = await import("/js/stage/layout.js");
          const { md } = await import("/js/core/md.js");
          layout.showAnswer(front, "");
          front.streamed = "";
          front.busy = true;
          const shown = () => front.answer.firstElementChild.innerHTML.replace(/<\/?div>/g, "");
          let sent = 0;
          for (let at = 0; at < text.length; at += piece) {
            if (resetAt !== null && at === resetAt) {
              // A new segment starts the text afresh, as the delta handler does.
              front.streamed = "";
              sent = at;
            }
            layout.growStream(front, text.slice(at, at + piece));
            if ((at / piece) % 3 !== 0) continue;
            layout.renderStream(front);
            const whole = text.slice(sent, at + piece);
            if (front.streamed !== whole) return `streamed at ${at}`;
            if (front.answerText && shown() !== md(whole)) return `pane at ${at}: ${shown().slice(-200)}`;
          }
          layout.renderStream(front);
          const whole = text.slice(sent);
          front.busy = false;
          return shown() === md(whole) && front.answerText === whole ? "" : "pane at the end";
        },
        [text, piece, resetAt],
      );
      assert.equal(bad, "", name);
    }
    // Over an app, the caption's tail follows the growing text too.
    const tails = await s.page.evaluate(async () => {
      const { front } = await import("/js/stage/tasks.js");
      const layout = await import("/js/stage/layout.js");
      front.widget = document.createElement("iframe");
      front.streamed = "";
      const got = [];
      for (let i = 0; i < 90; i++) {
        layout.growStream(front, `piece ${i} 😀 `);
        layout.renderStream(front);
        const chars = Array.from(front.streamed);
        const want = chars.length > 280 ? "…" + chars.slice(-280).join("") : front.streamed;
        if (document.querySelector("#caption .text").textContent !== want) got.push(i);
      }
      front.widget = null;
      return got;
    });
    assert.deepEqual(tails, []);
    await s.close();
  });

  test("a growing remark closes 10 s after it showed; a new segment may show one again", async () => {
    const s = await bootStage(browser());
    await startTurn(s.page);
    // The remark's 10 s run from the frame that first shows it: the delta has to be in before the clock moves.
    await s.push("agent://delta", { task: 1, text: "Working" }, async () => (await import("/js/stage/tasks.js")).front.streamed === "Working");
    await s.tick(20);
    assert.equal((await stageState(s.page)).remark, "Working");
    await s.tick(6000);
    await s.push("agent://delta", { task: 1, text: " on it" }, async () => (await import("/js/stage/tasks.js")).front.streamed === "Working on it");
    await s.tick(20);
    assert.equal((await stageState(s.page)).remark, "Working on it");
    await s.tick(4000);
    assert.equal((await stageState(s.page)).remark, "", "closed 10 s after it first showed");
    await s.push("agent://delta", { task: 1, text: "!" }, async () => (await import("/js/stage/tasks.js")).front.streamed === "Working on it!");
    await s.tick(20);
    assert.equal((await stageState(s.page)).remark, "", "not back in the same segment");
    await s.push("agent://activity", { task: 1, label: "Thinking…" }, () => true);
    await s.push("agent://delta", { task: 1, text: "Next step" }, async () => (await import("/js/stage/tasks.js")).front.streamed === "Next step");
    await s.tick(20);
    assert.equal((await stageState(s.page)).remark, "Next step");
    await s.close();
  });

  test("flashes: plain ones clear after 5 s unless busy, errors stay, a caption cancels the clearing", async () => {
    const s = await bootStage(browser());
    const run = (script) => s.page.evaluate(script);
    const cases = [
      ["plain, idle", async () => (await import("/js/stage/layout.js")).flash("Saved."), true],
      ["error", async () => (await import("/js/stage/layout.js")).flash("Broken.", true), false],
      [
        "plain, busy when it ends",
        async () => {
          const { front } = await import("/js/stage/tasks.js");
          (await import("/js/stage/layout.js")).flash("Saved.");
          front.busy = true;
        },
        false,
      ],
      [
        "a later caption",
        async () => {
          const { front } = await import("/js/stage/tasks.js");
          const layout = await import("/js/stage/layout.js");
          layout.flash("Saved.");
          layout.setCaption(front, { html: "kept" });
        },
        false,
      ],
    ];
    for (const [name, script, cleared] of cases) {
      await run(script);
      await s.tick(5100);
      const cap = await run(async () => (await import("/js/stage/tasks.js")).front.cap);
      assert.equal(cap.html === "" && !cap.error, cleared, name);
      await run(async () => {
        const { front } = await import("/js/stage/tasks.js");
        front.busy = false;
        (await import("/js/stage/layout.js")).setCaption(front);
      });
    }
    await s.close();
  });

  test("the out-of-credit error opens the credit offer; the same text as a plain flash does not", async () => {
    // The boot and the account card import the rest of the module: the stand-in keeps those names.
    const billing = [
      "export function offerCredit() { window.__offers = (window.__offers || 0) + 1; }",
      "export async function billingRecord() { return null; }",
      'export function creditRowsHtml() { return ""; }',
      "export function addCredit() {}",
      "export function watchBilling() {}",
      "export function onBilling() { return () => {}; }",
      "export async function refreshBilling() { return null; }",
    ].join("\n");
    const s = await bootStage(browser(), { files: { "/js/commands/billing.js": billing } });
    const text = "You are out of Brelin credit. Ask your administrator to add more.";
    await s.page.evaluate(async (text) => (await import("/js/stage/layout.js")).flash(text), text);
    await s.page.evaluate(async (text) => (await import("/js/stage/layout.js")).flash(text, true), text);
    await until(s.page, () => window.__offers === 1);
    const st = await stageState(s.page);
    // Shown in the person's language.
    assert.equal(st.captionText, await s.page.evaluate(() => window.i18n.t("err.out_of_credit")));
    assert.equal(st.captionError, true);
    await s.close();
  });

  test("an empty caption folds away over 380 ms with its old text; a new one within cancels the fold", async () => {
    const s = await bootStage(browser());
    const set = (cap) =>
      s.page.evaluate(async (cap) => {
        const { front } = await import("/js/stage/tasks.js");
        (await import("/js/stage/layout.js")).setCaption(front, cap);
      }, cap);
    await set({ html: "Hello" });
    await set(null);
    let st = await stageState(s.page);
    assert.equal(st.captionHidden, false);
    assert.equal(st.captionText, "Hello");
    assert.equal(await s.page.evaluate(() => document.getElementById("caption").classList.contains("leaving")), true);
    await s.tick(370);
    assert.equal((await stageState(s.page)).captionHidden, false);
    await s.tick(20);
    st = await stageState(s.page);
    assert.equal(st.captionHidden, true);
    assert.equal(st.captionText, "");

    await set({ html: "First" });
    await set(null);
    await s.tick(200);
    await set({ html: "Second" });
    await s.tick(400);
    st = await stageState(s.page);
    assert.equal(st.captionHidden, false);
    assert.equal(st.captionText, "Second");
    await s.close();
  });

  test("the caption folds along the ease curve in steps of 1/30 s, so the stage above resizes about 11 times", async () => {
    const s = await bootStage(browser());
    await s.page.evaluate(async () => {
      const { front } = await import("/js/stage/tasks.js");
      const layout = await import("/js/stage/layout.js");
      layout.setCaption(front, { html: "Hello" });
      // Shown and laid out before it empties, as a turn's caption is.
      getComputedStyle(document.getElementById("caption")).opacity;
      layout.setCaption(front, null);
    });
    // The fold's look over its time, its animations held at each moment (odd milliseconds, never on a step's
    // edge); the look held in a step is the ease curve's value at the step's start.
    const samples = await heldLooks(s.page, "#caption", ["opacity", "maxHeight", "paddingTop", "paddingBottom"], 360, { from: 1 });
    const full = await s.page.evaluate(() => innerHeight * 0.3);
    const ease = cubicBezier(0.2, 0.8, 0.2, 1);
    const slot = 1000 / 30;
    assert.ok(samples.count >= 1, "the fold runs as an animation");
    const steps = new Set();
    for (const { ms, look } of samples.out) {
      const held = 1 - ease((Math.floor(ms / slot) * slot) / 360);
      steps.add(JSON.stringify(look));
      const [opacity, maxHeight, top, bottom] = look;
      assert.ok(Math.abs(opacity - held) < 0.01, `${ms} ms: opacity ${opacity}, the curve's ${held}`);
      assert.ok(Math.abs(maxHeight - full * held) < 0.01 * full, `${ms} ms: height ${maxHeight}`);
      assert.ok(Math.abs(top - 6 * held) < 0.1 && Math.abs(bottom - 6 * held) < 0.1, `${ms} ms: padding ${top} ${bottom}`);
    }
    assert.ok(steps.size >= 10 && steps.size <= 11, `${steps.size} different looks over the fold`);
    await s.close();
  });

  test("behind the veil the peek offer shows at 15 s, stays 4 s, longer while hovered, again 11 s later", async () => {
    const s = await bootStage(browser());
    await s.push("agent://render", { task: 1, id: "p1", title: "Clock" }, async () => !!(await import("/js/stage/tasks.js")).front.widget);
    // The app drawn (or its wait over) before the next turn.
    await s.tick(300);
    await startTurn(s.page, "make it blue");
    const peek = () => s.page.evaluate(() => {
      const b = document.getElementById("peek");
      return { hidden: b.hidden, show: b.classList.contains("show"), over: document.getElementById("thinker").classList.contains("over") };
    });
    assert.deepEqual(await peek(), { hidden: true, show: false, over: true });
    await s.tick(14900);
    assert.equal((await peek()).show, false);
    await s.tick(150);
    assert.deepEqual(await peek(), { hidden: false, show: true, over: true });
    await s.tick(4000);
    assert.equal((await peek()).show, false, "faded after 4 s");
    await s.tick(10900);
    assert.equal((await peek()).show, false);
    await s.tick(150);
    assert.equal((await peek()).show, true, "again 11 s after it faded");
    // Held while the pointer is over it.
    const box = await restingBox(s.page, "#peek");
    // The page may take the pointer's move at its next frame: wait for the hover before the clock runs on.
    await s.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await until(s.page, () => document.getElementById("peek").matches(":hover"));
    await s.tick(4600);
    assert.equal((await peek()).show, true, "kept while hovered");
    await s.page.mouse.move(1, 1);
    await until(s.page, () => !document.getElementById("peek").matches(":hover"));
    await s.tick(600);
    assert.equal((await peek()).show, false);
    // A click lifts the veil for this turn only.
    await s.tick(11100);
    const at = await restingBox(s.page, "#peek");
    await s.page.mouse.click(at.x + at.width / 2, at.y + at.height / 2);
    assert.deepEqual(await peek(), { hidden: true, show: false, over: false });
    assert.equal(await s.page.evaluate(() => document.getElementById("thinker").classList.contains("on")), false);
    await s.push("agent://done", { task: 1, text: "", rendered: true }, async () => !(await import("/js/stage/tasks.js")).front.busy);
    await startTurn(s.page, "again");
    assert.equal((await peek()).over, true, "the next turn starts behind the veil");
    await s.close();
  });

  test("nothing of the turn's own look runs ahead of its new app: no orb or veil until the app is drawn, the veil after it while the turn goes on", async () => {
    const s = await bootStage(browser(), { appHost: "localhost" });
    let answer = null;
    await s.page.route(/\/\/p1\.localhost[:/]/, (route) => {
      answer = () => route.fulfill({ contentType: "text/html", body: "<!doctype html><p>Clock</p>" });
    });
    await startTurn(s.page);
    const look = () =>
      s.page.evaluate(() => {
        const thinker = document.getElementById("thinker");
        const running = document.getAnimations().filter((a) => a.playState === "running" && a.effect.getComputedTiming().endTime !== Infinity);
        return { on: thinker.classList.contains("on"), over: thinker.classList.contains("over"), running: running.filter((a) => !(a.effect.target instanceof HTMLIFrameElement)).length };
      });
    assert.equal((await look()).on, true, "the orb while the model works");
    await s.push("agent://render", { task: 1, id: "p1", title: "Clock" }, async () => !!(await import("/js/stage/tasks.js")).front.widget);
    await waitFor(() => answer);
    assert.deepEqual(await look(), { on: false, over: false, running: 0 }, "the app on its way: the stage is its alone");
    await answer();
    await s.tick(300);
    const after = await look();
    assert.deepEqual([after.on, after.over], [true, true], "drawn, the app is veiled while the turn goes on");
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  test("a turn's end waits until its new app has loaded and been drawn, at most 250 ms, at once in a hidden window", async () => {
    for (const how of ["drawn", "never answered", "hidden window"]) {
      // App frames at "<id>.localhost", where the app's page is held until the test answers it.
      const s = await bootStage(browser(), { appHost: "localhost" });
      let answer = null;
      await s.page.route(/\/\/p1\.localhost[:/]/, (route) => {
        answer = () => route.fulfill({ contentType: "text/html", body: "<!doctype html><p>Clock</p>" });
      });
      if (how === "hidden window") {
        await s.page.evaluate(() => Object.defineProperty(document, "visibilityState", { get: () => "hidden", configurable: true }));
      }
      await startTurn(s.page);
      await s.push("agent://render", { task: 1, id: "p1", title: "Clock" }, async () => {
        const { front } = await import("/js/stage/tasks.js");
        if (!front.widget) return false;
        front.widget.addEventListener("load", () => (window.__appLoaded = true), { once: true });
        return true;
      });
      await s.push("agent://done", { task: 1, text: "Here it is.", rendered: true });
      const ended = async () => !(await import("/js/stage/tasks.js")).front.busy;
      if (how === "drawn") {
        await waitFor(() => answer);
        await s.tick(100);
        const during = await stageState(s.page);
        assert.deepEqual([during.busy, during.activity], [true, "Thinking…"], "the turn goes on while the app's page is on its way");
        assert.equal(await s.page.evaluate(() => document.getElementById("thinker").classList.contains("over")), false, "no veil over the app on its way");
        await answer();
        await until(s.page, () => window.__appLoaded, null, { what: "the app's load" });
        assert.equal(await s.page.evaluate(ended), false, "loaded, not yet drawn");
        await s.tick(20);
      } else if (how === "never answered") {
        await s.tick(249);
        assert.equal(await s.page.evaluate(ended), false, `${how}: still waiting at 249 ms`);
        await s.tick(2);
      }
      await until(s.page, ended, null, { what: `${how}: the turn's end` });
      await s.tick(400);
      const st = await stageState(s.page);
      assert.deepEqual([st.activity, st.captionHidden], ["", true], `${how}: the caption folded away`);
      const shown = await s.page.evaluate(async () => {
        const { front } = await import("/js/stage/tasks.js");
        return { reply: front.reply && front.reply.text, veil: document.getElementById("thinker").classList.contains("over") };
      });
      assert.deepEqual(shown, { reply: "Here it is.", veil: false }, how);
      assert.deepEqual(s.page.errors, [], how);
      await s.close();
    }
  });

  test("presenting needs something on the stage; turning it on twice shows the hint once", async () => {
    const s = await bootStage(browser());
    const present = () =>
      s.page.evaluate(async () => {
        (await import("/js/stage/layout.js")).setPresenting(true);
        return [document.body.classList.contains("presenting"), document.querySelectorAll(".present-hint").length];
      });
    assert.deepEqual(await present(), [false, 0]);
    await s.push("agent://render", { task: 1, id: "p1", title: "Clock" }, async () => !!(await import("/js/stage/tasks.js")).front.widget);
    assert.deepEqual(await present(), [true, 1]);
    assert.equal(await s.page.evaluate(() => document.querySelector(".present-hint").textContent), "Press F10 to exit presenting mode");
    await s.page.evaluate(() => document.querySelector(".present-hint").remove());
    assert.deepEqual(await present(), [true, 0]);
    assert.equal(await s.page.isVisible("#unpresent"), true);
    await s.close();
  });

  test("whileLoading raises the stage only after 300 ms and lowers it again for an empty task", async () => {
    const s = await bootStage(browser());
    const load = (ms) =>
      s.page.evaluate(async (ms) => {
        const { front } = await import("/js/stage/tasks.js");
        const { whileLoading } = await import("/js/stage/layout.js");
        window.__load = whileLoading(front, () => new Promise((r) => setTimeout(r, ms)));
      }, ms);
    const active = () => s.page.evaluate(() => document.getElementById("app").classList.contains("active"));
    await load(200);
    await s.tick(400);
    assert.equal(await active(), false, "a quick load never raises the stage");
    await load(1000);
    await s.tick(350);
    assert.equal(await active(), true);
    assert.equal(await s.page.evaluate(() => document.getElementById("thinker").classList.contains("on")), true);
    await s.tick(700);
    await s.page.evaluate(() => window.__load);
    assert.equal(await active(), false);
    await s.close();
  });

  test("a turn the server's ended session stopped goes to signing in, not to an error line", async () => {
    const s = await bootStage(browser());
    await startTurn(s.page);
    const before = s.host.calls.length;
    await s.push("agent://error", { task: 1, message: "signed_out" }, async () => !(await import("/js/stage/tasks.js")).front.busy);
    await waitFor(() => s.host.calls.slice(before).some((c) => c.cmd === "get_status"));
    const st = await stageState(s.page);
    assert.notEqual(st.captionText, "signed_out");
    assert.equal(st.captionError, false);
    await s.close();
  });

  test("agent://error flashes an error, agent://cancelled says Stopped.", async () => {
    const s = await bootStage(browser());
    await startTurn(s.page);
    await s.push("agent://error", { task: 1, message: "Stopped after too many steps." }, async () => !(await import("/js/stage/tasks.js")).front.busy);
    let st = await stageState(s.page);
    assert.equal(st.captionText, "Stopped after too many steps.");
    assert.equal(st.captionError, true);
    // A request the provider refused for its key says so and how to mend it, for 401 and 403 alike.
    for (const status of ["401", "403"]) {
      await startTurn(s.page);
      await s.push("agent://error", { task: 1, message: `${status} Incorrect API key provided` }, async () => !(await import("/js/stage/tasks.js")).front.busy);
      st = await stageState(s.page);
      assert.equal(
        st.captionText,
        `The model's server refused the request (${status} Incorrect API key provided): the key is missing, wrong or not allowed there. Type /model-login to connect with a key that works.`,
      );
    }
    await startTurn(s.page);
    await s.push("agent://cancelled", { task: 1 }, async () => !(await import("/js/stage/tasks.js")).front.busy);
    st = await stageState(s.page);
    assert.equal(st.captionText, "Stopped.");
    assert.equal(st.captionError, false);
    assert.equal(st.remark, "");
    // Events of a task the page no longer has are dropped.
    await s.push("agent://delta", { task: 99, text: "lost" });
    await s.close();
  });

  test("a failed send ends the busy state and shows the error", async () => {
    const s = await bootStage(browser(), {
      commands: {
        send_message: () => {
          throw "Still working on the previous request. Press Esc to stop it.";
        },
      },
    });
    await startTurn(s.page);
    const st = await stageState(s.page);
    assert.equal(st.busy, false);
    assert.equal(st.captionText, "Still working on the previous request. Press Esc to stop it.");
    assert.equal(st.captionError, true);
    await s.close();
  });

  test("submit: commands, flags and the model checks", async () => {
    const cases = [
      ["make a clock /r", readyStatus(), { text: "make a clock", skipCache: true }],
      ["\\scholar compare these", readyStatus(), { text: "compare these", scholar: true }],
      ["a chart /W right of 0", readyStatus(), { text: "a chart /w", inWindow: true, place: { beside: 0, side: "right" } }],
      ["a chart /w right of 3", readyStatus(), "There is no window 3."],
      ["/nosuch thing", readyStatus(), "Unknown command /nosuch. Type /help."],
      ["hello", readyStatus({ ready: false, provider: null }), "Connect a model first: type /model-login."],
      ["hello", readyStatus({ ready: false, logged_in: false }), "Not logged in to Anthropic: type /model-login."],
      ["hello", readyStatus({ ready: false }), "Choose a model first: type /model."],
      ["hello", readyStatus({ role: "guest" }), "Your account has no access to the model."],
    ];
    const s = await bootStage(browser());
    for (const [typed, status, want] of cases) {
      await s.page.evaluate(async (status) => {
        const { setStatus } = await import("/js/core/api.js");
        const { front } = await import("/js/stage/tasks.js");
        const layout = await import("/js/stage/layout.js");
        setStatus(status);
        layout.setBusy(front, false);
        layout.setCaption(front);
      }, status);
      const before = s.host.calls.length;
      await s.page.fill("#input", typed);
      await s.page.press("#input", "Enter");
      await s.tick(50);
      await new Promise((r) => setTimeout(r, 100));
      const sent = s.host.calls.slice(before).find((c) => c.cmd === "send_message");
      if (typeof want === "string") {
        assert.equal(sent, undefined, typed);
        assert.equal((await stageState(s.page)).captionText, want, typed);
      } else {
        assert.ok(sent, typed);
        for (const [key, value] of Object.entries(want)) assert.deepEqual(sent.args[key], value, `${typed}: ${key}`);
        assert.equal(await s.page.inputValue("#input"), "");
      }
    }
    await s.close();
  });

  test("Escape stops a running turn", async () => {
    const s = await bootStage(browser());
    await startTurn(s.page);
    await s.page.keyboard.press("Escape");
    await waitFor(() => s.host.calls.some((c) => c.cmd === "cancel"));
    assert.ok(s.host.calls.some((c) => c.cmd === "cancel" && c.args.task === 1));
    await s.close();
  });

  test("the chatter box shows the backlog and live stream once each, at most six blocks", async () => {
    const sse = (seq, id, index, text) => ({
      seq,
      ts: 0,
      kind: "sse",
      data: { id, event: "content_block_delta", data: JSON.stringify({ type: "content_block_delta", index, delta: { type: "text_delta", text } }) },
    });
    const s = await bootStage(browser(), { commands: { debug_peek: (args) => (args.on ? [{ seq: 1, ts: 0, kind: "user", data: {} }, sse(2, 7, 0, "Hel")] : []) } });
    await startTurn(s.page);
    // The caption slides in with the turn: click the spinner once it has come to rest.
    const spinnerAt = () =>
      s.page.evaluate(() =>
        document.getElementById("caption").hidden
          ? ""
          : JSON.stringify(document.querySelector("#caption .spinner").getBoundingClientRect()));
    for (let last = "", i = 0; i < 100; i++) {
      const now = await spinnerAt();
      if (now && now === last) break;
      last = now;
      await new Promise((r) => setTimeout(r, 100));  // real time in the test, not the page's paused clock
    }
    await clickAt(s.page, "#caption .spinner");
    await until(s.page, () => document.querySelectorAll("#chatter .blk").length === 1);
    await s.push("debug://peek", sse(2, 7, 0, "Hel"));
    await s.push("debug://peek", sse(3, 7, 0, "lo"), () => true);
    await s.page.waitForTimeout(200);
    await s.tick(20);
    await until(s.page, () => (document.querySelector("#chatter .blk-text")?.textContent ?? "") === "Hello");
    for (let i = 1; i <= 6; i++) await s.push("debug://peek", sse(3 + i, 7, i, "b" + i));
    await s.page.waitForTimeout(300);
    await s.tick(20);
    // A seventh block drops the oldest; rows that slid out of the five-line box go too, never the newest.
    await until(s.page, () => {
      const rows = [...document.querySelectorAll("#chatter .blk-text")].map((r) => r.textContent);
      return rows.length <= 6 && rows.length >= 4 && rows[rows.length - 1] === "b6" && !rows.includes("Hello");
    });
    assert.equal(await s.page.getAttribute("#caption .spinner", "aria-expanded"), "true");
    await s.push("agent://done", { task: 1, text: "ok" }, () => document.getElementById("chatter").hidden);
    await waitFor(() => s.host.calls.some((c) => c.cmd === "debug_peek" && c.args.on === false));
    await s.close();
  });
});
