// Signing in: the library server's sign-in card (asked for when a command finds the session ended), the card
// for the maker's web service while the library stays on this computer, the browser sign-in with its waiting
// card, the password reset, and signing out. One card at a time; a refusal stays on the card for another try.
import { callQuietly, role, setSignIn, setStatus, status } from "../core/api.js";
import { hideCard, showCard } from "../core/card.js";
import { passwordField, wireEyes } from "../core/dom.js";
import { errText, L, rawErr } from "../core/i18n.js";
import { esc } from "../core/util.js";
import { flash } from "../stage/layout.js";

const DRAFT_KEY = "brelin:signin-draft";
const DRAFT_MAX_AGE_MS = 5 * 60 * 1000;
const POLL_MS = 1500;
const PROVIDERS = ["google", "github", "apple"];
let running = null;

/** Whether a sign-in draft waits from a restart onto another server. */
export function hasDraft() {
  try {
    return !!localStorage.getItem(DRAFT_KEY);
  } catch {
    return false;
  }
}

/** Keeps what was typed on a sign-in card (never the password) for the card after a restart. */
export function saveDraft({ name = "", email = "", invite = "" } = {}) {
  try {
    localStorage.setItem(DRAFT_KEY, JSON.stringify({ name, email, invite, at: Date.now() }));
  } catch {
    // Without storage the next card starts empty.
  }
}

// The draft, read once: it is removed whatever it holds, and one older than five minutes is ignored.
function takeDraft() {
  let text = null;
  try {
    text = localStorage.getItem(DRAFT_KEY);
    localStorage.removeItem(DRAFT_KEY);
  } catch {
    return null;
  }
  try {
    const draft = JSON.parse(text);
    if (!draft || typeof draft !== "object" || !(Date.now() - Number(draft.at) <= DRAFT_MAX_AGE_MS)) return null;
    return { name: String(draft.name || ""), email: String(draft.email || ""), invite: String(draft.invite || "") };
  } catch {
    return null;
  }
}

function language() {
  return window.i18n && window.i18n.lang ? window.i18n.lang() : undefined;
}

function applyLanguage() {
  const saved = status && status.language;
  window.i18n.set(saved || window.i18n.detect());
}

// Which providers the server offers; all three when it cannot say. `error` is set when there is no server.
async function offeredProviders() {
  try {
    const list = await callQuietly("signin_providers");
    return { list: Array.isArray(list) ? list : [] };
  } catch (e) {
    return { list: PROVIDERS, error: errText(e) };
  }
}

const field = (id, label, type, autocomplete, value = "") =>
  `<label class="field ${id}"><span>${esc(label)}</span>` +
  (type === "password"
    ? passwordField(`<input id="${id}" type="password" autocomplete="${autocomplete}" spellcheck="false">`)
    : `<input id="${id}" type="${type}" autocomplete="${autocomplete}" spellcheck="false" value="${esc(value)}">`) +
  `</label>`;

// The waiting card of a browser sign-in: the code to compare, polled every 1500 ms, one poll at a time.
// Resolves the status of the finished sign-in, or { error } / { cancelled: true } to go back to the form.
function waitForBrowser(code, className) {
  return new Promise((resolve) => {
    let closed = false;
    let timer = 0;
    const end = (result) => {
      if (closed) return;
      closed = true;
      clearTimeout(timer);
      resolve(result);
    };
    const cancel = () => {
      callQuietly("auth_cancel").catch(() => {});
      end({ cancelled: true });
    };
    const el = showCard(
      `<div class="signin-wait"><h2>${esc(L("signin.wait_title"))}</h2><p>${esc(L("signin.wait_text"))}</p>` +
        `<p class="signin-code">${esc(code)}</p>` +
        `<div class="card-actions"><span class="spacer"></span>` +
        `<button type="button" class="cancel">${esc(L("common.cancel"))}</button></div></div>`,
      { onEscape: cancel, className },
    );
    el.querySelector(".cancel").addEventListener("click", cancel);
    const poll = async () => {
      if (closed) return;
      try {
        const answer = await callQuietly("auth_poll");
        if (closed) return;
        if (answer) return end(answer);
      } catch (e) {
        if (closed) return;
        // A failed call leaves the sign-in pending (a busy server, a rate limit): poll again. Anything else
        // (the server's refusal, no sign-in left) ends it.
        if (!/^could not reach the API server at |^the API server at /.test(rawErr(e))) return end({ error: errText(e) });
      }
      timer = setTimeout(poll, POLL_MS);
    };
    timer = setTimeout(poll, POLL_MS);
  });
}

/**
 * The e-mail and password card. `web`: the maker's web service (the library stays here), else the library
 * server. `closable`: the person may close it (resolves null). Resolves { status } or { email } once signed in.
 */
function accountCard({ web, register = false, closable, draft = null }) {
  return new Promise((resolve) => {
    const typed = { name: draft?.name || "", email: draft?.email || "", invite: draft?.invite || "" };
    let providers = { list: PROVIDERS };
    const className = "signin";
    const close = () => {
      hideCard();
      resolve(null);
    };
    const keep = (el) => {
      for (const key of ["name", "email", "invite"]) {
        const input = el.querySelector(`#signin-${key}`);
        if (input) typed[key] = input.value;
      }
    };
    const draw = (message = "", note = "") => {
      const title = L(register ? "signin.create_title" : web ? "signin.web_title" : "signin.title");
      const noServer = web && providers.error;
      const el = showCard(
        `<form class="signin" novalidate><h2>${esc(title)}</h2>` +
          (!web && status && status.storage_location
            ? `<p class="hint server">${esc(L("signin.server", { server: status.storage_location }))}</p>`
            : "") +
          (register ? field("signin-name", L("signin.name"), "text", "name", typed.name) : "") +
          field("signin-email", L("signin.email"), "email", "username", typed.email) +
          field("signin-password", L("signin.password"), "password", register ? "new-password" : "current-password") +
          (register ? field("signin-invite", L("signin.invite"), "text", "off", typed.invite) : "") +
          `<p class="card-error" role="alert"${message || noServer ? "" : " hidden"}>` +
          `${esc(message || providers.error || "")}</p>` +
          `<p class="card-note" role="status"${note ? "" : " hidden"}>${esc(note)}</p>` +
          `<div class="providers">` +
          PROVIDERS.map(
            (p) =>
              `<button type="button" class="provider" data-provider="${p}"` +
              `${providers.list.includes(p) && !noServer ? "" : " disabled"}>${esc(L("signin.with_" + p))}</button>`,
          ).join("") +
          `</div><div class="card-actions">` +
          `<button type="button" class="link switch">${esc(L(register ? "signin.have_account" : "signin.create"))}</button>` +
          (register ? "" : `<button type="button" class="link forgot">${esc(L("signin.forgot"))}</button>`) +
          `<span class="spacer"></span>` +
          (closable ? `<button type="button" class="close">${esc(L("common.close"))}</button>` : "") +
          `<button type="submit" class="primary"${noServer ? " disabled" : ""}>` +
          `${esc(L(register ? "signin.create_button" : "signin.sign_in"))}</button></div></form>`,
        { onEscape: closable ? close : null, className },
      );
      wireEyes(el);
      const form = el.querySelector("form");
      const value = (id) => el.querySelector(`#${id}`)?.value ?? "";
      const busy = (on) => form.querySelectorAll("button, input").forEach((b) => (b.disabled = on));
      (el.querySelector(typed.email ? "#signin-password" : register ? "#signin-name" : "#signin-email") || form).focus();
      el.querySelector(".close")?.addEventListener("click", close);
      el.querySelector(".switch").addEventListener("click", () => {
        keep(el);
        register = !register;
        draw();
      });
      el.querySelector(".forgot")?.addEventListener("click", async () => {
        keep(el);
        if (!typed.email.trim()) return draw(L("signin.email_first"));
        busy(true);
        try {
          await callQuietly("forgot_password", { email: typed.email.trim(), language: language() });
          draw("", L("signin.reset_sent", { email: typed.email.trim() }));
        } catch (e) {
          draw(errText(e));
        }
      });
      for (const button of el.querySelectorAll(".provider"))
        button.addEventListener("click", async () => {
          keep(el);
          busy(true);
          try {
            const begun = await callQuietly("auth_begin", {
              provider: button.dataset.provider,
              ...(register && typed.invite.trim() ? { invite: typed.invite } : {}),
            });
            const outcome = await waitForBrowser(begun.code, className);
            if (outcome.cancelled) return draw();
            if (outcome.error) return draw(outcome.error);
            hideCard();
            resolve(web ? { email: (outcome.me && outcome.me.email) || "", status: outcome } : { status: outcome });
          } catch (e) {
            draw(errText(e));
          }
        });
      form.addEventListener("submit", async (event) => {
        event.preventDefault();
        keep(el);
        const password = value("signin-password");
        el.querySelector("#signin-password").value = "";
        busy(true);
        const args = {
          email: typed.email.trim(),
          password,
          name: register ? typed.name.trim() : "",
          register,
          language: language(),
          ...(register && typed.invite.trim() ? { invite: typed.invite.trim() } : {}),
        };
        try {
          const answer = await callQuietly(web ? "web_auth_password" : "auth_password", args);
          hideCard();
          resolve(web ? { email: typeof answer === "string" ? answer : "" } : { status: answer });
        } catch (e) {
          // A refused sign-in says little on purpose; a refused registration says why.
          draw(register ? errText(e) : L("signin.refused"));
        }
      });
    };
    offeredProviders().then((offered) => {
      providers = offered;
      draw();
    });
  });
}

// `known`: a status read a moment ago (the boot's own), which a second read would only repeat.
async function signIn(known) {
  if (!known) {
    try {
      setStatus(await callQuietly("get_status"));
    } catch {
      // The last status stays.
    }
  }
  const draft = takeDraft();
  const auth = status && status.auth;
  if (!auth || !auth.required || auth.signed_in) return false;
  const done = await accountCard({ web: false, register: false, closable: false, draft });
  setStatus(done.status);
  applyLanguage();
  return true;
}

/**
 * Signs in when the library's server needs it; one sign-in at a time. Resolves whether someone signed in.
 * `known`: the status just read and stored, to decide on without reading it again.
 */
export function signInIfNeeded(known) {
  if (!running) running = signIn(known).finally(() => (running = null));
  return running;
}
setSignIn(signInIfNeeded);

/**
 * The card for the maker's web service while the library stays here: create an account (`register`, the
 * default) or sign in. Resolves { email } once signed in, or null when the card is closed.
 */
export async function webSignIn(register = true) {
  const done = await accountCard({ web: true, register, closable: true });
  if (!done) return null;
  flash(done.email ? L("onboard.web_signed_in", { user: done.email }) : L("signin.signed_in"));
  try {
    setStatus(await callQuietly("get_status"));
  } catch {
    // The last status stays.
  }
  return { email: done.email };
}

/** /brelin-login: signs in to the library server, or to the web service when the library is here. */
export async function cmdSignIn() {
  const auth = status && status.auth;
  if (!auth || !auth.required) return webSignIn(false);
  if (auth.signed_in && status.me) return flash(L("signin.already", { user: status.me.email }));
  await signInIfNeeded();
}

/** /brelin-logout: signs out of the library server; unsent attachments go with the session. */
export async function cmdSignOut() {
  setStatus(await callQuietly("sign_out"));
  const { clearAttachments } = await import("../composer/attachments.js");
  clearAttachments();
  flash(L("signin.signed_out"));
}

/**
 * A guest cannot make apps, so they start from what they can open: their apps when they have one, else the
 * gallery. Everyone else starts at the message box.
 */
export async function showStartCard() {
  if (role() !== "guest") return;
  try {
    const briefs = await callQuietly("list_app_briefs", { limit: 1 });
    if (Array.isArray(briefs) && briefs.length) {
      const { cmdListApps } = await import("./my-apps.js");
      await cmdListApps();
    } else {
      const { cmdDiscover } = await import("./discover.js");
      await cmdDiscover();
    }
  } catch (e) {
    flash(errText(e), true);
  }
}
