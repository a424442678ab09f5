// /ask-question: a card for asking the model about the app on screen, or about anything else. The questions
// and answers stay in one short history of the library, shown above the question box; the model's answers are
// text and are drawn through Markdown only, never as markup of their own.
import { call } from "../core/api.js";
import { errText, L } from "../core/i18n.js";
import { md } from "../core/util.js";
import { button, focusedButton, heading, make, showOverlay } from "../overlays.js";
import { front } from "../stage/tasks.js";
import { currentScreen } from "./app-files.js";
import { provide } from "./registry.js";

// One question with its answer; its ✕ takes it out of the history.
function turnRow(turn, onDelete) {
  const row = make("div", "chat-turn");
  row.append(make("div", "chat-q", turn.question));
  const answer = make("div", "chat-a");
  answer.innerHTML = md(turn.answer);
  const del = button("✕", "icon-btn chat-del");
  del.title = L("chat.delete");
  del.setAttribute("aria-label", L("chat.delete"));
  del.addEventListener("click", () => onDelete(turn, row, del));
  row.append(answer, del);
  return row;
}

/** /ask-question: the question card; resolves when it closes. */
export function cmdChat() {
  return showOverlay("chat", (root, close, signal) => {
    root.classList.add("chat-card");
    root.append(heading(L("chat.heading")));
    root.append(make("p", "card-sub", L(currentScreen() ? "chat.sub_app" : "chat.sub")));
    const log = make("div", "chat-log");
    log.setAttribute("aria-live", "polite");
    const empty = make("p", "chat-empty", L("chat.none_yet"));
    const note = make("p", "card-note");
    note.setAttribute("role", "status");
    note.hidden = true;
    const box = make("textarea", "chat-box");
    box.rows = 3;
    box.placeholder = L("chat.question_hint");
    const actions = make("div", "card-actions");
    const clear = button(L("chat.clear"));
    const spacer = make("span", "spacer");
    const closeBtn = button(L("common.close"));
    const ask = button(L("chat.ask"), "primary");
    actions.append(clear, spacer, closeBtn, ask);
    root.append(log, note, box, actions);

    let asking = false;
    const say = (text, isError = false) => {
      note.textContent = text;
      note.classList.toggle("error", isError);
      note.hidden = !text;
    };
    const showEmpty = () => {
      if (!log.querySelector(".chat-turn")) log.replaceChildren(empty);
      clear.disabled = !log.querySelector(".chat-turn");
    };
    const toEnd = () => (log.scrollTop = log.scrollHeight);

    async function remove(turn, row, del) {
      del.disabled = true;
      try {
        await call("chat_delete", { question: turn.question, answer: turn.answer });
        row.remove();
        showEmpty();
      } catch (e) {
        del.disabled = false;
        say(errText(e), true);
      }
    }
    const add = (turn) => {
      empty.remove();
      log.append(turnRow(turn, remove));
      clear.disabled = false;
    };

    async function send() {
      const question = box.value.trim();
      if (!question || asking) return;
      asking = true;
      box.disabled = ask.disabled = true;
      say(L("chat.thinking"));
      try {
        const answer = await call("chat_ask", {
          task: front.id,
          screen: currentScreen(),
          question,
          language: window.i18n.lang(),
        });
        if (signal.aborted) return;
        add({ question, answer: String(answer ?? "") });
        box.value = "";
        say("");
        toEnd();
      } catch (e) {
        if (!signal.aborted) say(errText(e), true);
      } finally {
        asking = false;
        box.disabled = ask.disabled = false;
        if (!signal.aborted) box.focus();
      }
    }

    clear.addEventListener(
      "click",
      async () => {
        clear.disabled = true;
        try {
          await call("chat_clear");
          log.replaceChildren();
          showEmpty();
        } catch (e) {
          clear.disabled = false;
          say(errText(e), true);
        }
      },
      { signal },
    );
    closeBtn.addEventListener("click", () => close(null), { signal });
    ask.addEventListener("click", send, { signal });

    showEmpty();
    call("chat_load")
      .then((history) => {
        if (signal.aborted) return;
        for (const turn of Array.isArray(history) ? history : []) {
          if (turn && typeof turn.question === "string" && typeof turn.answer === "string") add(turn);
        }
        showEmpty();
        toEnd();
      })
      .catch((e) => !signal.aborted && say(errText(e), true));
    box.focus();
    // Enter asks (Shift+Enter makes a new line), or presses the button that has the focus.
    return { onEnter: () => (focusedButton(root) ? focusedButton(root).click() : send()) };
  });
}

provide("/ask-question", cmdChat);
