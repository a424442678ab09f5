// The editor of one system prompt: its parts in order, each a built-in block (read-only until the person edits
// it, then the part's own text, with a way back to the block's text) or a text of the person's own. Parts are
// added, removed and moved here; nothing is stored until Save. Prompt texts are shown as text, never as markup.
import { call } from "../core/api.js";
import { errText, L } from "../core/i18n.js";
import { button, heading, make, showOverlay } from "../overlays.js";
import { flash } from "../stage/layout.js";

/** The editor's parts from the back end's view: `{ block, text, open }`, `open` when the text may be typed in. */
export function editorParts(view) {
  return (view.parts || []).map((p) => ({ block: p.block ?? null, text: String(p.text ?? ""), open: !p.block || !!p.edited }));
}

/** Whether a block part's text differs from its block's text (it then goes out as the part's own text). */
export function isEdited(part, blocks) {
  const block = part.block && blocks.get(part.block);
  return !!part.block && (!block || part.text !== block.text);
}

/** The parts as `set_prompt_parts` takes them: a block alone when unchanged, else the text of its own. */
export function partsToSend(parts, blocks) {
  return parts.map((p) => {
    if (!p.block) return { text: p.text };
    return isEdited(p, blocks) ? { block: p.block, text: p.text } : { block: p.block };
  });
}

const sameParts = (a, b, blocks) => JSON.stringify(partsToSend(a, blocks)) === JSON.stringify(partsToSend(b, blocks));

/** Characters (not UTF-16 units) of the whole prompt's text. */
const charCount = (parts) => parts.reduce((n, p) => n + [...p.text].length, 0);

function fitRows(area) {
  area.rows = Math.min(14, Math.max(3, area.value.split("\n").length + 1));
}

/**
 * Opens the editor of the prompt `id`, built in or saved (the back end keeps a built-in prompt's changed parts
 * beside it); resolves with true when something was stored, false when it was left.
 */
export async function editPromptParts(id) {
  let view;
  try {
    view = await call("get_prompt_parts", { id });
  } catch (e) {
    flash(errText(e), true);
    return false;
  }
  let stored = false;
  await showOverlay("prompt-parts", (root, close, signal) => {
    root.classList.add("prompt-parts");
    let blocks = new Map();
    let saved = [];
    let parts = [];
    let busy = false;
    const name = () => view.name || view.id;

    const head = heading("");
    const sub = make("p", "card-sub");
    const error = make("p", "card-error");
    error.setAttribute("role", "alert");
    error.hidden = true;
    const list = make("ol", "parts-list");
    const total = make("p", "parts-total");

    // Adding: a built-in block chosen from the catalogue, or an empty text of one's own.
    const adder = make("div", "parts-add");
    const choose = make("select", "parts-blocks");
    choose.name = "block";
    choose.setAttribute("aria-label", L("parts.choose"));
    const addBlock = button(L("parts.add_block"));
    const addText = button(L("parts.add_text"));
    adder.append(choose, addBlock, addText);

    const actions = make("div", "card-actions");
    const restore = button(L("parts.restore"));
    const cancel = button(L("common.cancel"));
    const save = button(L("common.save"), "primary");
    actions.append(restore, cancel, save);
    // What a prompt's text may use, and what every request gets after it, for reference.
    const more = make("details", "parts-more");
    more.append(make("summary", "", L("parts.more")));
    root.append(head, sub, error, list, total, adder, more, actions);

    function showError(text) {
      error.textContent = text;
      error.hidden = !text;
    }

    /** Takes a view of the back end as the editor's state. */
    function load(next) {
      view = next;
      blocks = new Map((view.blocks || []).map((b) => [b.id, b]));
      parts = editorParts(view);
      saved = editorParts(view);
      head.textContent = L("parts.heading", { name: name() });
      sub.textContent = L(view.builtin ? "parts.sub_builtin" : "parts.sub");
      restore.hidden = !view.builtin;
      choose.replaceChildren(
        ...(view.blocks || []).map((b) => {
          const o = make("option", "", b.title ? `${b.title} (${b.id})` : b.id);
          o.value = b.id;
          return o;
        }),
      );
      drawMore();
      draw();
    }

    function drawMore() {
      const markers = make("dl", "parts-markers");
      for (const m of view.markers || []) {
        markers.append(make("dt", "", `<${m.name}/>`), make("dd", "", m.value ?? L("parts.marker_later")));
      }
      more.replaceChildren(
        more.firstChild,
        make("p", "card-note", L("parts.markers")),
        markers,
        make("p", "card-note", L("parts.environment")),
        make("pre", "parts-environment", view.environment || ""),
      );
    }

    const titleOf = (p) => (p.block ? (blocks.get(p.block)?.title ?? p.block) : L("parts.own"));

    function updateTotal() {
      total.textContent = L("prompts.chars", { n: charCount(parts) });
    }

    /** Draws the list anew; `focus` names the row and the control that gets the focus. */
    function draw(focus = null) {
      list.replaceChildren();
      parts.forEach((p, i) => list.append(row(p, i)));
      if (!parts.length) list.append(make("li", "parts-empty", L("parts.none")));
      updateTotal();
      if (focus) list.children[focus.index]?.querySelector(focus.selector)?.focus();
    }

    function row(p, i) {
      const li = make("li", "parts-row");
      li.classList.toggle("own", !p.block);
      const title = titleOf(p);
      const top = make("div", "parts-top");
      const state = !p.block ? "parts.kind_own" : isEdited(p, blocks) ? "parts.kind_edited" : "parts.kind_block";
      top.append(make("strong", "parts-title", title), make("span", "parts-kind", L(state)));
      const tools = make("div", "parts-tools");
      const tool = (key, action, cls = "", disabled = false) => {
        const b = button(L(key), cls);
        b.dataset.a = action;
        b.disabled = disabled;
        b.setAttribute("aria-label", L(key + "_label", { name: title }));
        b.addEventListener("click", () => act(action, i), { signal });
        tools.append(b);
      };
      if (p.block) {
        if (p.open) tool("parts.reset", "reset");
        else tool("parts.edit", "edit");
      }
      tool("parts.up", "up", "", i === 0);
      tool("parts.down", "down", "", i === parts.length - 1);
      tool("parts.remove", "remove", "danger");
      top.append(tools);

      const area = make("textarea", "parts-text");
      area.value = p.text;
      area.readOnly = !p.open;
      area.spellcheck = false;
      area.setAttribute("aria-label", title);
      fitRows(area);
      area.addEventListener(
        "input",
        () => {
          p.text = area.value;
          updateTotal();
          const kind = li.querySelector(".parts-kind");
          if (p.block) kind.textContent = L(isEdited(p, blocks) ? "parts.kind_edited" : "parts.kind_block");
        },
        { signal },
      );
      li.append(top, area);
      return li;
    }

    function act(action, i) {
      const p = parts[i];
      if (action === "edit") {
        p.open = true;
        draw({ index: i, selector: "textarea" });
      } else if (action === "reset") {
        p.text = blocks.get(p.block)?.text ?? p.text;
        p.open = false;
        draw({ index: i, selector: "[data-a=edit]" });
      } else if (action === "up" || action === "down") {
        const j = action === "up" ? i - 1 : i + 1;
        [parts[i], parts[j]] = [parts[j], parts[i]];
        // The focus follows the part; at an end it moves to the other arrow, which is still enabled.
        const edge = j === 0 || j === parts.length - 1;
        draw({ index: j, selector: `[data-a=${edge ? (action === "up" ? "down" : "up") : action}]` });
      } else if (action === "remove") {
        parts.splice(i, 1);
        draw({ index: Math.min(i, parts.length - 1), selector: "[data-a=remove]" });
        if (!parts.length) addText.focus();
      }
    }

    addBlock.addEventListener(
      "click",
      () => {
        const block = blocks.get(choose.value);
        if (!block) return;
        parts.push({ block: block.id, text: block.text, open: false });
        draw();
        list.lastElementChild.scrollIntoView({ block: "nearest" });
      },
      { signal },
    );
    addText.addEventListener(
      "click",
      () => {
        parts.push({ block: null, text: "", open: true });
        draw({ index: parts.length - 1, selector: "textarea" });
      },
      { signal },
    );

    /** Stores `send` (the parts, or none to put the built-in prompt back); a refusal keeps everything shown. */
    async function store(send) {
      if (busy) return false;
      busy = true;
      save.disabled = restore.disabled = true;
      showError("");
      try {
        view = await call("set_prompt_parts", { id: view.id, parts: send });
        stored = true;
        return true;
      } catch (e) {
        showError(errText(e));
        return false;
      } finally {
        busy = false;
        save.disabled = restore.disabled = false;
      }
    }

    save.addEventListener(
      "click",
      async () => {
        if (!(await store(partsToSend(parts, blocks)))) return;
        flash(L("parts.saved", { name: name() }));
        close(true);
      },
      { signal },
    );
    restore.addEventListener(
      "click",
      async () => {
        if (!(await window.confirm(L("parts.confirm_restore", { name: name() })))) return;
        // The back end puts a built-in prompt's own parts back when it is given none.
        if (await store([])) load(view);
      },
      { signal },
    );
    cancel.addEventListener("click", () => close(false), { signal });

    load(view);
    (list.querySelector("button:not(:disabled)") || cancel).focus();
    return {
      // Escape with changes asks first, so that a stray key loses no edits.
      onEscape: async () => {
        if (sameParts(parts, saved, blocks) || (await window.confirm(L("parts.confirm_leave")))) close(false);
      },
    };
  });
  return stored;
}
