// The privacy log window in headless Chromium against the test host: counts in words, the empty and off
// notes, an entry's lines folded around what it hid, one search after typing stops (a late older answer
// dropped), Clear log's second press, Escape back to the list and then closed, and values shown as text.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bootStage, describeStage, until, waitFor } from "./stage-kit.mjs";

const callsOf = (host, cmd) => host.calls.filter((c) => c.cmd === cmd);
const NOW = Math.floor(Date.now() / 1000);
const TOKEN = "[name-0a1b2c3d]";

const ENTRIES = [
  { id: 3, at: NOW - 60, task: 7, kind: "tool", source: "sqlite_query", model: "anthropic/claude",
    counts: { withheld: 2, name: 1, email: 0 }, prompt: "Orders of <b>Ana</b>" },
  { id: 2, at: NOW - 120, task: 8, kind: "request", source: "", model: "openai/gpt-5", counts: {} },
];
const listing = (entries = ENTRIES, on = true) => ({ total: { name: 1, withheld: 2 }, keep_days: 30, on, entries });

async function openWindow(s) {
  await s.page.evaluate(async () => {
    const { cmdPrivacyLog } = await import("/js/commands/privacy-log.js");
    cmdPrivacyLog();
  });
  // The closed card keeps its class until the next one is drawn: wait for the new card's contents.
  await until(s.page, () => document.querySelector("#card.plog-card .plog-off"));
}

// Forty lines with one placeholder on line 20 (one-based).
function fortyLines() {
  const parts = [];
  let text = "";
  for (let i = 1; i <= 40; i++) {
    if (i === 20) {
      parts.push({ text: text + "line 20 " });
      parts.push({ text: TOKEN, kind: "name", placeholder: TOKEN, real: false });
      text = "\n";
    } else {
      text += `line ${i}` + (i < 40 ? "\n" : "");
    }
  }
  parts.push({ text });
  return parts;
}

describeStage("privacy log window", (browser) => {
  test("counts in words, the empty and off notes", async () => {
    let answer = listing();
    const s = await bootStage(browser(), { commands: { privacy_log: () => answer } });
    await openWindow(s);
    const first = await s.page.textContent("#card .plog-row:nth-child(1) .plog-meta");
    assert.match(first, / · anthropic\/claude · 1 name, 2 notes withheld$/);
    assert.match(await s.page.textContent("#card .plog-row:nth-child(2) .plog-meta"), / · nothing hidden$/);
    assert.equal(await s.page.textContent("#card .plog-row:nth-child(1) .plog-kind"), "Result of sqlite_query");
    // Values from the back end are text, never markup.
    assert.equal(await s.page.textContent("#card .plog-row:nth-child(1) .plog-prompt"), "Orders of <b>Ana</b>");
    assert.equal(await s.page.evaluate(() => document.querySelectorAll("#card .plog-prompt b").length), 0);
    assert.equal(await s.page.textContent("#card .card-sub"),
      "2 entries sent to the model with privacy on, hiding 1 name, 2 notes withheld. Kept on this computer for 30 days.");
    assert.equal(await s.page.isVisible("#card .plog-off"), false);
    // The window says plainly which kinds free text is masked for, and which it is not.
    const scope = await s.page.textContent("#card .plog-scope");
    assert.match(scope, /masks only: e-mail addresses \(also with accented or non-Latin letters in the name or the domain, and quoted names\); phone numbers written with \+; IBANs, in capitals or small letters, with or without spaces; card numbers of 13 to 19 digits, written together or in groups with spaces, dashes, dots or slashes, also in full-width digits; 9-digit national numbers/);
    assert.match(scope, /Other names, street addresses, phone numbers without \+, other ID numbers and dates of birth are sent as written\./);
    assert.equal(await s.page.isVisible("#card .plog-scope"), true);
    await s.page.keyboard.press("Escape");
    await until(s.page, () => document.getElementById("overlay").hidden);

    answer = listing([], false);
    await openWindow(s);
    assert.equal(await s.page.isVisible("#card .plog-off"), true);
    assert.equal(await s.page.textContent("#card .plog-empty"), "Nothing has been sent with privacy on yet.");
    assert.equal(await s.page.isVisible("#card .plog-filters"), false);
    assert.equal(await s.page.isVisible("#card .plog-clear"), false);
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  test("an entry's lines folded around what it hid; Escape goes back, then closes", async () => {
    const s = await bootStage(browser(), {
      commands: {
        privacy_log: () => listing(),
        privacy_log_entry: (args) => ({ ...ENTRIES[0], parts: args.reveal
          ? fortyLines().map((p) => (p.kind ? { ...p, text: "Ana </script>", real: true } : p))
          : fortyLines() }),
      },
    });
    await openWindow(s);
    await s.page.click("#card .plog-row:nth-child(1) .plog-view");
    await until(s.page, () => document.querySelectorAll("#card .plog-line").length > 0);
    const shown = await s.page.$$eval("#card .plog-lines > *", (nodes) =>
      nodes.map((n) => (n.classList.contains("plog-fold") ? "fold:" + n.textContent : n.textContent)));
    assert.deepEqual(shown, ["fold:⋯ 17 lines with nothing hidden", "line 18", "line 19", "line 20 " + TOKEN,
      "line 21", "line 22", "fold:⋯ 18 lines with nothing hidden"]);
    assert.equal(await s.page.getAttribute("#card .plog-ph", "title"), "Sent as " + TOKEN);
    assert.equal(await s.page.textContent("#card .plog-rep-real"), "—");
    await s.page.click("#card .plog-fold >> nth=0");
    assert.equal(await s.page.$$eval("#card .plog-line", (n) => n.length), 22);

    await s.page.click("#card .plog-switch:has-text('Show real values') input");
    await until(s.page, () => document.querySelector("#card .plog-ph.real"));
    assert.equal(await s.page.textContent("#card .plog-ph"), "Ana </script>");
    assert.equal(await s.page.textContent("#card .plog-rep-real"), "Ana </script>");
    assert.equal(callsOf(s.host, "privacy_log_entry").at(-1).args.reveal, true);

    await s.page.keyboard.press("Escape");
    await until(s.page, () => document.querySelector("#card .plog-list")?.hidden === false);
    assert.equal(await s.page.isVisible("#card .plog-pane"), false);
    await s.page.keyboard.press("Escape");
    await until(s.page, () => document.getElementById("overlay").hidden);
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  test("a run of five hidden lines is shown, not folded", async () => {
    const parts = [{ text: "a\nb\nc\nd\ne\nf\ng\n" }, { text: "[withheld]", kind: "withheld" }, { text: "\nz" }];
    const s = await bootStage(browser(), {
      commands: { privacy_log: () => listing(), privacy_log_entry: () => ({ ...ENTRIES[1], parts }) },
    });
    await openWindow(s);
    await s.page.click("#card .plog-row:nth-child(2) .plog-view");
    await until(s.page, () => document.querySelectorAll("#card .plog-line").length > 0);
    assert.equal(await s.page.$$eval("#card .plog-fold", (n) => n.length), 0);
    assert.equal(await s.page.$$eval("#card .plog-line", (n) => n.length), 9);
    assert.equal(await s.page.getAttribute("#card .plog-ph", "title"), "Left out: not sent");
    await s.close();
  });

  test("one search after typing stops; an older answer arriving late is dropped", async () => {
    const pending = [];
    const s = await bootStage(browser(), {
      commands: {
        privacy_log: () => listing(),
        privacy_log_search: (args) => new Promise((resolve) => pending.push({ query: args.query, resolve })),
      },
    });
    await openWindow(s);
    await s.page.type("#card .plog-search", "SIL");
    await s.tick(150);
    await s.page.type("#card .plog-search", "VA");
    await s.tick(199);
    assert.equal(callsOf(s.host, "privacy_log_search").length, 0);
    await s.tick(2);
    await waitFor(() => pending.length === 1);
    assert.equal(pending[0].query, "silva");
    // A newer search goes out before the first answer comes.
    await s.page.fill("#card .plog-search", "lisbon");
    await s.tick(201);
    await waitFor(() => pending.length === 2);
    pending[1].resolve([]);
    await until(s.page, () => document.querySelector("#card .plog-empty")?.hidden === false);
    pending[0].resolve([3]);
    await s.tick(50);
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(await s.page.textContent("#card .plog-empty"), "Nothing in the log matches.");
    assert.equal(await s.page.$$eval("#card .plog-row", (n) => n.length), 0);
    await s.close();
  });

  test("Clear log asks a second press within three seconds", async () => {
    const s = await bootStage(browser(), {
      commands: { privacy_log: () => listing(), privacy_log_clear: () => null },
    });
    await openWindow(s);
    await s.page.click("#card .plog-clear");
    assert.equal(await s.page.textContent("#card .plog-clear"), "Confirm");
    await s.tick(3001);
    assert.equal(await s.page.textContent("#card .plog-clear"), "Clear log");
    assert.equal(callsOf(s.host, "privacy_log_clear").length, 0);
    await s.page.click("#card .plog-clear");
    await s.page.click("#card .plog-clear");
    await waitFor(() => callsOf(s.host, "privacy_log_clear").length === 1);
    await until(s.page, () => !document.querySelector("#card .plog-row"));
    assert.equal(await s.page.textContent("#card .plog-empty"), "Nothing has been sent with privacy on yet.");
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });
});
