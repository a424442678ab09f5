// The prompt coach: a few questions about a first request that make it say more. While the person types, the
// suggestions offer a "Make this request better…" row (or, when the coach asks at sending time, the first
// Enter opens the questions instead of sending); the strip under the message box shows the questions with
// their choices, and Send has the back end write the picks into the request ("coach_compose") and sends it.
import { call, callQuietly, status } from "../core/api.js";
import { form, input } from "../core/dom.js";
import { errText, L } from "../core/i18n.js";
import { autosize } from "../core/util.js";
import { button, make } from "../overlays.js";
import { flash } from "../stage/layout.js";
import { front, isEmpty } from "../stage/tasks.js";

const MATCH_WAIT = 300;
let asked = 0;
let strip = null;

const coachOn = () => !!status && status.coach !== false;

// Only the first request of an empty task, one line, not a command.
function eligible(text) {
  const t = String(text || "").trim();
  return coachOn() && t.length > 0 && !/^[/\\]/.test(t) && !/[\n\r]/.test(t) && isEmpty(front) && !front.firstPrompt;
}

/** Closes the coach's strip; answers whether it was open. */
export function closeCoach() {
  if (!strip) return false;
  strip.remove();
  strip = null;
  return true;
}

/** Whether the coach asks its questions when a request is sent (then it offers no row while typing). */
export function coachAsks() {
  return !!status && status.coach_ask === true;
}

/** Whether the coach's strip is open. */
export function coachOpen() {
  return !!strip;
}

/** The coach's suggestion for a request text after a short pause, or null (none, a newer call, a failure). */
export async function coachMatch(text, { waitMs = null, pause = MATCH_WAIT } = {}) {
  const mine = ++asked;
  if (!eligible(text)) return null;
  if (pause) await new Promise((r) => setTimeout(r, pause));
  if (mine !== asked) return null;
  try {
    const suggestion = await callQuietly("coach_match", { request: String(text).trim(), lang: window.i18n.lang(), waitMs });
    if (mine !== asked || !suggestion || !Array.isArray(suggestion.questions) || !suggestion.questions.length) return null;
    return suggestion;
  } catch {
    return null;
  }
}

// A question shows when it follows nothing, or when one of the choices it follows is picked.
const shown = (q, picked) => !q.after || !q.after.length || q.after.some((key) => picked.has(key));

/** Opens the coach's strip of questions for a request; Send composes and sends it. */
export function openCoach(suggestion, request) {
  closeCoach();
  const picked = new Set();
  for (const q of suggestion.questions) for (const c of q.options || []) if (c.chosen) picked.add(`${q.id}.${c.id}`);
  const el = make("div");
  el.id = "coach";
  el.setAttribute("role", "group");
  el.setAttribute("aria-label", L("coach.aria"));
  const list = make("div", "coach-questions");
  const draw = () => {
    list.replaceChildren();
    for (const q of suggestion.questions) {
      if (!shown(q, picked)) continue;
      const row = make("div", "coach-question");
      row.append(make("span", "coach-text", q.text));
      for (const c of q.options || []) {
        const key = `${q.id}.${c.id}`;
        const chip = button(c.label, "coach-choice");
        chip.setAttribute("aria-pressed", String(picked.has(key)));
        chip.addEventListener("click", () => {
          if (picked.has(key)) picked.delete(key);
          else {
            if (!q.multi) for (const o of q.options) picked.delete(`${q.id}.${o.id}`);
            picked.add(key);
          }
          draw();
        });
        row.append(chip);
      }
      list.append(row);
    }
  };
  const actions = make("div", "coach-actions");
  const action = (text, cls, run) => {
    const b = button(text, cls);
    b.addEventListener("click", run);
    return b;
  };
  const sendAs = async (text) => {
    closeCoach();
    input.value = text;
    autosize();
    const { submit } = await import("../agent.js");
    await submit("", { coached: true });
  };
  actions.append(
    action(L("coach.anyway"), "coach-anyway", () => sendAs(request)),
    action(L("coach.send"), "coach-send primary", async () => {
      // Only the picks of questions on show count; a hidden follow-up's pick is left out.
      const pairs = suggestion.questions
        .filter((q) => shown(q, picked))
        .flatMap((q) => (q.options || []).filter((c) => picked.has(`${q.id}.${c.id}`)).map((c) => [q.id, c.id]));
      if (!pairs.length) {
        flash(L("coach.answer_first"));
        return;
      }
      try {
        const text = await call("coach_compose", { request, suggestion, picked: pairs });
        await sendAs(typeof text === "string" && text.trim() ? text : request);
      } catch (e) {
        flash(errText(e), true);
      }
    }),
  );
  const close = action("×", "coach-close icon-btn", () => closeCoach());
  close.title = L("coach.close");
  close.setAttribute("aria-label", L("coach.close"));
  el.append(close, list, actions);
  draw();
  form.parentNode.insertBefore(el, form);
  strip = el;
}

/**
 * The gate at sending time: when the coach asks then, the first request of an empty task opens its questions
 * instead of going out (answers true); otherwise, or with nothing to ask, the request goes (false).
 */
export async function coachHolds(text) {
  if (!coachAsks() || !eligible(text)) return false;
  const suggestion = await coachMatch(text, { waitMs: 1500, pause: 0 });
  if (!suggestion || input.value.trim() !== String(text).trim()) return false;
  openCoach(suggestion, String(text).trim());
  return true;
}
