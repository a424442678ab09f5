// /prompts-show: the person's earlier requests, each first request of a conversation with its follow-ups under
// it and what each answer took, with a filter, Copy, Use (into the message box) and Delete. Deleting a first
// request takes its follow-ups with it; the message box's history forgets what was deleted.
import { call } from "../core/api.js";
import { input } from "../core/dom.js";
import { errText, L } from "../core/i18n.js";
import { seconds, setInput, tokens } from "../core/util.js";
import { sg } from "../composer/suggest.js";
import { button, filterBox, heading, make, showOverlay } from "../overlays.js";
import { provide } from "./registry.js";

const COPIED_MS = 1500;

// "12 s · 3.4 ttk · model" for one request's answer; empty when nothing was measured.
export function costText(cost) {
  if (!cost || typeof cost !== "object") return "";
  const parts = [];
  if (Number.isFinite(cost.ms) && cost.ms > 0) parts.push(seconds(cost.ms));
  if (Number.isFinite(cost.tokens) && cost.tokens > 0) parts.push(tokens(cost.tokens));
  if (cost.model) parts.push(String(cost.model));
  return parts.join(" · ");
}

// The threads whose first request or one of whose follow-ups holds the filter text; a thread found by a
// follow-up shows only the matching follow-ups (`source` is then the whole thread).
export function filterThreads(threads, query) {
  const q = query.trim().toLowerCase();
  if (!q) return threads;
  const has = (text) => text.toLowerCase().includes(q);
  const out = [];
  for (const t of threads) {
    if (has(t.text)) out.push(t);
    else {
      const follow = t.follow_ups.filter(has);
      if (follow.length) out.push({ ...t, follow_ups: follow, source: t });
    }
  }
  return out;
}

function readThreads(answer) {
  return (Array.isArray(answer) ? answer : [])
    .filter((t) => t && typeof t.text === "string")
    .map((t) => ({
      text: t.text,
      follow_ups: Array.isArray(t.follow_ups) ? t.follow_ups.filter((f) => typeof f === "string") : [],
      costs: t.costs && typeof t.costs === "object" ? t.costs : {},
    }));
}

/** /prompts-show: the card of earlier requests; resolves when it closes. */
export async function cmdPromptsShow() {
  let threads = readThreads(await call("get_prompt_threads"));
  return showOverlay("prompts-show", (root, close, signal) => {
    root.classList.add("prompt-lib");
    root.append(heading(L("pshow.heading")));
    root.append(make("p", "card-sub", L("pshow.sub")));
    const filter = filterBox();
    const list = make("div", "pshow-list");
    const note = make("p", "card-note");
    note.setAttribute("role", "status");
    note.hidden = true;
    const actions = make("div", "card-actions");
    const closeBtn = button(L("common.close"), "primary");
    actions.append(closeBtn);
    root.append(filter, list, note, actions);

    const say = (text) => {
      note.textContent = text;
      note.classList.toggle("error", !!text);
      note.hidden = !text;
    };

    function copy(text, btn) {
      const shown = (key) => {
        btn.textContent = L(key);
        setTimeout(() => (btn.textContent = L("common.copy")), COPIED_MS);
      };
      navigator.clipboard.writeText(text).then(
        () => shown("common.copied"),
        () => shown("common.copy_failed"),
      );
    }

    function use(text) {
      close(null);
      setInput(text);
      input.focus();
      input.setSelectionRange(text.length, text.length);
    }

    async function remove(shown, text, isFirst, btn) {
      const thread = shown.source || shown;
      btn.disabled = true;
      try {
        await call("delete_prompt", { text, thread: isFirst });
      } catch (e) {
        btn.disabled = false;
        say(errText(e));
        return;
      }
      say("");
      const gone = new Set(isFirst ? [text, ...thread.follow_ups] : [text]);
      sg.prompts = sg.prompts.filter((p) => !gone.has(p));
      threads = isFirst
        ? threads.filter((t) => t !== thread)
        : threads.map((t) => (t === thread ? { ...t, follow_ups: t.follow_ups.filter((f) => f !== text) } : t));
      render();
    }

    function row(thread, text, isFirst) {
      const li = make("li", isFirst ? "pshow-row" : "pshow-row follow");
      const body = make("div", "pshow-text");
      body.append(make("span", "pshow-prompt", text));
      const cost = costText(thread.costs[text]);
      if (cost) body.append(make("span", "detail", cost));
      const copyBtn = button(L("common.copy"));
      const useBtn = button(L("pshow.use"));
      const delBtn = button(L("common.delete"));
      copyBtn.addEventListener("click", () => copy(text, copyBtn));
      useBtn.addEventListener("click", () => use(text));
      delBtn.addEventListener("click", () => remove(thread, text, isFirst, delBtn));
      li.append(body, copyBtn, useBtn, delBtn);
      return li;
    }

    function render() {
      const shown = filterThreads(threads, filter.value);
      if (!shown.length) {
        list.replaceChildren(make("p", "card-sub", L(threads.length ? "pshow.no_match" : "pshow.none")));
        return;
      }
      list.replaceChildren(
        ...shown.map((thread) => {
          const ul = make("ul", "pshow-thread");
          ul.append(row(thread, thread.text, true), ...thread.follow_ups.map((f) => row(thread, f, false)));
          return ul;
        }),
      );
    }

    filter.addEventListener("input", render, { signal });
    closeBtn.addEventListener("click", () => close(null), { signal });
    render();
    filter.focus();
    return {};
  });
}

provide("/prompts-show", cmdPromptsShow);
