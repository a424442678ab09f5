// /my-account: the account card with the person's picture, the credit (when the server sells it), the month's
// model usage, "Download my data" (one ZIP saved where the person chooses) and deleting the account (the
// button waits until the account's address is typed).
import { callQuietly, setStatus, status } from "../core/api.js";
import { hideCard, showCard } from "../core/card.js";
import { initials, refreshAvatar } from "../core/avatar.js";
import { addCredit, creditRowsHtml, onBilling, refreshBilling } from "./billing.js";
import { errText, L } from "../core/i18n.js";
import { esc } from "../core/util.js";
import { flash } from "../stage/layout.js";

const PICTURE_SIZE = 256;

/** A picture file as a 256 by 256 JPEG "data:" URL, cut to a square from its middle. */
export async function pictureDataUrl(file) {
  const bitmap = await createImageBitmap(file);
  const side = Math.min(bitmap.width, bitmap.height);
  const canvas = document.createElement("canvas");
  canvas.width = PICTURE_SIZE;
  canvas.height = PICTURE_SIZE;
  canvas
    .getContext("2d")
    .drawImage(bitmap, (bitmap.width - side) / 2, (bitmap.height - side) / 2, side, side, 0, 0, PICTURE_SIZE, PICTURE_SIZE);
  bitmap.close();
  return canvas.toDataURL("image/jpeg", 0.85);
}

/** Whether the typed address is the account's, ignoring case and surrounding white space. */
export function sameAddress(typed, email) {
  const a = String(typed || "").trim().toLowerCase();
  return a !== "" && a === String(email || "").trim().toLowerCase();
}

function usageHtml(usage) {
  if (!usage || typeof usage !== "object") return `<p class="hint">${esc(L("account.no_usage"))}</p>`;
  const models = Array.isArray(usage.models) ? usage.models : [];
  const months = Array.isArray(usage.months) ? usage.months : [];
  return (
    `<p class="usage-total">${esc(L("account.usage_total", { cost: usage.cost ?? "", calls: usage.calls ?? 0 }))}</p>` +
    (models.length
      ? `<table class="usage-models"><thead><tr><th>${esc(L("account.model"))}</th><th>${esc(L("account.calls"))}</th>` +
        `<th>${esc(L("account.tokens"))}</th><th>${esc(L("account.cost"))}</th></tr></thead><tbody>` +
        models
          .map(
            (m) =>
              `<tr><td>${esc(m.model ?? "")}</td><td>${esc(m.calls ?? 0)}</td>` +
              `<td>${esc(`${m.input ?? 0} / ${m.output ?? 0}`)}</td><td>${esc(m.cost ?? "")}</td></tr>`,
          )
          .join("") +
        `</tbody></table>`
      : "") +
    (months.length
      ? `<ul class="usage-months">` +
        months.map((m) => `<li><span>${esc(m.month ?? "")}</span> <span>${esc(m.cost ?? "")}</span></li>`).join("") +
        `</ul>`
      : "")
  );
}

// The credit part of the card: the rows and "Add credit", or nothing when the server sells no credit here.
function creditHtml(billing) {
  if (!billing) return "";
  return (
    `<h3>${esc(L("account.credit"))}</h3>${creditRowsHtml(billing)}` +
    `<button type="button" class="add-credit">${esc(L("billing.add"))}</button>`
  );
}

/** /my-account: the account card. Resolves when it closes; fails when nobody is signed in. */
export async function cmdMyAccount() {
  const me = status && status.me;
  if (!me) throw new Error(L("account.signed_out"));
  const [picture, usage, first] = await Promise.all([
    callQuietly("get_avatar").catch(() => null),
    callQuietly("account_usage").catch(() => null),
    refreshBilling(),
  ]);
  return new Promise((resolve) => {
    let current = typeof picture === "string" ? picture : null;
    let billing = first;
    let confirming = false;
    let downloading = false;
    let el = null;
    const showError = (message) => {
      const error = el.querySelector(".card-error");
      error.textContent = message;
      error.hidden = !message;
    };
    // The credit rows follow the kept billing record while the card is open (a payment made meanwhile in the
    // browser shows once the window is back in front).
    const wireCredit = () =>
      el.querySelector(".add-credit")?.addEventListener("click", async () => {
        try {
          await addCredit();
        } catch (e) {
          showError(errText(e));
        }
      });
    const stopWatching = onBilling((record) => {
      billing = record;
      const box = el && el.isConnected ? el.querySelector(".account-credit") : null;
      if (!box) return;
      box.innerHTML = creditHtml(billing);
      wireCredit();
    });
    const finish = () => {
      stopWatching();
      resolve();
    };
    const close = () => {
      hideCard();
      finish();
    };
    const draw = (message = "") => {
      el = showCard(
        `<div class="account"><div class="account-head">` +
          `<span class="account-picture">${current ? `<img alt="" src="${esc(current)}">` : `<span class="initials">${esc(initials(me.name, me.email))}</span>`}</span>` +
          `<div><h2>${esc(me.name || me.email)}</h2><p class="account-email">${esc(me.email)}</p></div></div>` +
          `<div class="picture-actions"><label class="button-like choose">${esc(L("account.choose_picture"))}` +
          `<input type="file" accept="image/png,image/jpeg,image/webp" hidden></label>` +
          (current ? `<button type="button" class="link remove-picture">${esc(L("account.remove_picture"))}</button>` : "") +
          `</div>` +
          `<div class="account-credit">${creditHtml(billing)}</div>` +
          `<h3>${esc(L("account.usage"))}</h3>${usageHtml(usage)}` +
          `<h3>${esc(L("account.your_data"))}</h3><p class="hint">${esc(L("account.data_text"))}</p>` +
          `<button type="button" class="download-data"${downloading ? " disabled" : ""}>` +
          `${esc(L(downloading ? "account.downloading" : "account.download_data"))}</button>` +
          `<p class="card-error" role="alert"${message ? "" : " hidden"}>${esc(message)}</p>` +
          (confirming
            ? `<div class="delete-confirm"><p>${esc(L("account.delete_text"))}</p>` +
              `<label class="field"><span>${esc(L("account.type_email"))}</span>` +
              `<input id="delete-email" type="email" autocomplete="off" spellcheck="false"></label></div>`
            : "") +
          `<div class="card-actions">` +
          (confirming
            ? `<button type="button" class="danger delete" disabled>${esc(L("account.delete_now"))}</button>`
            : `<button type="button" class="danger ask-delete">${esc(L("account.delete"))}</button>`) +
          `<span class="spacer"></span><button type="button" class="primary close">${esc(L("common.close"))}</button>` +
          `</div></div>`,
        { onEscape: close, className: "account-card" },
      );
      el.querySelector(".close").addEventListener("click", close);
      const setPicture = async (value) => {
        try {
          await callQuietly("set_avatar", { picture: value });
          current = value;
          refreshAvatar();
          draw();
        } catch (e) {
          draw(errText(e));
        }
      };
      el.querySelector("input[type=file]").addEventListener("change", async (event) => {
        const file = event.target.files && event.target.files[0];
        if (!file) return;
        let url;
        try {
          url = await pictureDataUrl(file);
        } catch {
          return draw(L("account.picture_unreadable"));
        }
        setPicture(url);
      });
      el.querySelector(".remove-picture")?.addEventListener("click", () => setPicture(null));
      wireCredit();
      el.querySelector(".download-data").addEventListener("click", async () => {
        if (downloading) return;
        downloading = true;
        draw();
        let message = "";
        try {
          const saved = await callQuietly("export_my_data");
          if (saved) flash(L("account.data_saved", { path: saved }));
        } catch (e) {
          message = errText(e);
        }
        downloading = false;
        // The card may have closed meanwhile.
        if (el.isConnected && el.querySelector(".download-data")) draw(message);
      });
      el.querySelector(".ask-delete")?.addEventListener("click", () => {
        confirming = true;
        draw();
        el.querySelector("#delete-email").focus();
      });
      const typed = el.querySelector("#delete-email");
      const remove = el.querySelector(".delete");
      typed?.addEventListener("input", () => (remove.disabled = !sameAddress(typed.value, me.email)));
      remove?.addEventListener("click", async () => {
        if (!sameAddress(typed.value, me.email)) return;
        remove.disabled = true;
        try {
          setStatus(await callQuietly("delete_account", { email: typed.value.trim() }));
          hideCard();
          flash(L("account.deleted"));
          finish();
        } catch (e) {
          draw(errText(e));
        }
      });
    };
    draw();
  });
}
