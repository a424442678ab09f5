// Credit on the maker's server: the credit rows of the account card, "Add credit" (the server's billing page
// in the browser, where the payment takes place) and the out-of-credit card offered after a refusal for want
// of credit, at most once a minute. The page keeps the last billing record and asks again every 5 minutes,
// when the window comes back to the front (a payment in the browser has then added credit) and when the
// account or the library changes.
import { callQuietly, onStatus, status } from "../core/api.js";
import { hideCard, showCard } from "../core/card.js";
import { errText, L } from "../core/i18n.js";
import { esc } from "../core/util.js";

const OFFER_GAP_MS = 60 * 1000;
const LIVE_PLANS = new Set(["active", "trialing", "past_due", "paused"]);
const REFRESH_MS = 5 * 60 * 1000;

let lastOffer = -Infinity;
let kept = null;
let keptFor = "";
let asked = 0;
let watching = false;
const billingWatchers = [];

/** The billing record, or null when the server sells no credit here (an error counts as not selling). */
export async function billingRecord() {
  const record = await callQuietly("billing_status").catch(() => null);
  return record && typeof record === "object" && record.payments === true ? record : null;
}

// Whose credit the kept record is: the library server and the person signed in to it; empty when the
// library is on this computer or nobody is signed in (the back end then sells nothing and asks nobody).
function accountKey() {
  if (!status || status.storage !== "api" || !(status.auth && status.auth.signed_in)) return "";
  return `${status.storage_location || ""}\n${(status.me && status.me.email) || ""}`;
}

/** The last billing record the page asked for: null when the server sells no credit here. */
export function keptBilling() {
  return kept;
}

/** Adds a watcher called with the billing record (or null) each time it is asked for again. */
export function onBilling(fn) {
  billingWatchers.push(fn);
  return () => {
    const at = billingWatchers.indexOf(fn);
    if (at >= 0) billingWatchers.splice(at, 1);
  };
}

/** Asks for the billing record again and tells the watchers; a newer call wins over an older one still running. */
export async function refreshBilling() {
  const turn = ++asked;
  const key = accountKey();
  keptFor = key;
  const record = key ? await billingRecord() : null;
  if (turn !== asked) return kept;
  kept = record;
  for (const fn of [...billingWatchers]) fn(record);
  return record;
}

/** Keeps the billing record fresh: now, every 5 minutes, on focus and when the account or library changes. */
export function watchBilling() {
  if (watching) return;
  watching = true;
  refreshBilling();
  setInterval(refreshBilling, REFRESH_MS);
  window.addEventListener("focus", () => refreshBilling());
  onStatus(() => {
    if (accountKey() !== keptFor) refreshBilling();
  });
}

function planName(record) {
  const plans = Array.isArray(record.plans) ? record.plans : [];
  const plan = plans.find((p) => p && p.key === record.plan);
  return plan && typeof plan.name === "string" ? plan.name : typeof record.plan === "string" ? record.plan : "";
}

/** The credit rows of a billing record: the plan and its period, the credit left, where it came from. */
export function creditRowsHtml(record) {
  const rows = [];
  const row = (label, value, cls) => rows.push(`<tr class="${cls}"><th>${esc(label)}</th><td>${esc(value)}</td></tr>`);
  const sub = record.subscription && typeof record.subscription === "object" ? record.subscription : null;
  const name = planName(record);
  if (name) {
    let value = name;
    if (sub && LIVE_PLANS.has(sub.status)) {
      const date = typeof sub.period_ends_at === "string" ? sub.period_ends_at.slice(0, 10) : "";
      if (sub.status !== "active") value += ` (${L("billing.status_" + sub.status)})`;
      if (date) value += ` · ${L(sub.scheduled_change === "cancel" ? "billing.ends" : "billing.renews", { date })}`;
    }
    row(L("billing.plan"), value, "credit-plan");
  }
  if (typeof record.balance === "string") row(L("billing.balance"), record.balance, "credit-balance");
  if (typeof record.plan_credit === "string" && record.plan_credit !== "$0.00") {
    row(L("billing.plan_credit"), record.plan_credit, "credit-plan-credit");
    if (typeof record.bought_credit === "string") row(L("billing.bought_credit"), record.bought_credit, "credit-bought");
  }
  return `<table class="credit-rows"><tbody>${rows.join("")}</tbody></table>`;
}

/** Opens the server's billing page in the browser; fails with the command's error text. */
export function addCredit() {
  return callQuietly("open_billing");
}

function usageLine(usage) {
  if (!usage || typeof usage !== "object") return "";
  return `<p class="credit-usage">${esc(L("billing.usage", { cost: usage.cost ?? "", calls: usage.calls ?? 0 }))}</p>`;
}

/** After a refusal for want of credit: the out-of-credit card, when the server sells credit. At most once a minute. */
export async function offerCredit() {
  const now = Date.now();
  if (now - lastOffer < OFFER_GAP_MS) return;
  lastOffer = now;
  const record = await billingRecord();
  if (!record) return;
  const usage = await callQuietly("account_usage").catch(() => null);
  await new Promise((resolve) => {
    const close = () => {
      hideCard();
      resolve();
    };
    const el = showCard(
      `<div class="out-of-credit"><h2>${esc(L("billing.out_title"))}</h2><p>${esc(L("billing.out_text"))}</p>` +
        creditRowsHtml(record) +
        usageLine(usage) +
        `<p class="card-error" role="alert" hidden></p><div class="card-actions">` +
        `<button type="button" class="close">${esc(L("common.close"))}</button><span class="spacer"></span>` +
        `<button type="button" class="primary add-credit">${esc(L("billing.add"))}</button></div></div>`,
      { onEscape: close, className: "out-of-credit-card" },
    );
    el.querySelector(".close").addEventListener("click", close);
    const add = el.querySelector(".add-credit");
    add.addEventListener("click", async () => {
      add.disabled = true;
      try {
        await addCredit();
        close();
      } catch (e) {
        const error = el.querySelector(".card-error");
        error.textContent = errText(e);
        error.hidden = false;
        add.disabled = false;
      }
    });
  });
}
