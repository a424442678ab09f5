// Cards and approvals, the reply note and the library choice, in headless Chromium against the test host.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bootStage, describeStage, clickAt, readyStatus, restingBox, stageState, startTurn, until, waitFor, passAppWait } from "./stage-kit.mjs";

const approval = (over = {}) => ({
  id: "a1",
  task: 1,
  origin: "agent",
  title: "Run a command",
  detail: "ls -la\n<b>not bold</b>",
  session_label: "Allow all commands this session",
  ...over,
});

const decisions = (s) => s.host.calls.filter((c) => c.cmd === "resolve_approval").map((c) => [c.args.id, c.args.decision]);
const cardOpen = () => !document.getElementById("overlay").hidden;

describeStage("cards, approvals and replies", (browser) => {

  test("an approval card: its parts as text, Escape denies at once", async () => {
    const s = await bootStage(browser());
    await s.push("approval://request", approval(), cardOpen);
    const card = await s.page.evaluate(() => ({
      pill: document.querySelector("#card .pill").textContent,
      title: document.querySelector("#card .card-head").textContent,
      detail: document.querySelector("#card .approval-detail").textContent,
      bold: document.querySelectorAll("#card b").length,
      buttons: [...document.querySelectorAll("#card .card-actions button")].filter((b) => !b.hidden).map((b) => b.textContent),
      focus: document.activeElement.textContent,
      last: document.querySelector("#card .approval-last"),
    }));
    assert.deepEqual(card, {
      pill: "Brelin wants to",
      title: "Run a command",
      detail: "ls -la\n<b>not bold</b>",
      last: null,
      bold: 0,
      buttons: ["DenyEsc", "Allow all commands this session", "Allow onceEnter"],
      focus: "Allow onceEnter",
    });
    await s.page.keyboard.press("Escape");
    await until(s.page, () => document.getElementById("overlay").hidden);
    await s.tick(10);
    await waitFor(() => decisions(s).length > 0);
    assert.deepEqual(decisions(s), [["a1", "deny"]]);
    await s.close();
  });

  test("a long command's card keeps its last line in view beside the buttons", async () => {
    const s = await bootStage(browser());
    const detail = "echo hi\n" + "x\n".repeat(300) + "; touch X";
    await s.push("approval://request", approval({ detail, last_line: "; touch X" }), cardOpen);
    const seen = await s.page.evaluate(() => {
      const last = document.querySelector("#card .approval-last");
      const box = last.getBoundingClientRect();
      const detailBox = document.querySelector("#card .approval-detail");
      return {
        text: last.textContent,
        next: last.nextElementSibling.className,
        inView: box.top >= 0 && box.bottom <= window.innerHeight && box.height > 0,
        scrolls: detailBox.scrollHeight > detailBox.clientHeight,
      };
    });
    assert.deepEqual(seen, { text: "Ends with:; touch X", next: "card-actions", inView: true, scrolls: true });
    await s.close();
  });

  test("an approval arriving while the person types: Enter sends nothing for 600 ms, then means once", async () => {
    const s = await bootStage(browser());
    await s.page.focus("#input");
    await s.push("approval://request", approval(), cardOpen);
    await s.page.keyboard.type("hello");
    await s.page.keyboard.press("Enter");
    await s.page.mouse.click(10, 10);
    await clickAt(s.page, "#card button.primary");
    await s.tick(100);
    assert.equal(await s.page.evaluate(cardOpen), true);
    assert.deepEqual(decisions(s), []);
    assert.equal(s.host.calls.some((c) => c.cmd === "send_message"), false, "the Enter did not send a request");
    await s.tick(600);
    await s.page.keyboard.press("Enter");
    await until(s.page, () => document.getElementById("overlay").hidden);
    // The answer's request may still be on its way; a second one would come within the moment after.
    await waitFor(() => decisions(s).length > 0);
    await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(decisions(s), [["a1", "once"]]);
    await s.close();
  });

  test("a click on the backdrop leaves an approval open; the session button sends session", async () => {
    const s = await bootStage(browser());
    await s.push("approval://request", approval(), cardOpen);
    await s.page.mouse.click(5, 5);
    assert.equal(await s.page.evaluate(cardOpen), true);
    await s.page.evaluate(async () => (await import("/js/overlays.js")).dismissOverlay());
    assert.equal(await s.page.evaluate(cardOpen), true);
    await s.tick(700);
    await clickAt(s.page, "#card .card-actions button:nth-child(2)");
    await until(s.page, () => document.getElementById("overlay").hidden);
    // The answer's request may still be on its way; a second one would come within the moment after.
    await waitFor(() => decisions(s).length > 0);
    await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(decisions(s), [["a1", "session"]]);
    await s.close();
  });

  test("the pill names the asking task when there are several; no session label, no session button", async () => {
    const s = await bootStage(browser(), { status: readyStatus({ multitask: true }) });
    await s.push("agent://render", { task: 1, id: "w1", title: "Weather" }, async () => !!(await import("/js/stage/tasks.js")).front.widget);
    await s.page.keyboard.press("Control+n");
    await s.push("approval://request", approval({ origin: "widget", session_label: "" }), cardOpen);
    assert.equal(await s.page.textContent("#card .pill"), "Weather · The interface wants to");
    assert.equal(await s.page.isVisible("#card .card-actions button:nth-child(2)"), false);
    await s.close();
  });

  test("cards queue; a withdrawn approval never shows and sends nothing; a withdrawn open one closes", async () => {
    const s = await bootStage(browser());
    const first = s.page.evaluate(async () => {
      const { infoCard } = await import("/js/overlays.js");
      window.__info = infoCard("Settings", "<p>first</p>");
    });
    await first;
    await s.push("approval://request", approval({ id: "q1" }), () => true);
    await s.push("approval://request", approval({ id: "q2", title: "Read a file" }), () => true);
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(await s.page.textContent("#card .card-head"), "Settings");
    await s.push("approval://clear", { ids: ["q1"] });
    await new Promise((r) => setTimeout(r, 200));
    await s.page.keyboard.press("Escape");
    await until(s.page, () => document.querySelector("#card .card-head")?.textContent === "Read a file");
    await s.push("approval://clear", { ids: ["q2"] }, () => document.getElementById("overlay").hidden);
    await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(decisions(s), []);
    await s.close();
  });

  test("the picker: filtering, a custom entry, removal, multi-choice", async () => {
    const s = await bootStage(browser());
    const items = [
      { value: "red", label: "Red", detail: "warm" },
      { value: "green", label: "Green", removable: true },
      { value: "navy", label: "Navy", detail: "dark blue" },
    ];
    // Filter "blue": Navy by its detail, then the custom row.
    let result = s.page.evaluate(async (items) => {
      const { picker } = await import("/js/overlays.js");
      return picker({ heading: "Colour", items, filter: true, allowCustom: true, customHint: "a new colour" });
    }, items);
    await until(s.page, cardOpen);
    await s.page.fill("#card .picker-filter", "blue");
    const rows = await s.page.$$eval("#card .picker-row", (rs) => rs.map((r) => r.textContent));
    assert.deepEqual(rows, ["Navydark blue", "bluea new colour"]);
    await s.page.keyboard.press("ArrowDown");
    await s.page.keyboard.press("Enter");
    assert.equal(await result, "blue");

    // Removing the current item drops its ✓ and keeps the card open.
    result = s.page.evaluate(async (items) => {
      const { picker } = await import("/js/overlays.js");
      return picker({ heading: "Colour", items, currentValue: "green", onRemove: () => true });
    }, items);
    await until(s.page, cardOpen);
    assert.equal(await s.page.$$eval("#card .check", (c) => c.length), 1);
    await clickAt(s.page, "#card .remove");
    assert.equal(await s.page.$$eval("#card .check", (c) => c.length), 0);
    assert.equal(await s.page.$$eval("#card .picker-row", (r) => r.length), 2);
    await s.page.keyboard.press("Escape");
    assert.equal(await result, null);

    // Multi: Enter with nothing ticked answers the highlighted one; two ticked show the count.
    result = s.page.evaluate(async (items) => {
      const { picker } = await import("/js/overlays.js");
      return picker({ heading: "Colours", items, multi: true, submitLabel: "Use" });
    }, items);
    await until(s.page, cardOpen);
    await s.page.keyboard.press("ArrowDown");
    await s.page.keyboard.press("Enter");
    assert.deepEqual(await result, ["green"]);
    result = s.page.evaluate(async (items) => {
      const { picker } = await import("/js/overlays.js");
      return picker({ heading: "Colours", items, multi: true, submitLabel: "Use" });
    }, items);
    await until(s.page, cardOpen);
    await s.page.keyboard.press(" ");
    await s.page.keyboard.press("ArrowUp");
    await s.page.keyboard.press(" ");
    assert.equal(await s.page.textContent("#card button.primary"), "Use (2)");
    await s.page.keyboard.press("Enter");
    assert.deepEqual(await result, ["red", "navy"]);
    await s.close();
  });

  test("the form card: raw fields keep their spaces, others are trimmed", async () => {
    const s = await bootStage(browser());
    const result = s.page.evaluate(async () => {
      const { formCard } = await import("/js/overlays.js");
      return formCard({ heading: "Key", fields: [{ name: "name", label: "Name" }, { name: "key", label: "Key", type: "password", raw: true }] });
    });
    await until(s.page, cardOpen);
    await s.page.fill("#card input >> nth=0", "  Bob  ");
    await s.page.fill("#card input >> nth=1", " s3cret ");
    await s.page.keyboard.press("Enter");
    assert.deepEqual(await result, { name: "Bob", key: " s3cret " });
    await s.close();
  });

  test("a reply over an app: its head, the Details button, the 8 s fade into the badge and the drawer", async () => {
    const s = await bootStage(browser());
    await s.push("agent://render", { task: 1, id: "w1", title: "Clock" }, async () => !!(await import("/js/stage/tasks.js")).front.widget);
    await passAppWait(s);
    await startTurn(s.page, "make it blue");
    const long = "Made the clock blue. The hands are now white for contrast, and the numbers are larger.";
    await s.push("agent://done", { task: 1, text: long, rendered: true }, () => !document.getElementById("reply-note").hidden);
    const note = () =>
      s.page.evaluate(() => {
        const n = document.getElementById("reply-note");
        const b = document.getElementById("replies-btn");
        return { hidden: n.hidden, head: n.querySelector(".rn-text").textContent, more: !n.querySelector(".rn-more").hidden, pinned: n.classList.contains("pinned"), badge: b.hidden ? null : b.textContent, quiet: b.classList.contains("quiet") };
      });
    assert.deepEqual(await note(), { hidden: false, head: "Made the clock blue.", more: true, pinned: false, badge: null, quiet: true });
    await s.tick(7900);
    assert.equal((await note()).hidden, false);
    await s.tick(400);
    assert.deepEqual(await note(), { hidden: true, head: "Made the clock blue.", more: true, pinned: false, badge: "1", quiet: false });
    assert.equal(await s.page.getAttribute("#replies-btn", "aria-label"), "1 unread reply");
    await clickAt(s.page, "#replies-btn");
    await s.tick(20);
    assert.equal(await s.page.isVisible("#replies"), true);
    assert.match(await s.page.textContent("#replies .rp-list"), /white for contrast/);
    assert.deepEqual((await note()).badge, "");
    assert.equal((await note()).quiet, true);
    await s.page.keyboard.press("Escape");
    assert.equal(await s.page.isVisible("#replies"), false);
    // A new turn retires the note; closing the app forgets the history and hides the badge.
    await s.page.evaluate(async () => {
      const { front } = await import("/js/stage/tasks.js");
      (await import("/js/stage/layout.js")).clearStage(front);
    });
    assert.equal(await s.page.isVisible("#replies-btn"), false);
    await s.close();
  });

  test("reply summaries: a question pins, an earlier question does not, a long head is cut at a word", async () => {
    const s = await bootStage(browser());
    const words = "word ".repeat(30).trim();
    const cases = [
      ["Done. Want it bigger?", { head: "Done.", more: true, ask: true }],
      ["Is this right?\n\nIt is blue now.", { head: "Is this right?", more: true, ask: false }],
      ["Short.", { head: "Short.", more: false, ask: false }],
      [words + " end.", { head: words.slice(0, 120).replace(/\s+\S*$/, "") + "…", more: true, ask: false }],
      ["**Bold** start! then more", { head: "Bold start!", more: true, ask: false }],
    ];
    for (const [text, want] of cases) {
      const got = await s.page.evaluate(async (text) => (await import("/js/stage/replies.js")).summarize(text), text);
      assert.deepEqual(got, want, text);
    }
    const head130 = "a".repeat(60) + " " + "b".repeat(69) + ".";
    const got = await s.page.evaluate(async (text) => (await import("/js/stage/replies.js")).summarize(text), head130);
    assert.equal(got.head, "a".repeat(60) + "…");
    // An empty reply shows nothing and keeps nothing.
    const kept = await s.page.evaluate(async () => {
      const { front } = await import("/js/stage/tasks.js");
      (await import("/js/stage/replies.js")).showReply(front, "");
      return front.replies.length;
    });
    assert.equal(kept, 0);
    await s.close();
  });

  test("a reply that asks stays pinned; hovering with 300 ms left gives 1500 ms more; the cross counts as read", async () => {
    const s = await bootStage(browser());
    await s.push("agent://render", { task: 1, id: "w1", title: "Clock" }, async () => !!(await import("/js/stage/tasks.js")).front.widget);
    const show = (text) =>
      s.page.evaluate(async (text) => {
        const { front } = await import("/js/stage/tasks.js");
        (await import("/js/stage/replies.js")).showReply(front, text);
      }, text);
    await show("Done. Should the alarm ring too?");
    assert.equal(await s.page.evaluate(() => document.getElementById("reply-note").classList.contains("pinned")), true);
    await s.tick(20000);
    assert.equal(await s.page.isVisible("#reply-note"), true);
    await clickAt(s.page, "#reply-note .rn-close");
    await s.page.mouse.move(1, 1);
    await s.tick(300);
    assert.equal(await s.page.isVisible("#reply-note"), false);
    assert.equal(await s.page.evaluate(() => document.getElementById("replies-btn").classList.contains("quiet")), true, "dismissed counts as read");

    await show("Made it blue.");
    await s.tick(7700);
    const box = await restingBox(s.page, "#reply-note");
    // The page may take the pointer's move at its next frame: wait for the hold before the clock runs on.
    await s.page.mouse.move(box.x + 10, box.y + 10);
    await until(s.page, () => document.getElementById("reply-note").classList.contains("paused"));
    await s.tick(5000);
    assert.equal(await s.page.evaluate(() => document.getElementById("reply-note").classList.contains("paused")), true);
    await s.page.mouse.move(1, 1);
    await until(s.page, () => !document.getElementById("reply-note").classList.contains("paused"));
    await s.tick(1400);
    assert.equal(await s.page.evaluate(() => !!(document.getElementById("reply-note").hidden)), false);
    await s.tick(400);
    await until(s.page, () => document.getElementById("reply-note").hidden || !document.getElementById("reply-note").classList.contains("show"));
    await s.close();
  });

  test("the library choice shows in the answer pane and answers resolve_choice", async () => {
    const s = await bootStage(browser());
    await startTurn(s.page, "a clock");
    const options = [
      { id: 3, title: "Old clock", prompt: "a clock" },
      { id: 4, title: "<b>Alarm</b>", prompt: "an alarm clock" },
    ];
    await s.push("agent://choose", { task: 1, id: "c1", options, like: null }, () => !!document.querySelector("#tasks .choices"));
    const labels = await s.page.$$eval("#tasks .choice .choice-title", (e) => e.map((x) => x.textContent));
    assert.deepEqual(labels, ["Old clock", "<b>Alarm</b>", "Make a new one"]);
    assert.equal(await s.page.evaluate(() => document.getElementById("thinker").classList.contains("over")), false, "no veil while a choice waits");
    await clickAt(s.page, "#tasks .choice >> nth=1");
    await until(s.page, () => !document.querySelector("#tasks .choices"));
    await waitFor(() => s.host.calls.some((c) => c.cmd === "resolve_choice"));
    const resolved = s.host.calls.find((c) => c.cmd === "resolve_choice");
    assert.deepEqual([resolved.args.id, resolved.args.appId], ["c1", 4]);
    await s.close();
  });

  test("a card comes in as one faded group would, with the overlay itself never faded whole", async () => {
    const s = await bootStage(browser());
    // The fades run in real time, not on the page's fake clock: on a slow machine the overlay's 150 ms could end
    // before a later look found it. Its and the card's animations are held the moment the overlay shows.
    await s.page.evaluate(() => {
      const overlay = document.getElementById("overlay");
      const shown = new MutationObserver(() => {
        if (overlay.hidden) return;
        shown.disconnect();
        window.cardFades = [...overlay.getAnimations(), ...document.getElementById("card").getAnimations()];
        window.cardFades.forEach((a) => a.pause());
      });
      shown.observe(overlay, { attributes: true, attributeFilter: ["hidden"] });
    });
    await s.push("approval://request", approval(), cardOpen);
    const frames = await s.page.evaluate(() => {
      const overlay = document.getElementById("overlay");
      const card = document.getElementById("card");
      const anims = window.cardFades;
      // A colour's alpha, in any of its computed forms: rgba(r, g, b, a), color(srgb r g b / a) or opaque.
      const alpha = (c) => {
        const m = /\/\s*([\d.]+)\s*\)$/.exec(c) || /^rgba\([^,]+,[^,]+,[^,]+,\s*([\d.]+)\)$/.exec(c);
        return m ? Number(m[1]) : 1;
      };
      return [0, 5, 12, 25, 40, 60, 75, 100, 120, 150, 175, 199].map((t) => {
        anims.forEach((a) => { a.currentTime = t; });
        const o = getComputedStyle(overlay), c = getComputedStyle(card);
        return { t, overlay: Number(o.opacity), backdrop: alpha(o.backgroundColor), card: Number(c.opacity), translate: c.translate };
      });
    });
    // The cards' easing, cubic-bezier(0.2, 0.8, 0.2, 1), solved for its progress.
    const ease = (x) => {
      if (x >= 1) return 1;
      let lo = 0, hi = 1;
      for (let i = 0; i < 60; i++) {
        const u = (lo + hi) / 2;
        if (3 * (1 - u) ** 2 * u * 0.2 + 3 * (1 - u) * u * u * 0.2 + u ** 3 < x) lo = u; else hi = u;
      }
      const u = (lo + hi) / 2;
      return 3 * (1 - u) ** 2 * u * 0.8 + 3 * (1 - u) * u * u + u ** 3;
    };
    for (const f of frames) {
      const overlayFade = ease(f.t / 150), own = ease(f.t / 200);
      assert.equal(f.overlay, 1, `at ${f.t} ms the overlay is drawn whole, not through a layer`);
      assert.ok(Math.abs(f.backdrop - 0.55 * overlayFade) < 1.5 / 255, `backdrop at ${f.t} ms: ${f.backdrop}`);
      assert.ok(Math.abs(f.card - overlayFade * own) < 1.5 / 255, `card at ${f.t} ms: ${f.card} against ${overlayFade * own}`);
    }
    assert.equal(frames[0].card, 0);
    assert.match(frames[0].translate, /^0px 8px/);
    await s.close();
  });
});
