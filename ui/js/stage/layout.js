// The stage's caption. This build shows captions and flashes on the caption element only; the stage's
// replies, remarks and animations are not in it yet.
import { caption } from "../core/dom.js";

function show(html, isError) {
  if (!caption) return;
  const text = caption.querySelector(".text");
  text.innerHTML = html;
  caption.classList.toggle("error", !!isError);
  caption.hidden = !html;
}

/** Sets the front task's caption; `html` is markup made by the page (escape any outside text with `esc`). */
export function setCaption(html, isError = false) {
  show(html, isError);
}

/** Shows a short message (plain text) on the front task's caption; `isError` marks it as a failure. */
export function flash(text, isError = false) {
  if (!caption) return;
  caption.querySelector(".text").textContent = text;
  caption.classList.toggle("error", !!isError);
  caption.hidden = !text;
}
