// The gallery's terms of service: whether the person has agreed to the current ones of the gallery's server,
// asked with the "terms" card when not. A yes is remembered for the same library and account.
import { call, status } from "../core/api.js";
import { errText, L } from "../core/i18n.js";
import { button, heading, make, showOverlay } from "../overlays.js";
import { flash } from "../stage/layout.js";

const agreed = new Set();

// The library and the account the answer belongs to.
function who() {
  const s = status || {};
  const user = (s.auth && s.auth.user) || {};
  return [s.storage, s.api_url || "", user.id || "", (s.me && s.me.email) || user.email || ""].join("|");
}

function termsCard() {
  return showOverlay("terms", (root, close) => {
    root.classList.add("terms-card");
    const error = make("p", "card-error");
    error.hidden = true;
    const later = button(L("terms.later"));
    const agree = button(L("terms.agree"), "primary");
    later.addEventListener("click", () => close(false));
    agree.addEventListener("click", async () => {
      agree.disabled = true;
      try {
        await call("agree_to_terms");
        close(true);
      } catch (e) {
        agree.disabled = false;
        error.textContent = errText(e);
        error.hidden = false;
      }
    });
    const actions = make("div", "card-actions");
    actions.append(later, agree);
    root.append(heading(L("terms.heading")), make("p", "card-sub", L("terms.body")), error, actions);
    agree.focus();
    return { onEscape: () => close(false) };
  });
}

/**
 * True when the account has agreed to the gallery's current terms or there is nothing to ask (no account on
 * that server, a server without terms); otherwise shows the terms card and answers whether the person agreed.
 */
export async function termsAgreed() {
  const key = who();
  if (agreed.has(key)) return true;
  let state;
  try {
    state = await call("terms_state");
  } catch (e) {
    flash(errText(e), true);
    return false;
  }
  if (!state || state.agreed !== false) {
    if (state) agreed.add(key);
    return true;
  }
  if (!(await termsCard())) return false;
  agreed.add(key);
  return true;
}
