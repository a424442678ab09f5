// Handles of the page's fixed elements (index.html), taken once; the page never replaces these elements.
import { L } from "./i18n.js";

/** The element with the given id, or null. */
export const $ = (id) => document.getElementById(id);

export const app = $("app");
export const title = $("title");
export const stage = $("stage");
export const tasksEl = $("tasks");
export const rail = $("rail");
export const railList = $("rail-list");
export const dock = $("dock");
export const caption = $("caption");
export const form = $("composer");
export const input = $("input");
export const send = $("send");
export const slash = $("slash");
export const suggestEl = $("suggest");
export const pauseBtn = $("pause");
export const askChatBtn = $("askchat");
export const appPromptsBtn = $("appprompts");
export const closeAppBtn = $("closeapp");
export const presentBtn = $("present");
export const shareBtn = $("share");
export const shareMenu = $("sharemenu");
export const rateBar = $("rate");
export const unpresentBtn = $("unpresent");
export const overlay = $("overlay");
export const browserEl = $("browser");
export const thinker = $("thinker");
export const remark = $("remark");
export const peekBtn = $("peek");
export const browserView = $("browser-view");
export const browserUrl = $("browser-url");
export const card = $("card");

const ICON_ATTRS =
  'width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" ' +
  'stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"';
const EYE =
  `<svg ${ICON_ATTRS} data-sf="eye"><path d="M2.06 12.35a1 1 0 0 1 0-.7 10.75 10.75 0 0 1 19.88 0 1 1 0 0 1 0 .7 ` +
  `10.75 10.75 0 0 1-19.88 0"/><circle cx="12" cy="12" r="3"/></svg>`;
const EYE_OFF =
  `<svg ${ICON_ATTRS} data-sf="eye.slash"><path d="M10.73 5.08A10.43 10.43 0 0 1 12 5c4.4 0 8.16 2.65 9.94 6.65a1 1 0 0 1 0 .7 ` +
  `10.8 10.8 0 0 1-1.44 2.49"/><path d="M14.08 14.16a3 3 0 0 1-4.24-4.24"/><path d="M17.48 17.5A10.75 10.75 0 0 1 ` +
  `2.06 12.35a1 1 0 0 1 0-.7 10.8 10.8 0 0 1 4.45-5.14"/><path d="m2 2 20 20"/></svg>`;

const attr = (text) => text.replace(/&/g, "&amp;").replace(/"/g, "&quot;");

/** The markup of a password input wrapped with a show/hide eye; `wireEyes` makes the eye work. */
export function passwordField(inputHtml) {
  return (
    `<span class="pw-wrap">${inputHtml}<button type="button" class="eye icon-btn" aria-pressed="false" ` +
    `aria-label="${attr(L("common.show_password"))}">${EYE}</button></span>`
  );
}

const wired = new WeakSet();

/** Makes every eye under `root` switch its password field between hidden and shown; wires each once. */
export function wireEyes(root) {
  for (const button of root.querySelectorAll(".pw-wrap .eye")) {
    const field = button.closest(".pw-wrap").querySelector("input");
    if (!field || wired.has(button)) continue;
    wired.add(button);
    button.addEventListener("click", () => {
      const showing = field.type === "password";
      field.type = showing ? "text" : "password";
      button.innerHTML = showing ? EYE_OFF : EYE;
      button.setAttribute("aria-pressed", String(showing));
      button.setAttribute("aria-label", L(showing ? "common.hide_password" : "common.show_password"));
      field.focus();
      const end = field.value.length;
      field.setSelectionRange(end, end);
    });
  }
}
