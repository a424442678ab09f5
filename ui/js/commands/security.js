// The vault on the page: the unlock card that the boot shows while saved passwords are locked behind the
// start-up password, and the security card (/security) that sets, changes or removes that password.
import { call, callQuietly, quitApp } from "../core/api.js";
import { showCard, hideCard } from "../core/card.js";
import { passwordField, wireEyes } from "../core/dom.js";
import { errText, L, rawErr } from "../core/i18n.js";
import { esc } from "../core/util.js";
import { provide } from "./registry.js";

const field = (id, label, autocomplete) =>
  `<label class="field"><span>${esc(label)}</span>` +
  passwordField(`<input id="${id}" type="password" autocomplete="${autocomplete}" spellcheck="false">`) +
  `</label>`;

/** The vault's state (`vault_status`), or null from a back end without the vault. */
export async function vaultStatus() {
  try {
    return await callQuietly("vault_status");
  } catch (e) {
    // A back end without the vault has nothing locked.
    if (/^Command vault_status is not available yet$/.test(rawErr(e))) return null;
    throw e;
  }
}

// While the unlock card is up, focus stays in it: the message box's autofocus, or the window shown only after
// the card was drawn, would otherwise leave the password field without focus at boot.
function keepFocusInCard(field) {
  const back = () => {
    const wanted = field();
    if (wanted && !wanted.closest("#card").contains(document.activeElement)) wanted.focus();
  };
  const onFocusIn = (event) => {
    const wanted = field();
    if (wanted && !wanted.closest("#card").contains(event.target)) back();
  };
  document.addEventListener("focusin", onFocusIn, true);
  window.addEventListener("focus", back);
  return () => {
    document.removeEventListener("focusin", onFocusIn, true);
    window.removeEventListener("focus", back);
  };
}

// Resolves "unlocked" or "reset"; the card stays until one of them happened.
function unlockCard() {
  let release = () => {};
  return new Promise((resolve) => {
    const ask = (message = "") => {
      const el = showCard(
        `<form class="vault-unlock" novalidate>` +
          `<h2>${esc(L("vault.unlock_title"))}</h2><p>${esc(L("vault.unlock_text"))}</p>` +
          field("vault-password", L("vault.password"), "current-password") +
          `<p class="card-error" role="alert"${message ? "" : " hidden"}>${esc(message)}</p>` +
          `<div class="card-actions"><button type="button" class="link forgot">${esc(L("vault.forgot"))}</button>` +
          `<span class="spacer"></span><button type="button" class="quit">${esc(L("vault.quit"))}</button>` +
          `<button type="submit" class="primary">${esc(L("vault.unlock"))}</button></div></form>`,
        { className: "vault" },
      );
      wireEyes(el);
      const form = el.querySelector("form");
      const input = el.querySelector("#vault-password");
      input.focus();
      requestAnimationFrame(() => input.isConnected && input.focus());
      form.addEventListener("submit", async (event) => {
        event.preventDefault();
        const buttons = form.querySelectorAll("button");
        buttons.forEach((b) => (b.disabled = true));
        const password = input.value;
        input.value = "";
        try {
          await callQuietly("vault_unlock", { password });
          hideCard();
          resolve("unlocked");
        } catch (e) {
          ask(errText(e));
        }
      });
      el.querySelector(".quit").addEventListener("click", () => quitApp().catch((e) => ask(errText(e))));
      el.querySelector(".forgot").addEventListener("click", () => confirmReset());
    };
    const confirmReset = () => {
      const el = showCard(
        `<div class="vault-reset"><h2>${esc(L("vault.reset_title"))}</h2><p>${esc(L("vault.reset_text"))}</p>` +
          `<p class="card-error" role="alert" hidden></p>` +
          `<div class="card-actions"><span class="spacer"></span>` +
          `<button type="button" class="cancel">${esc(L("common.cancel"))}</button>` +
          `<button type="button" class="danger reset">${esc(L("vault.reset"))}</button></div></div>`,
        { className: "vault" },
      );
      el.querySelector(".cancel").addEventListener("click", () => ask());
      el.querySelector(".reset").addEventListener("click", async () => {
        try {
          await callQuietly("vault_reset");
          hideCard();
          resolve("reset");
        } catch (e) {
          const error = el.querySelector(".card-error");
          error.textContent = errText(e);
          error.hidden = false;
        }
      });
      el.querySelector(".cancel").focus();
    };
    release = keepFocusInCard(() => document.querySelector("#card #vault-password, #card .vault-reset .cancel"));
    ask();
  }).finally(() => release());
}

/**
 * Returns once the vault is open: while it is locked, the unlock card asks for the start-up password. Resolves
 * why the system keychain cannot keep saved passwords (none answered, or it is switched off), or "".
 * `asked`: the answer of `vaultStatus()` when the caller has already asked.
 */
export async function unlockIfNeeded(asked = vaultStatus()) {
  const vault = await asked;
  if (vault && vault.locked) await unlockCard();
  return (vault && !vault.locked && vault.error) || "";
}

/** /security: how saved passwords are protected, and the start-up password set, changed or removed. */
export async function cmdSecurity() {
  let vault = await call("vault_status");
  return new Promise((resolve) => {
    const close = () => {
      hideCard();
      resolve();
    };
    const draw = (message = "", isError = false) => {
      const password = vault.mode === "password";
      // Worded by what protects the passwords now: never the keychain while it is off or failing.
      const mode = password ? "security.password_mode"
        : vault.mode === "environment" ? "security.environment"
        : vault.error ? "security.no_key" : "security.keychain";
      const hint = vault.mode === "environment" ? "security.environment_hint"
        : vault.error ? "security.no_key_hint" : "security.hint";
      const el = showCard(
        `<form class="security" novalidate><h2>${esc(L("security.title"))}</h2>` +
          `<p class="mode">${esc(L(mode))}</p>` +
          (vault.error ? `<p class="card-error vault-error">${esc(errText(vault.error))}</p>` : "") +
          (password ? "" : `<p class="hint">${esc(L(hint))}</p>`) +
          (password ? field("security-current", L("security.current"), "current-password") : "") +
          field("security-new", L("security.new"), "new-password") +
          field("security-again", L("security.again"), "new-password") +
          `<p class="card-note${isError ? " card-error" : ""}" role="status"${message ? "" : " hidden"}>${esc(message)}</p>` +
          `<div class="card-actions">` +
          (password ? `<button type="button" class="danger remove">${esc(L("security.remove"))}</button>` : "") +
          `<span class="spacer"></span><button type="button" class="close">${esc(L("common.close"))}</button>` +
          `<button type="submit" class="primary set">${esc(L(password ? "security.change" : "security.set"))}</button>` +
          `</div></form>`,
        { onEscape: close, className: "security-card" },
      );
      wireEyes(el);
      const form = el.querySelector("form");
      const value = (id) => el.querySelector(`#${id}`)?.value ?? "";
      const busy = (on) => form.querySelectorAll("button").forEach((b) => (b.disabled = on));
      const run = async (command, args, done) => {
        busy(true);
        try {
          vault = await call(command, args);
          draw(L(done));
        } catch (e) {
          busy(false);
          const note = el.querySelector(".card-note");
          note.textContent = errText(e);
          note.classList.add("card-error");
          note.hidden = false;
        }
      };
      form.addEventListener("submit", (event) => {
        event.preventDefault();
        if (value("security-new") !== value("security-again")) {
          const note = el.querySelector(".card-note");
          note.textContent = L("security.mismatch");
          note.classList.add("card-error");
          note.hidden = false;
          return;
        }
        const current = password ? value("security-current") : "";
        run("vault_set_password", { current, password: value("security-new") },
          password ? "security.changed" : "security.set_done");
      });
      el.querySelector(".remove")?.addEventListener("click", () =>
        run("vault_remove_password", { current: value("security-current") }, "security.removed"));
      el.querySelector(".close").addEventListener("click", close);
      (el.querySelector("#security-current") || el.querySelector("#security-new")).focus();
    };
    draw();
  });
}

provide("/security", cmdSecurity);
