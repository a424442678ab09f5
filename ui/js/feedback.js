// The feedback card (Help > Send feedback): one to five stars and a few words, sent to the maker. The back end
// checks what is sent; its refusal stays on the card for another try.
import { call } from "./core/api.js";
import { errText, L } from "./core/i18n.js";
import { button, heading, make, showOverlay } from "./overlays.js";
import { flash } from "./stage/layout.js";

const MESSAGE_MAX = 4000;

/** Opens the feedback card; resolves once it closes (true when the feedback was sent). */
export function cmdFeedback() {
  return showOverlay("feedback", (root, close, signal) => {
    root.classList.add("feedback");
    let stars = 0;
    let sending = false;
    const row = make("div", "feedback-stars");
    row.setAttribute("role", "radiogroup");
    row.setAttribute("aria-label", L("feedback.rate"));
    const starButtons = [1, 2, 3, 4, 5].map((n) => {
      const b = button("★", "rate-star");
      b.dataset.stars = String(n);
      b.setAttribute("role", "radio");
      b.setAttribute("aria-label", L("feedback.stars", { n }));
      // A second click on the chosen star takes the stars back.
      b.addEventListener("click", () => paint(stars === n ? 0 : n), { signal });
      return b;
    });
    const paint = (n) => {
      stars = n;
      starButtons.forEach((b, i) => {
        b.classList.toggle("on", i < n);
        b.setAttribute("aria-checked", String(i + 1 === n));
      });
    };
    paint(0);
    row.append(...starButtons);

    const field = make("label", "field feedback-field");
    const text = document.createElement("textarea");
    text.className = "feedback-text";
    text.maxLength = MESSAGE_MAX;
    text.rows = 5;
    text.placeholder = L("feedback.placeholder");
    field.append(make("span", "", L("feedback.label")), text);

    const error = make("p", "card-error");
    error.hidden = true;
    const actions = make("div", "card-actions");
    const cancel = button(L("common.cancel"));
    const send = button(L("feedback.send"), "primary");
    actions.append(cancel, send);
    root.append(heading(L("feedback.heading")), make("p", "card-sub", L("feedback.rate")), row, field, error, actions);

    async function submit() {
      if (sending) return;
      sending = true;
      send.disabled = true;
      send.textContent = L("feedback.sending");
      error.hidden = true;
      try {
        await call("send_feedback", { stars, message: text.value });
        close(true);
        flash(L("feedback.thanks"));
      } catch (e) {
        error.textContent = errText(e);
        error.hidden = false;
        send.disabled = false;
        send.textContent = L("feedback.send");
      } finally {
        sending = false;
      }
    }

    cancel.addEventListener("click", () => close(null), { signal });
    send.addEventListener("click", submit, { signal });
    // Enter writes a new line in the words; Ctrl+Enter sends.
    text.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
        e.preventDefault();
        submit();
      }
    }, { signal });
    text.focus();
  });
}
