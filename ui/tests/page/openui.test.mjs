// The built OpenUI renderer ("_openui.js") in a real app frame in headless Chromium, held by a fake holder:
// it draws the programs the system prompt teaches, reports each kind of error once, keeps its data in the
// page API's storage and never reaches the network.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { unavailable } from "./browser.mjs";
import { BUNDLES, holderSuite, openApp, openUiPage } from "./app-frame-kit.mjs";
import { until } from "./stage-kit.mjs";

const noBundle = !fs.existsSync(path.join(BUNDLES, "_openui.js")) ? `no _openui.js in ${BUNDLES}` : "";

// The example of the system prompt's OpenUI block, and the patch it shows merged by name.
const EXAMPLE = fs.readFileSync(new URL("../../../core/prompts/blocks/openui.md", import.meta.url), "utf8");
const [program, patch] = [...EXAMPLE.matchAll(/```\n([\s\S]*?)```/g)].map((m) => m[1]);
function merged() {
  const statements = new Map();
  for (const text of [program, patch]) {
    for (const line of text.split("\n").filter((l) => l.trim())) statements.set(line.split("=")[0].trim(), line);
  }
  return [...statements.values()].join("\n");
}

describe("OpenUI pages", { skip: unavailable || noBundle || false }, () => {
  const held = holderSuite(before, after);
  let browser, holder, page;
  let count = 0;
  before(() => ({ browser, holder, page } = held));

  async function show(code) {
    await page.evaluate(() => {
      window.errors.length = 0;
      window.calls.length = 0;
    });
    const frame = await openApp(page, holder, "p" + ++count, openUiPage("Expenses", code));
    await until(frame, () => !!window.__openui && !!document.getElementById("openui-root"));
    return frame;
  }
  const errors = () => page.evaluate(() => window.errors.slice());

  test("the prompt's example draws, alone and with its patch, with nothing reported", async () => {
    for (const code of [program, merged()]) {
      const frame = await show(code);
      await until(frame, () => document.querySelectorAll("#openui-root .ou-stat").length === 2);
      const drawn = await frame.evaluate(() => ({
        title: document.querySelector("#openui-root .vq-title")?.textContent,
        fields: [...document.querySelectorAll("#openui-root .vq-field > label")].map((l) => l.textContent),
        table: [...document.querySelectorAll("#openui-root .vq-table th")].map((h) => h.textContent),
        empty: document.querySelector("#openui-root .ou-table .vq-empty")?.textContent,
        pie: document.querySelectorAll("#openui-root .ou-pie").length,
      }));
      assert.deepEqual(drawn, {
        title: "Expenses", fields: ["What", "Amount", "Category"], table: ["What", "Category", "Amount"],
        empty: "No rows.", pie: code === program ? 0 : 1,
      });
      assert.deepEqual(await errors(), []);
    }
  });

  test("adding through the form checks its rules, stores the record and lists it", async () => {
    const frame = await show(program);
    await until(frame, () => !!document.querySelector("#openui-root button.vq-btn"));
    await frame.click("#openui-root button.vq-btn");
    await until(frame, () => document.querySelectorAll(".ou-field-error").length === 2);
    assert.deepEqual(await page.evaluate(() => window.calls.filter((c) => c.method === "storage_set")), []);
    await frame.fill('input[name="what"]', "Coffee");
    await frame.fill('input[name="amount"]', "3.5");
    await frame.click("#openui-root button.vq-btn");
    await until(frame, () => document.querySelectorAll("#openui-root .vq-table tbody tr").length === 1);
    const row = await frame.evaluate(() => [...document.querySelectorAll("#openui-root .vq-table tbody td")].map((c) => c.textContent));
    assert.deepEqual(row, ["Coffee", "food", "3.5"]);
    const stored = await page.evaluate(() => window.stored.get("openui:items:expenses"));
    assert.equal(stored.length, 1);
    assert.equal(stored[0].what, "Coffee");
    assert.match(stored[0].id, /^[0-9a-z]{9,}$/);
    // The fields were reset by the action.
    assert.equal(await frame.inputValue('input[name="what"]'), "");
    assert.deepEqual(await errors(), []);
  });

  test("a program that cannot be parsed shows nothing and says so", async () => {
    const frame = await show('root = Stack([header])\nheader = CardHeader("Half');
    await until(page, () => window.errors.length > 0);
    assert.deepEqual((await errors()).map((e) => e.replace(/ @.*$/, "")), [
      "OpenUI: parse-failed: the OpenUI program could not be parsed (the program stops in the middle of a statement).",
    ]);
    assert.equal(await frame.evaluate(() => document.getElementById("openui-root").childElementCount), 0);
  });

  test("each kind of error is reported once", async () => {
    const cases = [
      ['root = Stack([a])\na = Tag(1, "info", 3, 4)', /^OpenUI: Statement `a` \(Tag\) excess-args: /],
      ["root = Stack([missing, other])", /^OpenUI: unresolved: these names are used but never defined: missing, other$/],
      ["x = 1", /^OpenUI: no-root: nothing to show: the program has no `root = Stack\(\.\.\.\)` statement$/],
      ['root = Stack([t])\nq = Query("nope", {})\nt = TextContent("" + q.count)',
        /^OpenUI: Query tool "nope" not found Hint: Available tools: items_list, items_add, .*ask_ai$/],
    ];
    for (const [code, pattern] of cases) {
      await show(code);
      await until(page, () => window.errors.length > 0);
      await new Promise((r) => setTimeout(r, 100));
      const reported = (await errors()).map((e) => e.replace(/ @.*$/, ""));
      assert.equal(reported.length, 1, reported.join("\n"));
      assert.match(reported[0], pattern);
    }
  });

  test("a failing mutation stops the steps after it", async () => {
    const code = `root = Stack([b, t])
b = Button("Edit", Action([@Run(edit), @Set($done, "yes")]))
edit = Mutation("items_update", {collection: "tasks", id: "zz9", changes: {done: true}})
$done = "no"
t = TextContent("Done: " + $done)`;
    const frame = await show(code);
    await frame.click("#openui-root button.vq-btn");
    await until(page, () => window.errors.length > 0);
    const reported = (await errors()).map((e) => e.replace(/ @.*$/, ""));
    assert.equal(reported.length, 1, reported.join("\n"));
    assert.match(reported[0], /No item with id zz9 in tasks\./);
    assert.equal(await frame.evaluate(() => document.querySelector("#openui-root .ou-text").textContent), "Done: no");
  });

  test("a button without an action answers with its label and the form's fields", async () => {
    await page.evaluate(() => (window.answers.answer = null));
    const code = `root = Stack([f])
f = Form("trip", Buttons([go]), [FormControl("Where", Input("where", "", "text", {required: true}))])
go = Button("Plan it")`;
    const frame = await show(code);
    await frame.fill('input[name="where"]', "Oslo");
    await frame.click("#openui-root button.vq-btn");
    await until(page, () => window.calls.some((c) => c.method === "answer"));
    const asked = await page.evaluate(() => window.calls.find((c) => c.method === "answer").args.text);
    assert.equal(asked, 'Plan it\n\n(From the interface: {"fields":{"where":"Oslo"}})');
  });

  test("nothing from a program becomes HTML, and nothing reaches the network", async () => {
    const before = holder.requests.length;
    const code = `root = Stack([t, img, tbl])
t = TextContent("**bold** <img src=x onerror=alert(1)> [site](https://example.com)")
img = Image("https://example.com/a.png", "a picture")
tbl = Table([Col("Name", ["<b>x</b>"])])`;
    const frame = await show(code);
    await until(frame, () => !!document.querySelector("#openui-root .vq-table td"));
    const drawn = await frame.evaluate(() => ({
      imgs: document.querySelectorAll("#openui-root img").length,
      bold: document.querySelector("#openui-root strong").textContent,
      cell: document.querySelector("#openui-root td").innerHTML,
      hint: document.querySelector("#openui-root .vq-hint").textContent,
    }));
    assert.deepEqual(drawn, { imgs: 0, bold: "bold", cell: "&lt;b&gt;x&lt;/b&gt;", hint: "a picture" });
    await frame.click("#openui-root a");
    await until(page, () => window.calls.some((c) => c.method === "browse"));
    assert.deepEqual(await page.evaluate(() => window.calls.find((c) => c.method === "browse").args), { url: "https://example.com" });
    const fetched = holder.requests.slice(before).filter((p) => !p.startsWith("/app/") && p !== "/_openui.js");
    assert.deepEqual(fetched, []);
  });

  test("without the page API the data tools say where they work", async () => {
    holder.pages.set("alone", openUiPage("Alone", 'root = Stack([t])\nq = Query("items_list", {collection: "x"}, {items: []})\nt = TextContent("n")'));
    const alone = await browser.newPage();
    const logged = [];
    alone.on("console", (m) => logged.push(m.text()));
    try {
      await alone.goto(holder.appUrl("alone"));
      await until(alone, () => !!window.__openui);
      await new Promise((r) => setTimeout(r, 300));
      assert.ok(logged.some((l) => l.includes("This works only inside MoxAlt.")) ||
        (await alone.evaluate(() => JSON.stringify(window.__openui.queries.getSnapshot()))).includes("This works only inside MoxAlt."),
      logged.join("\n"));
    } finally {
      await alone.close();
    }
  });

  test("the streaming page draws the program so far as it is posted", async () => {
    const streaming = openUiPage("Live", "").replace("<head>", '<head><meta name="openui-stream">');
    const frame = await openApp(page, holder, "live", streaming);
    await until(frame, () => !!document.getElementById("openui-root"));
    const post = (code) => page.evaluate((c) => document.querySelector("iframe").contentWindow.postMessage({ __moxalt: "openui-stream", code: c }, "*"), code);
    await post('root = Stack([h, t])\nh = CardHeader("Live")\nt = TextContent("Hel');
    await until(frame, () => document.querySelector("#openui-root .vq-title")?.textContent === "Live");
    await post('root = Stack([h, t])\nh = CardHeader("Live")\nt = TextContent("Hello there")\nq = Query("items_list", {collection: "x"})');
    await until(frame, () => document.querySelector("#openui-root .ou-text")?.textContent === "Hello there");
    assert.deepEqual(await errors(), []);
    assert.deepEqual(await page.evaluate(() => window.calls.filter((c) => c.method.startsWith("storage"))), []);
  });
});
