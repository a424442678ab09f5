// The avatar corner: a round button with the signed-in person's picture, or the first letters of their name,
// that opens the account card. Hidden while nobody is signed in; the picture is asked for again whenever the
// person or the server changes.
import { callQuietly, onStatus, status } from "./api.js";
import { L } from "./i18n.js";

let button = null;
let shownFor = "";
let picture = null;
let asked = 0;

/** Up to two first letters of the name's words, else of the e-mail address; "?" when neither has any. */
export function initials(name, email) {
  const words = String(name || "").trim().split(/\s+/).filter(Boolean);
  const letters = words.length ? words.slice(0, 2).map((w) => [...w][0]) : [...String(email || "").trim()].slice(0, 1);
  return letters.join("").toUpperCase() || "?";
}

// Who the corner shows: the server and the person's address; empty when nobody is signed in.
function whoKey() {
  const me = status && status.me;
  return me ? `${status.storage_location || ""}\n${me.email || ""}` : "";
}

function render() {
  const me = status && status.me;
  button.hidden = !me;
  if (!me) {
    button.replaceChildren();
    return;
  }
  button.setAttribute("aria-label", L("avatar.label", { name: me.name || me.email || "" }));
  button.title = me.email || "";
  if (picture) {
    const img = document.createElement("img");
    img.src = picture;
    img.alt = "";
    button.replaceChildren(img);
  } else {
    const span = document.createElement("span");
    span.className = "initials";
    span.textContent = initials(me.name, me.email);
    button.replaceChildren(span);
  }
}

/** Asks for the picture again (after the account card changed it). */
export async function refreshAvatar() {
  const ask = ++asked;
  const key = whoKey();
  let answer = null;
  if (key) {
    try {
      answer = await callQuietly("get_avatar");
    } catch {
      answer = null;
    }
  }
  // A later question, or another person, wins.
  if (ask !== asked || key !== whoKey()) return;
  picture = typeof answer === "string" && answer.startsWith("data:image/") ? answer : null;
  if (button) render();
}

function redraw() {
  if (!button) return;
  const key = whoKey();
  if (key !== shownFor) {
    shownFor = key;
    picture = null;
    if (key) refreshAvatar();
  }
  render();
}

/** Adds the corner button; `open` runs on a click. Redrawn on every status change and change of language. */
export function initAvatar(open) {
  if (button) return;
  button = document.createElement("button");
  button.type = "button";
  button.id = "avatar";
  button.className = "avatar";
  button.hidden = true;
  button.addEventListener("click", () => open());
  document.body.append(button);
  onStatus(redraw);
  if (window.i18n && window.i18n.onChange) window.i18n.onChange(() => button && render());
  redraw();
}
