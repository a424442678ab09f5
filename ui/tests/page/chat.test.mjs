// A group's chat pane in headless Chromium on a fake space, with Playwright's clock.
import { test, describe, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { openBrowser, unavailable } from "./browser.mjs";
import { startTestHost } from "./test-host.mjs";

const OWNER = "owner-key";
const ANN = "ann-key";
const NOW = new Date(2026, 5, 15, 12, 0, 0);
const at = (minutesBefore) => NOW.getTime() - minutesBefore * 60000;

describe("group chat", { skip: unavailable || false }, () => {
  let browser;
  let host;
  let page;
  before(async () => {
    browser = await openBrowser();
    host = await startTestHost();
  });
  after(async () => {
    await browser?.close();
    await host?.close();
  });
  beforeEach(async () => {
    await page?.close();
    page = await browser.newPage();
    await page.clock.install({ time: NOW });
    await page.goto(host.url + "tests/page/chat-fixture.html");
    await page.waitForFunction(() => window.ready === true);
    // Installed, the clock runs on with real time; paused, it moves only when a test runs it, however slow the machine.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  });

  const setUp = (data) => page.evaluate((d) => Object.assign(window.fake, d), data);
  const state = () => page.locator(".chat-state").textContent();
  const until = (fn, arg) => page.waitForFunction(fn, arg, { timeout: 20000 });

  test("names once within 5 minutes, day lines, left members, and names shown as text", async () => {
    const evil = "<img src=x onerror=window.pwned=1>";
    await setUp({
      members: [{ pub: ANN, name: "Ann" }, { pub: "eve-key", name: evil }],
      records: [
        { key: "a1", author: ANN, at: at(30), value: { t: "one" } },
        { key: "a2", author: ANN, at: at(29), value: { t: "two" } },
        { key: "a3", author: ANN, at: at(28), value: { t: "three" } },
        { key: "a4", author: ANN, at: at(22), value: { t: "four" } },
        { key: "e1", author: "eve-key", at: at(21), value: { t: "<b>bold</b>" } },
        { key: "o1", author: "owner", at: at(20), value: { t: "from the owner" } },
        { key: "gone", author: "left-key", at: at(24 * 60), value: { t: "old" } },
        { key: "y1", author: ANN, at: new Date(2026, 0, 5, 9, 7).getTime(), value: { t: "january" } },
        { key: "z1", author: ANN, at: new Date(2025, 2, 2, 18, 30).getTime(), value: { t: "last year" } },
        { key: "bad", author: ANN, at: at(1), value: { text: "no t" } },
      ],
    });
    await page.evaluate((o) => window.mount(o), OWNER);
    await until(() => document.querySelectorAll(".chat-message").length === 9);
    const rows = await page.evaluate(() =>
      [...document.querySelectorAll(".chat-list > *")].map((n) =>
        n.classList.contains("chat-day")
          ? `day:${n.textContent}`
          : `${n.querySelector(".chat-name")?.textContent ?? ""}|${n.querySelector(".chat-text").textContent}|${n.querySelector(".chat-time").textContent}`,
      ),
    );
    assert.deepEqual(rows, [
      "day:Sunday, March 2, 2025",
      "Ann|last year|18:30",
      "day:Monday, January 5",
      "Ann|january|09:07",
      "day:Yesterday",
      "Someone who left|old|12:00",
      "day:Today",
      "Ann|one|11:30",
      "|two|11:31",
      "|three|11:32",
      "Ann|four|11:38",
      `${evil}|<b>bold</b>|11:39`,
      "Olga|from the owner|11:40",
    ]);
    assert.equal(await page.locator(".chat-list img, .chat-list b").count(), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.equal(await state(), "");
    assert.equal(await page.locator(".chat-list").getAttribute("aria-live"), "polite");
  });

  test("on the rules' own view, a member who left keeps their message in place, and nothing sent after leaving shows", async () => {
    const key = (c) => `${c.repeat(43)}.${c.repeat(43)}`;
    const [owner, me, ann, gone] = [key("o"), key("m"), key("a"), key("g")];
    await page.evaluate((k) => (window.fake.me = k), me);
    await page.evaluate((g) => window.useGraph(g), {
      owner,
      members: { [me]: { role: "member", name: "Me" }, [ann]: { role: "member", name: "Ann" } },
      records: [
        [gone, "g1", at(10), "before leaving"],
        [ann, "a1", at(8), "hi"],
        [gone, "g2", at(6), "after leaving"],
        [gone, "g0", at(12), "dated back after leaving"],
        [owner, "o1", at(4), "welcome"],
      ],
      // The host saw the first count while its writer was a member; the others came after they left.
      saw: [`g1~${gone}`, `a1~${ann}`],
    });
    await page.evaluate((o) => window.mount(o), owner);
    await until(() => document.querySelectorAll(".chat-message").length === 3);
    const rows = await page.evaluate(() =>
      [...document.querySelectorAll(".chat-message")].map((n) => `${n.querySelector(".chat-name")?.textContent ?? ""}|${n.querySelector(".chat-text").textContent}`),
    );
    assert.deepEqual(rows, ["Someone who left|before leaving", "Ann|hi", "Olga|welcome"]);
  });

  test("3,501 bytes are refused unsent; 3,500 go", async () => {
    await page.evaluate((o) => window.mount(o), OWNER);
    await until(() => (document.querySelector(".chat-state")?.textContent ?? "") === "No messages yet. Say hello.");
    const field = page.locator(".chat-field");
    await field.fill("\u00e9".repeat(1746) + "a");
    await field.press("Enter");
    await until(() => (document.querySelector(".chat-state")?.textContent ?? "") === "That message is too long.");
    assert.equal(await page.evaluate(() => window.fake.ops.length), 0);
    await field.fill("\u00e9".repeat(1746));
    await page.locator(".chat-send").click();
    await until(() => document.querySelectorAll(".chat-message").length === 1);
    assert.equal(await page.evaluate(() => window.fake.ops.length), 1);
    assert.equal(await field.inputValue(), "");
    assert.equal(await page.locator(".chat-message .chat-name").textContent(), "You");
    // Shift+Enter adds a line rather than sending.
    await field.fill("line");
    await field.press("Shift+Enter");
    assert.equal(await page.evaluate(() => window.fake.ops.length), 1);
  });

  test("someone not yet a member waits with the field off until a look says member", async () => {
    await setUp({ role: "visitor" });
    await page.evaluate((o) => window.mount(o), OWNER);
    await until(() => (document.querySelector(".chat-state")?.textContent ?? "").startsWith("You are being let in"));
    assert.equal(await page.locator(".chat-field").isDisabled(), true);
    assert.equal(await page.locator(".chat-send").isDisabled(), true);
    await page.evaluate(() => {
      window.fake.role = "member";
      window.fake.changed();
    });
    await page.clock.runFor(1500);
    await until(() => document.querySelector(".chat-field")?.disabled === false);
    assert.equal(await state(), "No messages yet. Say hello.");
  });

  test("looks every 1,500 ms while shown and every 9,000 ms while hidden; none after the card closes", async () => {
    await page.evaluate((o) => window.mount(o), OWNER);
    await until(() => window.fake.looks.length === 1);
    await page.clock.runFor(1500);
    await until(() => window.fake.looks.length === 2);
    await page.evaluate(() => (window.hiddenPage = true));
    await page.clock.runFor(1500);
    await until(() => window.fake.looks.length === 3);
    // The look just made was scheduled while hidden: the next comes 9,000 ms later, not sooner.
    await page.clock.runFor(8000);
    assert.equal(await page.evaluate(() => window.fake.looks.length), 3);
    await page.clock.runFor(1000);
    await until(() => window.fake.looks.length === 4);
    await page.evaluate(() => window.stop.abort());
    await page.clock.runFor(20000);
    assert.equal(await page.evaluate(() => window.fake.looks.length), 4);
  });

  test("failures stay in the state line; a group without a chat link has no chat", async () => {
    await page.evaluate(() => {
      const pane = document.getElementById("pane");
      window.stop = new AbortController();
      import("../../js/data/chat.js").then(({ mountChat }) =>
        mountChat(pane, {
          open: async () => {
            throw new Error("Your Brelin server does not keep shared data yet.");
          },
          owner: "o",
          ownerName: "",
          signal: window.stop.signal,
        }),
      );
    });
    await until(() => (document.querySelector(".chat-state")?.textContent ?? "") === "This server keeps no shared data, so its groups have no chat.");
    await page.evaluate(() => window.stop.abort());
    await page.evaluate(() => window.mount(""));
    assert.equal(await state(), "This server keeps no shared data, so its groups have no chat.");
    assert.equal(await page.locator(".chat-form").count(), 0);
  });
});
