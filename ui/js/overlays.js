// Cards: one modal overlay shows one card at a time, the others wait in a queue. Escape, Enter and a press on
// the backdrop are handled here for every card. The generic cards (picker, form, information, address
// confirmation) and the approval card are built on it; other modules build their own with `showOverlay`.
import { callQuietly, setStatus } from "./core/api.js";
import { card, input, overlay, passwordField, wireEyes } from "./core/dom.js";
import { errText, L } from "./core/i18n.js";
import { esc } from "./core/util.js";
import { front, tasks, taskLabel } from "./stage/tasks.js";

/** The open card ({ kind, close, id, dismiss }), or null. */
export let current = null;

/** Approval ids whose request was withdrawn; a queued card of one of them never shows. */
export const cancelledApprovals = new Set();

// Never closed by dismissOverlay nor by a press outside; the second set only not by a press outside.
const STICKY = new Set(["approval", "system", "lock", "signin"]);
const NO_OUTSIDE = new Set([...STICKY, "connector", "art", "prompt-parts", "view-source"]);

// An approval card ignores Enter and clicks this long, so that keys meant for the message box run nothing.
const APPROVAL_ARM_MS = 600;

let chain = Promise.resolve();

/** Whether the front task's web page is on screen in the in-page browser (it draws above the page). */
export function frontBrowsing() {
  return !!front.browserUrl && !document.getElementById("browser").hidden;
}

/** Hides or shows the native browser view; failures are ignored. */
export function browserVisible(visible) {
  callQuietly("browser_visible", { visible }).catch(() => {});
}

/**
 * Queues a card. `build(card, close, signal)` fills it and may return `{ onEscape, onEnter }`; resolves with
 * the value given to `close`, or with null without showing anything when `skip()` says so at its turn.
 */
export function showOverlay(kind, build, { id, skip } = {}) {
  const run = chain.then(() => open(kind, build, id, skip));
  chain = run.catch((e) => console.error("brelin: a card failed", e));
  return run;
}

function open(kind, build, id, skip) {
  if (skip && skip()) return null;
  return new Promise((resolve) => {
    const controller = new AbortController();
    let handlers = {};
    const me = {
      kind,
      id,
      close,
      dismiss: () => (handlers.onEscape ? handlers.onEscape() : close(null)),
    };
    function onKey(e) {
      if (e.key === "Enter" && e.target instanceof Element && e.target.closest(".icon-btn")) return;
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        me.dismiss();
      } else if (e.key === "Enter" && !e.shiftKey && handlers.onEnter) {
        e.preventDefault();
        e.stopPropagation();
        handlers.onEnter();
      }
    }
    function close(value) {
      if (current !== me) return;
      current = null;
      controller.abort();
      document.removeEventListener("keydown", onKey, true);
      overlay.hidden = true;
      card.replaceChildren();
      if (frontBrowsing()) browserVisible(true);
      resolve(value);
      // The next queued card opens a few steps later; the message box gets the focus only if none did (a card
      // of the plain kind, such as the one a choice here leads to, included).
      setTimeout(() => {
        if (!current && overlay.hidden) input.focus();
      });
    }
    current = me;
    if (frontBrowsing()) browserVisible(false);
    card.className = "";
    card.replaceChildren();
    overlay.hidden = false;
    document.addEventListener("keydown", onKey, true);
    try {
      handlers = build(card, close, controller.signal) || {};
      // A card opens at its top: the button a builder focuses (often Done, at the foot of a long card, focused
      // without scrolling) must not leave the card scrolled to its end.
      card.scrollTop = 0;
    } catch (e) {
      console.error("brelin: a card could not be built", e);
      close(null);
    }
  });
}

overlay.addEventListener("mousedown", (e) => {
  if (e.target === overlay && current && !NO_OUTSIDE.has(current.kind)) current.close(null);
});

/** Closes the open card as Escape would (up to three stacked ones), unless it must be answered. */
export async function dismissOverlay() {
  for (let i = 0; i < 3; i++) {
    const open = current;
    if (!open || STICKY.has(open.kind)) return;
    open.dismiss();
    await Promise.resolve();
    if (current === open) return;
  }
}

/** An element with a class and a text (never markup). */
export function make(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

/** A drop-down of [value, text] pairs (texts, never markup) with `value` chosen. */
export function selectBox(cls, options, value) {
  const s = make("select", cls);
  for (const [v, text] of options) {
    const o = make("option", "", text);
    o.value = v;
    s.append(o);
  }
  if (value !== undefined) s.value = value;
  return s;
}

/** A one-line text field of a card: at most `max` characters, no spelling marks. */
export function textBox(cls, max, value = "") {
  const box = make("input", cls);
  box.type = "text";
  box.maxLength = max;
  box.spellcheck = false;
  box.value = value;
  return box;
}

/** A plain button. */
export function button(text, cls = "") {
  const b = make("button", cls, text);
  b.type = "button";
  return b;
}

/** The button inside `root` that has the focus, or null: Enter on it presses it rather than the card's action. */
export function focusedButton(root) {
  const el = document.activeElement;
  return el && root.contains(el) && el.matches("button") ? el : null;
}

/** A card's filter field: plain text, no spelling marks nor remembered entries. */
export function filterBox(placeholder = L("picker.filter")) {
  const box = make("input", "picker-filter");
  box.placeholder = placeholder;
  box.spellcheck = false;
  box.autocomplete = "off";
  return box;
}

/** A card's heading. */
export function heading(text) {
  return make("h2", "card-head", text);
}

/**
 * Choose one item (resolves with its value) or, with `multi`, several (their values in list order); null when
 * cancelled.
 */
export function picker({
  heading: head,
  sub = "",
  items = [],
  currentValue,
  filter = false,
  allowCustom = false,
  customHint = "",
  onRemove = null,
  multi = false,
  submitLabel = L("common.save"),
} = {}) {
  return showOverlay("picker", (root, close, signal) => {
    let list = items.slice();
    let chosen = currentValue;
    const ticked = new Set();
    root.classList.add("picker");
    root.append(heading(head));
    const subEl = make("p", "card-sub", sub);
    subEl.hidden = !sub;
    root.append(subEl);
    let box = null;
    if (filter) {
      box = filterBox();
      root.append(box);
    }
    const ul = make("ul", "picker-list");
    ul.setAttribute("role", "listbox");
    if (multi) ul.setAttribute("aria-multiselectable", "true");
    root.append(ul);
    let allBtn = null;
    let submitBtn = null;
    if (multi) {
      const actions = make("div", "card-actions");
      allBtn = button("", "picker-all");
      const cancel = button(L("common.cancel"));
      submitBtn = button("", "primary");
      actions.append(allBtn, cancel, submitBtn);
      root.append(actions);
      cancel.addEventListener("click", () => close(null), { signal });
      submitBtn.addEventListener("click", () => submit(), { signal });
      allBtn.addEventListener(
        "click",
        () => {
          const everyTicked = shown.length && shown.every((it) => ticked.has(it.value));
          for (const it of shown) everyTicked ? ticked.delete(it.value) : ticked.add(it.value);
          render();
          (box || root).focus();
        },
        { signal },
      );
    }
    root.append(make("p", "card-foot", L(multi ? "picker.foot_multi" : "picker.foot")));

    let shown = [];
    let at = Math.max(0, list.findIndex((it) => it.value === currentValue));
    const text = () => (box ? box.value.trim() : "");

    function visible() {
      const q = text().toLowerCase();
      const out = q
        ? list.filter((it) => `${it.label} ${it.detail || ""} ${it.value}`.toLowerCase().includes(q))
        : list.slice();
      if (allowCustom && text() && !out.some((it) => String(it.value) === text())) {
        out.push({ value: text(), label: text(), detail: customHint, custom: true });
      }
      return out;
    }

    function render() {
      shown = visible();
      if (at >= shown.length) at = Math.max(0, shown.length - 1);
      const rows = shown.map((it, i) => {
        const li = make("li", "picker-row");
        li.setAttribute("role", "option");
        li.setAttribute("aria-selected", String(multi ? ticked.has(it.value) : i === at));
        li.classList.toggle("active", i === at);
        if (it.swatch) {
          const img = make("img", "swatch");
          img.src = it.swatch;
          img.alt = "";
          li.append(img);
        }
        if (multi) {
          const tick = make("input", "tick");
          tick.type = "checkbox";
          tick.tabIndex = -1;
          tick.setAttribute("aria-hidden", "true");
          tick.checked = ticked.has(it.value);
          li.append(tick);
        }
        li.append(make("span", "label", it.label));
        if (it.detail) li.append(make("span", "detail", it.detail));
        if (!multi && it.value === chosen && chosen !== undefined) li.append(make("span", "check", "✓"));
        if (onRemove && it.removable) {
          const x = button("✕", "remove");
          const word = L("picker.delete", { label: it.label });
          x.title = word;
          x.setAttribute("aria-label", word);
          x.addEventListener("click", async (e) => {
            e.stopPropagation();
            if ((await onRemove(it)) === false) return;
            list = list.filter((other) => other !== it);
            if (chosen === it.value) chosen = undefined;
            render();
          });
          li.append(x);
        }
        li.addEventListener("click", () => {
          at = i;
          if (multi) {
            ticked.has(it.value) ? ticked.delete(it.value) : ticked.add(it.value);
            render();
          } else {
            close(it.value);
          }
        });
        li.addEventListener("mousemove", () => {
          if (at === i) return;
          at = i;
          render();
        });
        return li;
      });
      ul.replaceChildren(...rows);
      rows[at]?.scrollIntoView({ block: "nearest" });
      if (multi) {
        submitBtn.textContent = ticked.size ? `${submitLabel} (${ticked.size})` : submitLabel;
        submitBtn.disabled = !ticked.size;
        const everyTicked = shown.length > 0 && shown.every((it) => ticked.has(it.value));
        allBtn.textContent = L(everyTicked ? "picker.select_none" : "picker.select_all");
        allBtn.disabled = !shown.length;
      }
    }

    function submit() {
      if (!multi) {
        if (shown[at]) close(shown[at].value);
        return;
      }
      const all = [...list, ...shown.filter((it) => it.custom)];
      const values = all.filter((it) => ticked.has(it.value)).map((it) => it.value);
      if (values.length) close(values);
      else if (shown[at]) close([shown[at].value]);
    }

    const keys = box || root;
    if (!box) root.tabIndex = -1;
    keys.addEventListener(
      "keydown",
      (e) => {
        if (e.key === "ArrowDown" || e.key === "ArrowUp") {
          e.preventDefault();
          if (!shown.length) return;
          at = (at + (e.key === "ArrowDown" ? 1 : -1) + shown.length) % shown.length;
          render();
        } else if (multi && e.key === " " && !text()) {
          e.preventDefault();
          const it = shown[at];
          if (it) ticked.has(it.value) ? ticked.delete(it.value) : ticked.add(it.value);
          render();
        }
      },
      { signal },
    );
    if (box) {
      box.addEventListener(
        "input",
        () => {
          at = 0;
          render();
        },
        { signal },
      );
    }
    render();
    keys.focus();
    return { onEnter: submit };
  });
}

/** A card of text fields; resolves with a record of field name to value (trimmed unless `raw`), or null. */
export function formCard({ heading: head, sub = "", note = "", fields = [], submitLabel = L("common.save") } = {}) {
  return showOverlay("form", (root, close, signal) => {
    root.append(heading(head));
    if (sub) root.append(make("p", "card-sub", sub));
    const column = make("div", "form-fields");
    const inputs = [];
    for (const f of fields) {
      const label = make("label", "form-field");
      label.append(make("span", "", f.label || ""));
      const type = f.type || "text";
      const markup = `<input type="${esc(type)}" spellcheck="false" autocomplete="off">`;
      const holder = make("span");
      holder.innerHTML = type === "password" ? passwordField(markup) : markup;
      const field = holder.querySelector("input");
      field.value = f.value ?? "";
      if (f.placeholder) field.placeholder = f.placeholder;
      label.append(...holder.childNodes);
      column.append(label);
      inputs.push([f, field]);
    }
    root.append(column);
    if (note) root.append(make("p", "card-note", note));
    const actions = make("div", "card-actions");
    const cancel = button(L("common.cancel"));
    const ok = button(submitLabel, "primary");
    actions.append(cancel, ok);
    root.append(actions);
    wireEyes(root);
    const submit = () => {
      const out = {};
      for (const [f, field] of inputs) out[f.name] = f.raw ? field.value : field.value.trim();
      close(out);
    };
    cancel.addEventListener("click", () => close(null), { signal });
    ok.addEventListener("click", submit, { signal });
    inputs[0]?.[1].focus();
    return { onEnter: submit };
  });
}

/** A card with a heading, the given HTML and a Close button; resolves with null. */
export function infoCard(head, html, cls = "") {
  return showOverlay("info", (root, close) => {
    if (cls) root.classList.add(cls);
    root.append(heading(head));
    const bodyEl = make("div", "card-body");
    bodyEl.innerHTML = html;
    const actions = make("div", "card-actions");
    const ok = button(L("common.close"), "primary");
    ok.addEventListener("click", () => close(null));
    actions.append(ok);
    root.append(bodyEl, actions);
    ok.focus();
    return { onEnter: () => close(null) };
  });
}

/** Asks the person to confirm their address; true once the server has seen it confirmed, null when closed. */
export function confirmEmailCard() {
  return showOverlay("info", (root, close) => {
    root.append(heading(L("confirm.heading")), make("p", "card-sub", L("err.unconfirmed")));
    const noteEl = make("p", "card-note");
    noteEl.setAttribute("aria-live", "polite");
    const actions = make("div", "card-actions");
    const resend = button(L("confirm.resend"));
    const verified = button(L("confirm.verified"), "primary");
    actions.append(resend, verified);
    root.append(noteEl, actions);
    const say = (text, error = false) => {
      noteEl.textContent = text;
      noteEl.classList.toggle("error", error);
    };
    const busy = async (work) => {
      resend.disabled = verified.disabled = true;
      try {
        await work();
      } catch (e) {
        say(errText(e), true);
      } finally {
        resend.disabled = verified.disabled = false;
      }
    };
    const check = () =>
      busy(async () => {
        const next = setStatus(await callQuietly("check_confirmation"));
        if (next && next.unconfirmed) say(L("confirm.not_yet"), true);
        else close(true);
      });
    verified.addEventListener("click", check);
    resend.addEventListener("click", () =>
      busy(async () => {
        await callQuietly("resend_confirmation", { language: window.i18n.lang() });
        say(L("confirm.sent"));
      }),
    );
    verified.focus();
    return { onEnter: check };
  });
}

/** Shows an approval card for the request and sends the person's decision. */
export async function askApproval(req) {
  const decision = await showOverlay(
    "approval",
    (root, close) => {
      root.classList.add("approval");
      const armedAt = Date.now();
      const armed = () => Date.now() - armedAt >= APPROVAL_ARM_MS;
      const asker = L(req.origin === "widget" ? "approval.widget" : "approval.host");
      const task = tasks.get(req.task);
      const pill = make("div", "pill", tasks.size > 1 && task ? `${taskLabel(task)} · ${asker}` : asker);
      const titleEl = make("h2", "card-head", String(req.title ?? ""));
      const detail = make("pre", "approval-detail", String(req.detail ?? ""));
      const actions = make("div", "card-actions");
      const deny = button(L("approval.deny"));
      deny.append(make("kbd", "", L("help.k.esc")));
      const session = button(String(req.session_label ?? ""));
      session.hidden = !req.session_label;
      const once = button(L("approval.once"), "primary");
      once.append(make("kbd", "", L("help.k.enter")));
      actions.append(deny, session, once);
      root.append(pill, titleEl, detail);
      // The detail may scroll (a long command, padding): its last line stays in view beside the buttons.
      if (req.last_line) {
        const last = make("div", "approval-last");
        last.append(make("span", "approval-last-label", L("approval.ends")), make("code", "", String(req.last_line)));
        root.append(last);
      }
      root.append(actions);
      for (const [b, value] of [
        [deny, "deny"],
        [session, "session"],
        [once, "once"],
      ]) {
        b.addEventListener("click", () => {
          if (armed()) close(value);
        });
      }
      once.focus();
      return {
        onEscape: () => close("deny"),
        onEnter: () => {
          if (armed()) close("once");
        },
      };
    },
    { id: req.id, skip: () => cancelledApprovals.has(req.id) },
  );
  if (decision) callQuietly("resolve_approval", { id: req.id, decision }).catch(() => {});
}

/** Withdrawn approvals: their cards close (or never open) and nothing is sent for them. */
export function clearApprovals(ids) {
  for (const id of ids || []) cancelledApprovals.add(id);
  if (current && current.kind === "approval" && cancelledApprovals.has(current.id)) current.close(null);
}
