// The message box in headless Chromium against the test host: the slash list in every language, the
// suggestions' ranking, history, the page-wide keys and picture scaling.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bootStage, describeStage, readyStatus, startTurn, stageState, until, waitFor } from "./stage-kit.mjs";

const PORTUGUESE_HELP = 'i18n.add("pt", null, { "cmdname./settings": "/definições", "cmdname./new": "/novo" });';
const GERMAN_HELP = 'i18n.add("de", null, { "cmdname./close": "/schließen", "cmdname./settings": "/einstellungen" });';

const slashRows = (page) => page.evaluate(() => (document.getElementById("slash").hidden ? [] : [...document.querySelectorAll("#slash li .cmd-name")].map((e) => e.textContent)));

async function typeInto(s, text) {
  await s.page.focus("#input");
  await s.page.fill("#input", "");
  await s.page.keyboard.type(text);
}

const suggestions = (page) =>
  page.evaluate(async () => {
    const { sg } = await import("/js/composer/suggest.js");
    return sg.items.map((e) => ({ kind: e.kind, text: e.text ?? "", score: Math.round(e.score * 10000) / 10000, count: e.count }));
  });

describeStage("the message box", (browser) => {

  test("the slash list: /sett lists /settings; a bare slash opens the command menu and no list", async () => {
    const s = await bootStage(browser());
    await typeInto(s, "/sett");
    assert.deepEqual(await slashRows(s.page), ["/settings"]);
    await typeInto(s, "/");
    assert.deepEqual(await slashRows(s.page), []);
    assert.equal(await s.page.evaluate(() => !document.getElementById("cmdmenu").hidden), true);
    await s.page.keyboard.press("Enter");
    assert.equal(await s.page.evaluate(() => document.getElementById("input").value), "/", "Enter does nothing without a highlighted row");
    await s.page.keyboard.press("Escape");
    assert.equal(await s.page.evaluate(() => document.getElementById("input").value), "");
    await s.close();
  });

  test("an exact command name comes before the longer ones that start with it: /model + Enter opens the model picker", async () => {
    const s = await bootStage(browser(), {
      commands: { list_models: () => [{ id: "claude-a", name: "Claude A" }, { id: "claude-b", name: "Claude B" }] },
    });
    for (const [typed, first] of [["/model", "/model"], ["/model-l", "/model-login"], ["/help", "/help"], ["/mod", "/model-login"]]) {
      await typeInto(s, typed);
      assert.equal((await slashRows(s.page))[0], first, typed);
    }
    await typeInto(s, "/model");
    assert.ok((await slashRows(s.page)).includes("/model-login"), "the longer names still show below");
    await s.page.keyboard.press("Enter");
    await until(s.page, () => document.querySelectorAll(".picker-row").length === 2);
    assert.equal(await s.page.evaluate(() => document.querySelector("#card input[name=provider], #card .providers")), null, "not the provider card");
    await s.close();
  });

  test("in Portuguese \\definicoes lists the settings command as \\definições; in German /schliessen finds /schließen", async () => {
    const pt = await bootStage(browser(), { status: readyStatus({ language: "pt" }), files: { "/locales/pt/help.js": PORTUGUESE_HELP } });
    await typeInto(pt, "\\definicoes");
    assert.deepEqual(await slashRows(pt.page), ["\\definições"]);
    await pt.close();
    const de = await bootStage(browser(), {
      status: readyStatus({ language: "de" }),
      files: { "/locales/de/help.js": GERMAN_HELP },
      commands: { get_settings: () => ({ storage: "local", saved_apps: 0, allowed_hosts: [] }) },
    });
    for (const typed of ["\\schliessen", "/schliessen"]) {
      await typeInto(de, typed);
      assert.deepEqual(await slashRows(de.page), ["/schließen"], typed);
    }
    await typeInto(de, "/close");
    assert.ok((await slashRows(de.page)).includes("/schließen"), "the own name still lists it");
    // Typing the German name runs the command, and so does its own name.
    await typeInto(de, "/einstellungen");
    await de.page.keyboard.press("Escape");
    await de.page.evaluate(() => {
      document.getElementById("input").value = "/einstellungen";
      import("/js/agent.js").then((agent) => agent.submit());
    });
    await until(de.page, () => document.querySelector("#card.settings select[name=language]"));
    await de.close();
  });

  test("suggestions follow the ranking table", async () => {
    const apps = [
      { id: 1, title: "Pomodoro", prompt: "a focus timer → make it red" },
      { id: 2, title: "Clock", prompt: "a clock" },
      { id: 3, title: "Clock", prompt: "a clock with seconds" },
    ];
    const prompts = ["pomodoro timer", "what is a pomodoro"];
    const s = await bootStage(browser(), { commands: { get_suggest_data: () => ({ prompts, apps }), list_public_apps: () => ({ apps: [] }) } });
    await s.page.evaluate(async () => (await import("/js/composer/suggest.js")).refreshSuggestData());
    await typeInto(s, "p");
    assert.deepEqual(await suggestions(s.page), [], "one character gives nothing");
    await typeInto(s, "po");
    assert.deepEqual(await suggestions(s.page), [
      { kind: "app", text: "Pomodoro", score: 3.5, count: 1 },
      { kind: "prompt", text: "pomodoro timer", score: 3, count: undefined },
      { kind: "prompt", text: "what is a pomodoro", score: 1.9999, count: undefined },
    ]);
    await typeInto(s, "clock");
    const clock = await s.page.evaluate(() => [...document.querySelectorAll("#suggest li")].map((li) => li.textContent));
    assert.deepEqual(clock, ["▦Clock2 appschoose"]);
    // Taking the group sends its title as a request.
    await s.page.keyboard.press("ArrowDown");
    await s.page.keyboard.press("Enter");
    // The box empties before the request leaves (its attachments are taken in between): wait for the call.
    await until(s.page, () => document.getElementById("input").value === "");
    await waitFor(() => s.host.calls.some((c) => c.cmd === "send_message"));
    assert.deepEqual(s.host.calls.filter((c) => c.cmd === "send_message").map((c) => c.args.text), ["Clock"]);
    await s.close();
  });

  test("taking a saved app's row reopens it from the library", async () => {
    const apps = [{ id: 7, title: "Pomodoro", prompt: "a focus timer" }];
    const s = await bootStage(browser(), { commands: { get_suggest_data: () => ({ prompts: [], apps }), list_public_apps: () => ({ apps: [] }), open_from_cache: () => ({ title: "Pomodoro", prompt: "a focus timer", path: "" }) } });
    await s.page.evaluate(async () => (await import("/js/composer/suggest.js")).refreshSuggestData());
    await typeInto(s, "pomo");
    await s.page.keyboard.press("ArrowDown");
    await s.page.keyboard.press("Enter");
    await waitFor(() => s.host.calls.some((c) => c.cmd === "open_from_cache"));
    const opened = s.host.calls.find((c) => c.cmd === "open_from_cache").args;
    assert.equal(opened.id, 7);
    assert.equal(typeof opened.task, "number");
    assert.equal(s.host.calls.some((c) => c.cmd === "send_message"), false);
    await s.close();
  });

  const SUGGESTION = {
    rule: "timer",
    questions: [
      { id: "kind", text: "What kind?", multi: false, after: [], options: [{ id: "pomodoro", label: "Pomodoro", adds: "It is a pomodoro timer.", chosen: false }, { id: "egg", label: "Egg", adds: "It times eggs.", chosen: false }] },
      { id: "sound", text: "A sound at the end?", multi: false, after: ["kind.egg"], options: [{ id: "bell", label: "Bell", adds: "It rings a bell.", chosen: false }] },
    ],
  };
  const coachCommands = (extra = {}) => ({
    get_suggest_data: () => ({ prompts: [], apps: [] }),
    list_public_apps: () => ({ apps: [] }),
    coach_match: () => SUGGESTION,
    coach_compose: ({ request, picked }) => `${request}. ${picked.map((p) => p.join("=")).join(", ")}`,
    ...extra,
  });
  const coachRows = (page) => page.evaluate(() => [...document.querySelectorAll("#coach .coach-question")].map((q) => q.querySelector(".coach-text").textContent));

  test("the coach's row opens its questions; a follow-up shows once its choice is picked; Send composes and sends", async () => {
    const s = await bootStage(browser(), { status: readyStatus({ coach: true, coach_ask: false }), commands: coachCommands() });
    await typeInto(s, "a timer");
    await s.tick(300);
    await waitFor(() => s.host.calls.some((c) => c.cmd === "coach_match"));
    assert.deepEqual(s.host.calls.find((c) => c.cmd === "coach_match").args, { token: s.host.calls.find((c) => c.cmd === "coach_match").args.token, request: "a timer", lang: "en", waitMs: null });
    // The gallery's answer redraws the list, and the coach is asked again after its pause. That answer comes in
    // real time, so on a slow machine after any one run of the clock: it runs on in steps until the coach is offered.
    const offered = () => s.page.evaluate(async () => (await import("/js/composer/suggest.js")).sg.items[0]?.kind === "coach");
    const end = Date.now() + 20000;
    for (;;) {
      await s.tick(300);
      if (await offered()) break;
      if (Date.now() > end) throw new Error("timed out waiting for the coach's row");
      await new Promise((r) => setTimeout(r, 50));
    }
    await s.page.keyboard.press("ArrowDown");
    await s.page.keyboard.press("Enter");
    await until(s.page, () => !!document.getElementById("coach"));
    assert.deepEqual(await coachRows(s.page), ["What kind?"]);
    await s.page.evaluate(() => [...document.querySelectorAll("#coach .coach-choice")].find((b) => b.textContent === "Egg").click());
    assert.deepEqual(await coachRows(s.page), ["What kind?", "A sound at the end?"]);
    await s.page.evaluate(() => [...document.querySelectorAll("#coach .coach-choice")].find((b) => b.textContent === "Bell").click());
    // Picking the other kind hides the follow-up, and its pick no longer counts.
    await s.page.evaluate(() => [...document.querySelectorAll("#coach .coach-choice")].find((b) => b.textContent === "Pomodoro").click());
    assert.deepEqual(await coachRows(s.page), ["What kind?"]);
    await s.page.evaluate(() => document.querySelector("#coach .coach-send").click());
    await waitFor(() => s.host.calls.some((c) => c.cmd === "send_message"));
    assert.deepEqual(s.host.calls.find((c) => c.cmd === "coach_compose").args.picked, [["kind", "pomodoro"]]);
    assert.equal(s.host.calls.find((c) => c.cmd === "send_message").args.text, "a timer. kind=pomodoro");
    assert.equal(await s.page.evaluate(() => !!document.getElementById("coach")), false);
    await s.close();
  });

  test("a coach that asks at sending time holds the first Enter; Send as it is sends the request unchanged", async () => {
    const s = await bootStage(browser(), { status: readyStatus({ coach: true, coach_ask: true }), commands: coachCommands() });
    await typeInto(s, "a timer");
    await s.page.keyboard.press("Enter");
    await until(s.page, () => !!document.getElementById("coach"));
    assert.equal(s.host.calls.find((c) => c.cmd === "coach_match").args.waitMs, 1500);
    assert.equal(s.host.calls.some((c) => c.cmd === "send_message"), false);
    assert.equal(await s.page.evaluate(() => document.getElementById("input").value), "a timer");
    await s.page.evaluate(() => document.querySelector("#coach .coach-send").click());
    assert.equal((await stageState(s.page)).captionText, "Answer a question first.");
    await s.page.evaluate(() => document.querySelector("#coach .coach-anyway").click());
    await waitFor(() => s.host.calls.some((c) => c.cmd === "send_message"));
    assert.equal(s.host.calls.find((c) => c.cmd === "send_message").args.text, "a timer");
    await s.close();
  });

  test("ten matching requests and five matching apps give 3 apps and 5 requests", async () => {
    const apps = Array.from({ length: 5 }, (_, i) => ({ id: i + 1, title: `Timer ${i}`, prompt: `timer number ${i}` }));
    const prompts = Array.from({ length: 10 }, (_, i) => `timer request ${i}`);
    const s = await bootStage(browser(), { commands: { get_suggest_data: () => ({ prompts, apps }), list_public_apps: () => ({ apps: [] }) } });
    await s.page.evaluate(async () => (await import("/js/composer/suggest.js")).refreshSuggestData());
    await typeInto(s, "timer");
    const items = await suggestions(s.page);
    assert.equal(items.length, 8);
    assert.deepEqual(items.map((e) => e.kind), ["app", "app", "app", "prompt", "prompt", "prompt", "prompt", "prompt"]);
    await s.close();
  });

  test("public apps: not one with a saved app's title; a rating above 5 counts 5; asked after 300 ms", async () => {
    const apps = [{ id: 1, title: "Timer 0", prompt: "timer number 0" }];
    const prompts = [];
    const publicApps = [
      { owner: "x", id: 9, title: "Timer 0", prompt: "a timer", rating: 9 },
      { owner: "y", id: 8, title: "Timer deluxe", prompt: "a deluxe timer", rating: 9 },
    ];
    const s = await bootStage(browser(), { commands: { get_suggest_data: () => ({ prompts, apps }), list_public_apps: () => ({ apps: publicApps }) } });
    await s.page.evaluate(async () => (await import("/js/composer/suggest.js")).refreshSuggestData());
    await typeInto(s, "timer");
    await s.tick(300);
    await until(s.page, async () => (await import("/js/composer/suggest.js")).sg.publicApps.length === 2);
    const items = await suggestions(s.page);
    // The public app of a saved title is left out; a rating above 5 counts 5.
    assert.equal(items.some((e) => e.kind === "public" && e.text === "Timer 0"), false);
    assert.deepEqual(items.filter((e) => e.kind === "public"), [{ kind: "public", text: "Timer deluxe", score: 3.3, count: undefined }]);
    const asked = s.host.calls.filter((c) => c.cmd === "list_public_apps").map((c) => c.args.query);
    assert.deepEqual(asked, [{ q: "timer", limit: 20, hide_mine: true }]);
    await s.close();
  });

  test("query words are bolded in the raw text, so a query like amp cannot break the markup", async () => {
    const s = await bootStage(browser());
    const html = await s.page.evaluate(async () => (await import("/js/composer/suggest.js")).highlight("Tom & Jerry's amp <b>", ["amp"]));
    assert.equal(html, "Tom &amp; Jerry&#39;s <b>amp</b> &lt;b&gt;");
    await s.close();
  });

  test("history: Up on an empty box recalls the newest request, stops on the oldest, Down past the newest restores the box", async () => {
    const s = await bootStage(browser(), { commands: { get_suggest_data: () => ({ prompts: ["newest", "older"], apps: [] }) } });
    await s.page.evaluate(async () => (await import("/js/composer/suggest.js")).refreshSuggestData());
    await typeInto(s, "typed");
    await s.page.keyboard.press("ArrowUp");
    const value = () => s.page.evaluate(() => document.getElementById("input").value);
    assert.equal(await value(), "typed", "Up on a typed box does nothing");
    await s.page.fill("#input", "");
    for (const expected of ["newest", "older", "older"]) {
      await s.page.keyboard.press("ArrowUp");
      assert.equal(await value(), expected);
    }
    await s.page.keyboard.press("ArrowDown");
    assert.equal(await value(), "newest");
    await s.page.keyboard.press("ArrowDown");
    assert.equal(await value(), "");
    await s.close();
  });

  test("Escape closes the suggestions before it stops a turn; F5 never reloads; ? opens the help only outside the box", async () => {
    const s = await bootStage(browser(), { commands: { get_suggest_data: () => ({ prompts: ["pomodoro timer"], apps: [] }) } });
    await s.page.evaluate(async () => (await import("/js/composer/suggest.js")).refreshSuggestData());
    await startTurn(s.page);
    await typeInto(s, "pomo");
    assert.equal(await s.page.evaluate(() => document.getElementById("suggest").hidden), false);
    await s.page.keyboard.press("Escape");
    assert.equal(await s.page.evaluate(() => document.getElementById("suggest").hidden), true);
    assert.equal(s.host.calls.some((c) => c.cmd === "cancel"), false);
    await s.page.keyboard.press("Escape");
    await waitFor(() => s.host.calls.some((c) => c.cmd === "cancel"));
    assert.equal(s.host.calls.filter((c) => c.cmd === "cancel").length, 1);

    const f5 = await s.page.evaluate(() => {
      const e = new KeyboardEvent("keydown", { key: "F5", cancelable: true, bubbles: true });
      document.body.dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(f5, true);
    await s.page.fill("#input", "");
    await s.page.keyboard.type("?");
    assert.equal(await s.page.evaluate(() => document.getElementById("input").value), "?");
    assert.equal(await s.page.evaluate(() => document.getElementById("overlay").hidden), true);
    await s.page.evaluate(() => document.getElementById("input").blur());
    await s.page.keyboard.press("?");
    await until(s.page, () => !document.getElementById("overlay").hidden);
    const help = await s.page.evaluate(() => ({
      head: document.querySelector("#card .card-head").textContent,
      sections: [...document.querySelectorAll("#card .help h3")].map((h) => h.textContent),
      keys: document.querySelectorAll("#card .keys-sec dt").length,
    }));
    assert.equal(help.head, "Commands");
    assert.deepEqual(help.sections, ["Setup", "Working", "Library", "Groups", "Files & export", "Diagnostics", "General", "Advanced", "Keyboard shortcuts"]);
    assert.equal(help.keys, 12);
    await s.close();
  });

  test("pictures: 4000 × 3000 becomes 1568 × 1176, and a transparent one lies on white", async () => {
    const s = await bootStage(browser());
    const out = await s.page.evaluate(async () => {
      const { scaleImage } = await import("/js/composer/image.js");
      const canvas = new OffscreenCanvas(4000, 3000);
      canvas.getContext("2d");
      const blob = await canvas.convertToBlob({ type: "image/png" });
      const scaled = await scaleImage(blob);
      const img = await createImageBitmap(await (await fetch(`data:${scaled.media_type};base64,${scaled.data}`)).blob());
      const probe = new OffscreenCanvas(img.width, img.height).getContext("2d");
      probe.drawImage(img, 0, 0);
      const [r, g, b] = probe.getImageData(10, 10, 1, 1).data;
      let bad = "";
      try {
        await scaleImage(new Blob(["not a picture"], { type: "image/png" }));
      } catch (e) {
        bad = e.code;
      }
      return { type: scaled.media_type, w: img.width, h: img.height, white: r > 250 && g > 250 && b > 250, bad };
    });
    assert.deepEqual(out, { type: "image/jpeg", w: 1568, h: 1176, white: true, bad: "unreadable" });
    await s.close();
  });

  test("/like-app names and their completion", async () => {
    const apps = [{ id: 1, title: "Pomodoro", prompt: "p" }, { id: 2, title: "Word Clock", prompt: "w" }];
    const s = await bootStage(browser(), { commands: { get_suggest_data: () => ({ prompts: [], apps }) } });
    const out = await s.page.evaluate(async () => {
      const sug = await import("/js/composer/suggest.js");
      await sug.refreshSuggestData();
      const like = (t) => sug.takeLikeApps(t);
      const comp = (t) => sug.computeSuggestions(t).map((e) => e.text);
      return {
        workouts: like("/like-app pomodo but for workouts"),
        alone: like("/like-app pomodoro"),
        quoted: like("a clock /like-app “Word Clock” please"),
        complete: comp("x /like-app pomodoro "),
        typing: comp("x /like-app wo"),
      };
    });
    assert.deepEqual(out.workouts, { names: ["pomodo"], text: "like “pomodo” but for workouts", request: true });
    assert.deepEqual(out.alone, { names: ["pomodoro"], text: "like “pomodoro”", request: false });
    assert.deepEqual(out.quoted.names, ["Word Clock"]);
    assert.deepEqual(out.complete, []);
    assert.deepEqual(out.typing, ["Word Clock"]);
    await s.close();
  });

  // Figures for people to read (the targets are under 5 ms a keystroke and under 250 ms a picture); the checks
  // are only that the work was done. The page's clock is fake, so the time is taken outside the page.
  test("figures: suggestions over 500 requests, 2,000 apps and 20 public apps per keystroke; scaling a 4000 × 3000 photo", async () => {
    const words = ["timer", "clock", "budget", "weather", "notes", "recipe", "tracker", "planner", "quiz", "chart"];
    const pick = (i, n) => words[(i * 7 + n) % words.length];
    const prompts = Array.from({ length: 500 }, (_, i) => `a ${pick(i, 1)} for my ${pick(i, 3)} with ${pick(i, 5)} and a long explanation of what it must do ${i}`);
    const apps = Array.from({ length: 2000 }, (_, i) => ({ id: i + 1, title: `${pick(i, 2)} ${pick(i, 4)} ${i}`, prompt: `a ${pick(i, 2)} → make it ${pick(i, 6)} → add a ${pick(i, 8)}` }));
    const s = await bootStage(browser(), { commands: { get_suggest_data: () => ({ prompts, apps }), list_public_apps: () => ({ apps: [] }) } });
    await s.page.evaluate(async () => (await import("/js/composer/suggest.js")).refreshSuggestData());
    await until(s.page, async () => (await import("/js/composer/suggest.js")).sg.apps.length === 2000);
    const line = "a timer for my budget planner";
    const typeAll = (rounds) =>
      s.page.evaluate(
        async ({ line, rounds }) => {
          const sug = await import("/js/composer/suggest.js");
          sug.sg.publicApps = Array.from({ length: 20 }, (_, i) => ({ owner: `o${i}`, id: i + 1, title: `Shared timer ${i}`, prompt: "a shared timer", rating: 4 }));
          const input = document.getElementById("input");
          let shown = 0;
          for (let round = 0; round < rounds; round++) {
            for (let n = 1; n <= line.length; n++) {
              input.value = line.slice(0, n);
              sug.updateSuggestions({ gallery: false });
              shown = Math.max(shown, sug.sg.items.length);
            }
          }
          return shown;
        },
        { line, rounds },
      );
    await typeAll(1);
    let started = performance.now();
    const shown = await typeAll(10);
    const perKey = (performance.now() - started) / (10 * line.length);

    await s.page.evaluate(async () => {
      const photo = new OffscreenCanvas(4000, 3000);
      const g = photo.getContext("2d");
      for (let i = 0; i < 400; i++) {
        g.fillStyle = `hsl(${(i * 37) % 360} 70% ${30 + (i % 40)}%)`;
        g.fillRect((i * 97) % 4000, (i * 61) % 3000, 300, 200);
      }
      window.photo = await photo.convertToBlob({ type: "image/jpeg", quality: 0.92 });
    });
    const scale = () => s.page.evaluate(async () => (await (await import("/js/composer/image.js")).scaleImage(window.photo)).media_type);
    await scale();
    const scaleTimes = [];
    let type = "";
    for (let i = 0; i < 3; i++) {
      started = performance.now();
      type = await scale();
      scaleTimes.push(performance.now() - started);
    }
    console.log(`suggestions per keystroke: ${perKey.toFixed(2)} ms (target 5 ms)`);
    console.log(`scaling a 4000 × 3000 photo: ${Math.min(...scaleTimes).toFixed(0)} ms (target 250 ms)`);
    assert.ok(shown > 0, "the long lists gave suggestions");
    assert.equal(type, "image/jpeg");
    await s.close();
  });
});
