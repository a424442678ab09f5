// The one modal card over the page (#overlay > #card). One card at a time. While a card is shown, Escape and
// clicks beside it go to the card's own handlers only; a card that must be answered leaves them out, so
// neither closes it.
import { card, overlay } from "./dom.js";

let current = null;

/** Shows a card with the given markup (escape untrusted text first) and gives its element. */
export function showCard(html, { onEscape = null, className = "" } = {}) {
  current = { onEscape };
  card.className = className;
  card.innerHTML = html;
  overlay.hidden = false;
  return card;
}

/** Hides the card that is shown. */
export function hideCard() {
  current = null;
  overlay.hidden = true;
  card.replaceChildren();
  card.className = "";
}

document.addEventListener(
  "keydown",
  (event) => {
    if (!current || event.key !== "Escape") return;
    event.preventDefault();
    event.stopPropagation();
    if (current.onEscape) current.onEscape();
  },
  true,
);
