// /prompt-test: one request sent twice, once under a system prompt chosen here and once under the prompt the
// clarifier composes, so that an administrator can compare what each does. The back end runs both and shows its
// report in the front task like an app; this card only asks what to test. Its request field steps through the
// earlier requests with the arrow keys, as the message box does.
import { beginTurn } from "../agent.js";
import { call } from "../core/api.js";
import { errText, L } from "../core/i18n.js";
import { sg } from "../composer/suggest.js";
import { button, focusedButton, heading, make, showOverlay } from "../overlays.js";
import { setBusy, setCaption } from "../stage/layout.js";
import { front } from "../stage/tasks.js";
import { provide } from "./registry.js";

/**
 * Arrow-key browsing of `history` (newest first) in a text field: Up shows the next older entry, Down the next
 * newer one and, past the newest, what was typed before browsing began. Answers the key handler.
 */
export function historyKeys(field, history) {
  let at = -1;
  let draft = "";
  field.addEventListener("input", () => (at = -1));
  return (e) => {
    if ((e.key !== "ArrowUp" && e.key !== "ArrowDown") || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    const list = history();
    if (!list.length) return;
    const next = e.key === "ArrowUp" ? Math.min(at + 1, list.length - 1) : at - 1;
    if (next < -1 || next === at) return;
    e.preventDefault();
    if (at === -1) draft = field.value;
    at = next;
    field.value = at === -1 ? draft : list[at];
    field.setSelectionRange(field.value.length, field.value.length);
  };
}

function promptOptions(select, answer) {
  const prompts = (answer && Array.isArray(answer.prompts) ? answer.prompts : []).filter((p) => p && p.id);
  for (const p of prompts) {
    const option = make("option", "", p.name || p.id);
    option.value = p.id;
    option.selected = !!p.default;
    select.append(option);
  }
  return prompts.length;
}

/** /prompt-test: asks for the request and the prompt to compare; resolves true once the test runs, else null. */
export async function cmdPromptTest() {
  const list = await call("list_system_prompts");
  return showOverlay("prompt-test", (root, close, signal) => {
    root.classList.add("wide-form");
    root.append(heading(L("ptest.heading")), make("p", "card-sub", L("ptest.sub")));
    const fields = make("div", "form-fields");
    const requestLabel = make("label", "form-field");
    const request = make("input", "ptest-request");
    request.type = "text";
    request.spellcheck = false;
    request.autocomplete = "off";
    request.placeholder = L("ptest.request_hint");
    requestLabel.append(make("span", "", L("ptest.request")), request);
    const promptLabel = make("label", "form-field");
    const select = make("select", "ptest-prompt");
    promptLabel.append(make("span", "", L("ptest.prompt")), select);
    const parallelLabel = make("label", "ptest-parallel");
    const parallel = make("input");
    parallel.type = "checkbox";
    parallel.checked = true;
    parallelLabel.append(parallel, make("span", "", L("ptest.parallel")));
    fields.append(requestLabel, promptLabel, parallelLabel);
    const note = make("p", "card-note");
    note.setAttribute("role", "status");
    note.hidden = true;
    const actions = make("div", "card-actions");
    const cancel = button(L("common.cancel"));
    const run = button(L("ptest.run"), "primary");
    actions.append(cancel, run);
    root.append(fields, note, actions);

    const say = (text) => {
      note.textContent = text;
      note.classList.toggle("error", !!text);
      note.hidden = !text;
    };
    if (!promptOptions(select, list)) run.disabled = true;

    let running = false;
    async function start() {
      if (running || run.disabled) return;
      const text = request.value.trim();
      if (!text) return say(L("err.prompt_test_empty"));
      const t = front;
      if (t.busy) return say(L("msg.still_working_short"));
      running = true;
      run.disabled = true;
      say("");
      beginTurn(t);
      try {
        await call("test_prompts", {
          task: t.id,
          prompt: select.value,
          parallel: parallel.checked,
          text,
          language: window.i18n.lang(),
        });
        close(true);
      } catch (e) {
        setBusy(t, false);
        setCaption(t);
        say(errText(e));
        run.disabled = false;
      } finally {
        running = false;
      }
    }

    request.addEventListener("keydown", historyKeys(request, () => sg.prompts), { signal });
    cancel.addEventListener("click", () => close(null), { signal });
    run.addEventListener("click", start, { signal });
    request.focus();
    // Enter runs the test, or presses the button that has the focus (Cancel).
    return { onEnter: () => (focusedButton(root) ? focusedButton(root).click() : start()) };
  });
}

provide("/prompt-test", cmdPromptTest);
