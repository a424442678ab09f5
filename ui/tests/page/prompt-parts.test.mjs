// The editor of a system prompt's parts in headless Chromium against the test host: opened from the system
// prompts card, block parts edited and put back, parts added, removed and moved, what Save sends, a refusal
// shown in the card with every edit kept, Cancel and Escape sending nothing, and a built-in prompt put back.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bootStage, describeStage, until, waitFor } from "./stage-kit.mjs";

const callsOf = (host, cmd) => host.calls.filter((c) => c.cmd === cmd);

const BLOCKS = [
  { id: "intro", title: null, level: 0, chars: 16, text: "You build apps.\n", used_by: ["compact"] },
  { id: "themes", title: "Themes", level: 1, chars: 23, text: "# Themes\nUse the theme.\n", used_by: ["compact"] },
  { id: "games", title: "Games", level: 2, chars: 15, text: "## Games\nPlay.\n", used_by: ["compact"] },
];

/** A prompt library of one built-in and one own prompt, answering the commands as the back end does. */
function library({ refuseFirstSave = false } = {}) {
  const prompts = {
    compact: { name: "Compact", builtin: true, parts: [{ block: "intro" }, { block: "themes" }] },
    mine: {
      name: "Mine",
      builtin: false,
      parts: [{ block: "intro" }, { block: "themes", text: "# Themes\nMine.\n" }, { text: "# Notes\nBe brief.\n" }],
    },
  };
  const builtinParts = { compact: prompts.compact.parts };
  const textOf = (p) => p.text ?? BLOCKS.find((b) => b.id === p.block)?.text ?? "";
  const list = () => ({
    prompts: Object.entries(prompts).map(([id, p]) => ({
      id,
      name: p.name,
      builtin: p.builtin,
      edited: false,
      default: id === "compact",
      chars: p.parts.map(textOf).join("").length,
    })),
    created: null,
    auto: false,
    review_parts: false,
  });
  const view = (id) => ({
    id,
    name: prompts[id].name,
    builtin: prompts[id].builtin,
    default: id === "compact",
    parts: prompts[id].parts.map((p) => ({ block: p.block ?? null, text: textOf(p), edited: !!(p.block && p.text !== undefined) })),
    blocks: BLOCKS,
    environment: "# Environment\n- Shared folders: <b>none</b>\n",
    markers: [
      { name: "now", value: "2026-12-15 12:00" },
      { name: "window_count", value: null },
    ],
  });
  let refuse = refuseFirstSave;
  return {
    prompts,
    commands: {
      list_system_prompts: list,
      get_prompt_parts: (args) => view(args.id),
      set_prompt_parts: (args) => {
        if (refuse) {
          refuse = false;
          return Promise.reject("Only an administrator can change the model.");
        }
        const p = prompts[args.id];
        p.parts = args.parts.length || !p.builtin ? args.parts : builtinParts[args.id];
        return view(args.id);
      },
    },
  };
}

/** Starts a command without waiting for it (its card stays open until the test closes it). */
const start = (page, text) =>
  page.evaluate((text) => {
    document.getElementById("input").value = text;
    import("/js/agent.js").then((m) => m.submit());
  }, text);

/** Each row of the editor: title, kind, text, whether the text is read-only. */
const rows = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll("#card.prompt-parts .parts-row")].map((r) => [
      r.querySelector(".parts-title").textContent,
      r.querySelector(".parts-kind").textContent,
      r.querySelector("textarea").value,
      r.querySelector("textarea").readOnly,
    ]),
  );

/** Opens the editor of `name` from the system prompts card. */
async function openEditor(page, name) {
  await start(page, "/prompt-select-system");
  await until(page, () => document.querySelectorAll("#card.prompt-lib .prompt-row").length === 2);
  await page.click(`#card button[aria-label='Edit ${name}']`);
  await until(page, () => document.querySelectorAll("#card.prompt-parts .parts-row").length > 0);
}

describeStage("prompt editor", (browser) => {
  test("block parts are edited and put back, parts added, moved and removed; Save sends them, a refusal keeps them", async () => {
    const lib = library({ refuseFirstSave: true });
    const s = await bootStage(browser(), { commands: lib.commands });
    await openEditor(s.page, "Mine");
    assert.equal(callsOf(s.host, "get_prompt_parts")[0].args.id, "mine");
    assert.equal(await s.page.textContent("#card .card-head"), "Edit Mine");
    assert.deepEqual(await rows(s.page), [
      ["intro", "Built-in block", "You build apps.\n", true],
      ["Themes", "Built-in block, changed", "# Themes\nMine.\n", false],
      ["Your text", "Your own text", "# Notes\nBe brief.\n", false],
    ]);

    // The markers and the environment section are shown as text.
    const more = await s.page.evaluate(() => {
      const d = document.querySelector("#card .parts-more");
      const markers = [...d.querySelectorAll("dt, dd")].map((e) => e.textContent);
      return { markers, env: d.querySelector("pre").textContent, tags: d.querySelectorAll("pre *").length };
    });
    assert.deepEqual(more, {
      markers: ["<now/>", "2026-12-15 12:00", "<window_count/>", "known only when a request is sent"],
      env: "# Environment\n- Shared folders: <b>none</b>\n",
      tags: 0,
    });

    // A block opens for typing only when asked, and then counts as changed once its text differs.
    await s.page.click("#card button[aria-label='Edit intro']");
    await until(s.page, () => document.querySelector("#card .parts-row textarea")?.readOnly === false);
    await s.page.fill("#card .parts-row:nth-child(1) textarea", "You build small apps.\n");
    // The changed block's own text goes back to the built-in one.
    await s.page.click("#card button[aria-label='Use the built-in text of Themes']");
    assert.deepEqual((await rows(s.page)).slice(0, 2), [
      ["intro", "Built-in block, changed", "You build small apps.\n", false],
      ["Themes", "Built-in block", "# Themes\nUse the theme.\n", true],
    ]);

    await s.page.click("#card button[aria-label='Move Your text up']");
    await s.page.selectOption("#card select[name=block]", "games");
    await s.page.click("#card button:text('Add block')");
    await s.page.click("#card button:text('Add your own text')");
    await until(s.page, () => document.activeElement === document.querySelector("#card .parts-row:last-child textarea"));
    await s.page.keyboard.type("Extra");
    await s.page.click("#card button[aria-label='Remove Themes']");
    // The arrows at the ends of the list do nothing.
    const ends = await s.page.evaluate(() => {
      const r = [...document.querySelectorAll("#card .parts-row")];
      return [r[0].querySelector("[data-a=up]").disabled, r.at(-1).querySelector("[data-a=down]").disabled];
    });
    assert.deepEqual(ends, [true, true]);
    const edited = [
      ["intro", "Built-in block, changed", "You build small apps.\n", false],
      ["Your text", "Your own text", "# Notes\nBe brief.\n", false],
      ["Games", "Built-in block", "## Games\nPlay.\n", true],
      ["Your text", "Your own text", "Extra", false],
    ];
    assert.deepEqual(await rows(s.page), edited);
    const sent = [
      { block: "intro", text: "You build small apps.\n" },
      { text: "# Notes\nBe brief.\n" },
      { block: "games" },
      { text: "Extra" },
    ];

    // Refused: the back end's text is shown in the card and nothing typed is lost.
    await s.page.click("#card.prompt-parts button:text('Save')");
    await until(s.page, () => document.querySelector("#card .card-error")?.textContent === "Only an administrator can change the model.");
    assert.deepEqual(await rows(s.page), edited);
    assert.deepEqual(callsOf(s.host, "set_prompt_parts")[0].args.parts, sent);

    await s.page.click("#card.prompt-parts button:text('Save')");
    await until(s.page, () => document.querySelector("#card.prompt-lib"));
    const { id, parts } = callsOf(s.host, "set_prompt_parts")[1].args;
    assert.deepEqual({ id, parts }, { id: "mine", parts: sent });
    assert.deepEqual(lib.prompts.mine.parts, sent);
    assert.equal(await s.page.textContent("#caption .text"), "System prompt Mine saved.");
    // The card lists the prompt anew, with its new size.
    await waitFor(() => callsOf(s.host, "list_system_prompts").length === 2);
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  test("Cancel and Escape send nothing; a built-in prompt is edited in place and put back", async () => {
    const lib = library();
    const s = await bootStage(browser(), { commands: lib.commands });
    const dialogs = [];
    let answer = "dismiss";
    s.page.on("dialog", (d) => {
      dialogs.push(d.message());
      d[answer]();
    });
    await openEditor(s.page, "Mine");
    await s.page.click("#card button[aria-label='Remove intro']");
    await s.page.click("#card.prompt-parts button:text('Cancel')");
    await until(s.page, () => document.querySelector("#card.prompt-lib"));

    // Escape with a change asks first; kept, the editor stays with the change.
    await s.page.click("#card button[aria-label='Edit Mine']");
    await until(s.page, () => document.querySelectorAll("#card.prompt-parts .parts-row").length === 3);
    await s.page.fill("#card .parts-row:nth-child(3) textarea", "# Notes\nBe very brief.\n");
    await s.page.keyboard.press("Escape");
    await waitFor(() => dialogs.length === 1);
    assert.equal(dialogs[0], "Leave without saving your changes?");
    assert.equal(await s.page.inputValue("#card.prompt-parts .parts-row:nth-child(3) textarea"), "# Notes\nBe very brief.\n");
    answer = "accept";
    await s.page.keyboard.press("Escape");
    await until(s.page, () => document.querySelector("#card.prompt-lib"));
    assert.equal(callsOf(s.host, "set_prompt_parts").length, 0);
    assert.equal(lib.prompts.mine.parts.length, 3);

    // A built-in prompt: the back end keeps the changed parts beside it, so it is edited as it is.
    await s.page.click("#card button[aria-label='Edit Compact']");
    await until(s.page, () => document.querySelectorAll("#card.prompt-parts .parts-row").length === 2);
    await s.page.click("#card button[aria-label='Remove Themes']");
    await s.page.click("#card.prompt-parts button:text('Save')");
    await until(s.page, () => document.querySelector("#card.prompt-lib"));
    assert.deepEqual(callsOf(s.host, "set_prompt_parts")[0].args.parts, [{ block: "intro" }]);
    assert.equal(callsOf(s.host, "copy_system_prompt").length, 0);

    // Putting the built-in prompt back asks, sends no parts, and shows the built-in parts again.
    await s.page.click("#card button[aria-label='Edit Compact']");
    await until(s.page, () => document.querySelectorAll("#card.prompt-parts .parts-row").length === 1);
    await s.page.click("#card button:text('Put back the built-in prompt')");
    await until(s.page, () => document.querySelectorAll("#card.prompt-parts .parts-row").length === 2);
    assert.equal(dialogs.at(-1), "Put back the built-in prompt Compact? Your changes to it are lost.");
    assert.deepEqual(callsOf(s.host, "set_prompt_parts")[1].args.parts, []);
    // Nothing changed since: Escape leaves without asking.
    const asked = dialogs.length;
    await s.page.keyboard.press("Escape");
    await until(s.page, () => document.querySelector("#card.prompt-lib"));
    assert.equal(dialogs.length, asked);
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });
});
