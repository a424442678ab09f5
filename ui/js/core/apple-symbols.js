// On macOS, icons marked with `data-sf` show Apple's SF Symbol of that name; everywhere else this does nothing
// and every icon keeps its own drawing. Uses the framework's plain invoke: the symbols need no session.
const internals = window.__BRELIN_INTERNALS__;
const active = !!internals && /Mac/.test(navigator.userAgent);
const cache = new Map();

function picture(name) {
  if (!cache.has(name)) cache.set(name, window.__BRELIN__.core.invoke("sf_symbol", { name }).catch(() => null));
  return cache.get(name);
}

function applySymbol(el) {
  const name = el.getAttribute("data-sf");
  if (!name || el.dataset.sfShown === name) return;
  el.dataset.sfShown = name;
  picture(name).then((url) => {
    // A symbol that changed meanwhile is applied by its own request.
    if (!url || el.getAttribute("data-sf") !== name) return;
    el.style.setProperty("--sf", `url("${url}")`);
    el.classList.add("sf");
  });
}

function applyWithin(node) {
  if (node.nodeType !== Node.ELEMENT_NODE) return;
  if (node.hasAttribute("data-sf")) applySymbol(node);
  for (const el of node.querySelectorAll("[data-sf]")) applySymbol(el);
}

if (active) {
  applyWithin(document.documentElement);
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === "attributes") applySymbol(r.target);
      else for (const n of r.addedNodes) applyWithin(n);
    }
  }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-sf"] });
}
