// What lies under a pointer that does not move. The engine looks at what is under the pointer only when the
// pointer moves, so a layer that comes up under a still pointer (a card, a menu, the intro, a task taking the
// stage) leaves the element that was there hovered, with its tooltip, which the desktop draws above every layer
// of the page until the pointer moves again. Whenever something is shown or hidden, the element under the
// pointer is looked up; when it is no longer the hovered one, the hovered element leaves the layout for one
// style pass, which makes the engine look under the pointer again (as it does when a hovered element is
// hidden): the tooltip and the hover go to what is there now. Nothing is painted in between.

let x = -1;
let y = -1;
/** The element the engine last found under the pointer, as its pointer events told; null outside the page. */
let hovered = null;
let pending = 0;

function follow(e) {
  if (e.type === "pointerout") {
    if (e.relatedTarget) return;
    hovered = null;
    x = y = -1;
    return;
  }
  if (e.type === "pointerover") hovered = e.target instanceof Element ? e.target : null;
  x = e.clientX;
  y = e.clientY;
}
for (const type of ["pointerover", "pointermove", "pointerout"])
  document.addEventListener(type, follow, { capture: true, passive: true });

function recheck() {
  pending = 0;
  const was = hovered;
  if (!was || !was.isConnected || x < 0) return;
  if (document.elementFromPoint(x, y) === was) return;
  // The focus stays where it is: a focused element taken out of the layout would lose it.
  if (was.contains(document.activeElement)) return;
  const style = was.style;
  const value = style.getPropertyValue("display");
  const priority = style.getPropertyPriority("display");
  style.setProperty("display", "none", "important");
  was.getBoundingClientRect();
  if (value) style.setProperty("display", value, priority);
  else style.removeProperty("display");
}

// After the changes of this turn, by a timer: a window that is covered draws no frames, but its tooltip shows.
function schedule() {
  if (!pending && hovered) pending = setTimeout(recheck);
}

// Layers come and go by their "hidden" attribute or as children of the body.
new MutationObserver(schedule).observe(document.body, { attributes: true, attributeFilter: ["hidden"], subtree: true });
new MutationObserver(schedule).observe(document.body, { childList: true });
