// The library choice: when a request matches several saved apps (or a /like-app name fits more than one), the
// turn asks the person to pick one or to build anew. The list shows in the task's answer pane with its app
// frames hidden until the person picks or the turn ends.
import { callQuietly } from "../core/api.js";
import { input } from "../core/dom.js";
import { L } from "../core/i18n.js";
import { showAnswer, updateThinker } from "./layout.js";
import { front, renderTask } from "./tasks.js";

function button(cls, label, detail) {
  const b = document.createElement("button");
  b.type = "button";
  b.className = cls;
  const main = document.createElement("span");
  main.className = "choice-title";
  main.textContent = label;
  b.append(main);
  if (detail) {
    const d = document.createElement("span");
    d.className = "choice-detail";
    d.textContent = detail;
    b.append(d);
  }
  return b;
}

/** Shows the choice of "agent://choose" ({ id, options, like }) for task `t`. */
export function showChoice(t, { id, options, like }) {
  t.choiceId = id;
  const list = document.createElement("div");
  list.className = "choices";
  const head = document.createElement("p");
  head.className = "choices-head";
  head.textContent = L(like ? "choices.like_head" : "choices.head");
  list.append(head);
  const pick = (appId) => {
    if (t.choiceId !== id) return;
    endChoice(t);
    callQuietly("resolve_choice", { id, appId }).catch(() => {});
    if (t === front) input.focus();
  };
  for (const app of Array.isArray(options) ? options : []) {
    const b = button("choice", String(app.title || ""), String(app.prompt || ""));
    b.addEventListener("click", () => pick(app.id));
    list.append(b);
  }
  const none = button("choice choice-none", L(like ? "choices.like_none" : "choices.new"));
  none.addEventListener("click", () => pick(null));
  list.append(none);
  t.frameWrap.hidden = true;
  t.answer.replaceChildren(list);
  t.answer.hidden = false;
  renderTask(t);
  if (t === front) updateThinker();
}

/** Takes the choice off `t`'s stage (picked, or the turn ended): the answer and the frames come back. */
export function endChoice(t) {
  if (!t.choiceId) return;
  t.choiceId = null;
  t.frameWrap.hidden = false;
  showAnswer(t, t.answerText);
  renderTask(t);
  if (t === front) updateThinker();
}
