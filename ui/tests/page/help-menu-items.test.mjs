// The feedback card and the gallery export, run from their menu entries, and a guest's start card at boot, in
// headless Chromium against the test host.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bootStage, describeStage, readyStatus, until, waitFor } from "./stage-kit.mjs";
import { callsOf, cardOpen, waitCaption } from "./sharing-kit.mjs";

// Runs the menu entry with this id as the menu bar does; waits for it to end only when asked (a card it opens
// ends it only when it closes).
const runMenuEntry = (page, id, wait = false) =>
  page.evaluate(async ([id, wait]) => {
    const { menuRule, topMenus } = await import("/js/menu.js");
    const entry = topMenus()
      .flatMap((m) => m.entries)
      .find((e) => e && e.id === id);
    if (!entry) throw new Error("no menu entry " + id);
    const done = menuRule(entry.action);
    if (wait) await done;
  }, [id, wait]);

// Answers like the back end: its own checks first, then the server's refusal when `refuse` holds one.
function feedbackCommand(refuse) {
  return ({ stars, message }) => {
    if (stars > 5) throw "Stars are 1 to 5.";
    if (!message.trim() && stars === 0) throw "Pick some stars or write a few words first.";
    if (refuse.text) throw refuse.text;
    return null;
  };
}

describeStage("the Help and App menu entries, and a guest's start", (browser) => {
  test("the feedback card sends the stars and words; a refusal stays on the card for another try", async () => {
    const refuse = { text: "" };
    const s = await bootStage(browser(), { commands: { send_feedback: feedbackCommand(refuse) } });
    await runMenuEntry(s.page, "feedback");
    await until(s.page, () => document.querySelector("#card.feedback .feedback-text") === document.activeElement);

    // Nothing chosen: the back end's words show, in the card.
    await s.page.click("#card .card-actions .primary");
    await until(s.page, () => document.querySelector("#card .card-error")?.hidden === false);
    assert.equal(await s.page.textContent("#card .card-error"), "Pick some stars or write a few words first.");
    assert.equal(await s.page.evaluate(() => document.querySelector("#card .card-actions .primary").disabled), false);

    // Four stars, then a second click on the fourth takes them back, then three.
    await s.page.click('#card .rate-star[data-stars="4"]');
    assert.equal(await s.page.$$eval("#card .rate-star.on", (l) => l.length), 4);
    await s.page.click('#card .rate-star[data-stars="4"]');
    assert.equal(await s.page.$$eval("#card .rate-star.on", (l) => l.length), 0);
    await s.page.click('#card .rate-star[data-stars="3"]');
    assert.equal(await s.page.getAttribute('#card .rate-star[data-stars="3"]', "aria-checked"), "true");
    await s.page.fill("#card .feedback-text", "  Love the themes.\nMore please.  ");

    refuse.text = "Could not send the feedback (the server said 503 Service Unavailable).";
    await s.page.click("#card .card-actions .primary");
    await until(s.page, () => document.querySelector("#card .card-error")?.hidden === false);
    assert.equal(await s.page.textContent("#card .card-error"), refuse.text);
    assert.equal(await s.page.evaluate(() => document.querySelector("#card .feedback-text").value), "  Love the themes.\nMore please.  ");

    // Ctrl+Enter sends from the words; the card closes and thanks.
    refuse.text = "";
    await s.page.focus("#card .feedback-text");
    await s.page.keyboard.press("Control+Enter");
    await until(s.page, () => document.getElementById("overlay").hidden);
    await waitCaption(s.page, /Thank you for your feedback\./);
    const sent = callsOf(s, "send_feedback").map((c) => [c.args.stars, c.args.message]);
    assert.deepEqual(sent, [
      [0, ""],
      [3, "  Love the themes.\nMore please.  "],
      [3, "  Love the themes.\nMore please.  "],
    ]);
    await s.close();
  });

  test("Enter in the feedback words writes a new line and Escape closes without sending", async () => {
    const s = await bootStage(browser(), { commands: { send_feedback: () => null } });
    await runMenuEntry(s.page, "feedback");
    await until(s.page, () => document.querySelector("#card.feedback .feedback-text") === document.activeElement);
    await s.page.keyboard.type("one");
    await s.page.keyboard.press("Enter");
    await s.page.keyboard.type("two");
    assert.equal(await s.page.evaluate(() => document.querySelector("#card .feedback-text").value), "one\ntwo");
    await s.page.keyboard.press("Escape");
    await until(s.page, () => document.getElementById("overlay").hidden);
    assert.equal(callsOf(s, "send_feedback").length, 0);
    await s.close();
  });

  test("exporting the gallery says where the zip went; a cancelled dialog says nothing; a failure is an error", async () => {
    const answers = [{ path: "/home/ada/Brelin gallery.zip", n: 12 }, null, "The gallery has no public apps.", { path: "/tmp/one.zip", n: 1 }];
    const s = await bootStage(browser(), {
      commands: {
        export_gallery_zip: () => {
          const next = answers.shift();
          if (typeof next === "string") throw next;
          return next;
        },
      },
    });
    await runMenuEntry(s.page, "app-export-gallery");
    await waitCaption(s.page, /^Saved 12 gallery apps to \/home\/ada\/Brelin gallery\.zip\.$/);

    const caption = () => s.page.evaluate(() => document.querySelector("#caption .text").textContent);
    await s.page.evaluate(async () => (await import("/js/stage/layout.js")).setCaption((await import("/js/stage/tasks.js")).front));
    const before = await caption();
    await runMenuEntry(s.page, "app-export-gallery", true);
    assert.equal(callsOf(s, "export_gallery_zip").length, 2);
    assert.equal(await caption(), before);
    await runMenuEntry(s.page, "app-export-gallery");
    await waitCaption(s.page, /^The gallery has no public apps\.$/);
    assert.equal(await s.page.evaluate(() => document.getElementById("caption").classList.contains("error")), true);
    await runMenuEntry(s.page, "app-export-gallery");
    await waitCaption(s.page, /^Saved 1 gallery app to \/tmp\/one\.zip\.$/);
    assert.equal(callsOf(s, "export_gallery_zip").length, 4);
    await s.close();
  });

  test("only an administrator's App menu has the gallery export", async () => {
    const s = await bootStage(browser(), { status: readyStatus({ role: "power-user" }) });
    const ids = await s.page.evaluate(async () => (await import("/js/menu.js")).topMenus().flatMap((m) => m.entries).map((e) => e && e.id));
    assert.equal(ids.includes("app-export-gallery"), false);
    assert.equal(ids.includes("feedback"), true);
    await s.close();
  });
});

describeStage("a guest's start card", (browser) => {
  // The briefs are answered once the boot has ended, so the card opens over a booted page.
  async function bootGuest(briefs, extra = {}) {
    let release;
    const gate = new Promise((r) => (release = r));
    const s = await bootStage(browser(), {
      status: readyStatus({ role: "guest" }),
      commands: {
        list_app_briefs: async () => {
          await gate;
          if (typeof briefs === "string") throw briefs;
          return briefs;
        },
        list_apps_page: () => ({ apps: [{ id: 3, title: "Clock", prompt: "a clock", last_used_at: 0 }], next: null, total: 1, all: 1 }),
        terms_state: () => ({ agreed: true }),
        list_categories: () => [],
        list_public_apps: () => ({ apps: [{ id: 9, title: "Quiz", prompt: "a quiz", owner: "o1", owner_name: "Bo", mine: false, thumb: null }], total: 1, all: 1, mine: 0, designs: [], next: null, ratings: false }),
        ...extra,
      },
    });
    release();
    return s;
  }

  test("a guest with an app starts on their apps", async () => {
    const s = await bootGuest([{ id: 3, title: "Clock", last_used_at: 0 }]);
    await until(s.page, () => document.querySelectorAll("#card .library-row").length === 1);
    assert.equal(callsOf(s, "list_app_briefs").filter((c) => c.args.limit === 1).length, 1);
    assert.equal(callsOf(s, "list_public_apps").length, 0);
    await s.close();
  });

  test("a guest without apps starts on the gallery; a failure is flashed as an error", async () => {
    const s = await bootGuest([]);
    await until(s.page, () => document.querySelector("#card.discover-card .gallery-tile"));
    assert.equal(callsOf(s, "list_apps_page").length, 0);
    await s.close();

    const failing = await bootGuest("You are offline.");
    await waitCaption(failing.page, /offline/);
    assert.equal(await failing.page.evaluate(() => document.getElementById("caption").classList.contains("error")), true);
    assert.equal(await failing.page.evaluate(cardOpen), false);
    await failing.close();
  });

  test("anyone else starts at the message box", async () => {
    const s = await bootStage(browser(), { status: readyStatus({ role: "user" }), commands: { list_app_briefs: () => [{ id: 3, title: "Clock" }] } });
    // Another page card opening on its own would be seen by now: the boot has ended and the menu has read its apps.
    await waitFor(() => callsOf(s, "list_app_briefs").length > 0);
    assert.equal(await s.page.evaluate(cardOpen), false);
    assert.equal(callsOf(s, "list_apps_page").length + callsOf(s, "list_public_apps").length, 0);
    await s.close();
  });
});
