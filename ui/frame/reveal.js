// Privacy placeholders on screen: the widget scheme puts this script into an app page, right after the
// script that sets `window.__vqReveal` (each known placeholder of the page with its real value). It swaps the
// placeholders in text and in the readable attributes for the real values, now and whenever the app adds or
// changes content. Only what is shown changes: scripts, styles, other attributes and the app's data keep
// the placeholders, so a value the app sends on to a database tool goes as the placeholder.
//
// This text is put inside a script element: it must never hold the characters that close one.
(function (root) {
  "use strict";
  const values = root.__vqReveal || {};
  // Read once: nothing else on the page gets the values.
  root.__vqReveal = undefined;
  const own = Object.prototype.hasOwnProperty;
  const TOKEN = /\[[a-z]{2,8}-[0-9a-f]{8,16}\]/;
  const TOKENS = /\[[a-z]{2,8}-[0-9a-f]{8,16}\]/g;
  const READABLE = ["title", "alt", "placeholder", "aria-label", "value", "label"];
  const SKIPPED = new Set(["SCRIPT", "STYLE", "NOSCRIPT", "TEMPLATE"]);
  const doc = root.document;

  function swap(text) {
    return text.replace(TOKENS, (token) => (own.call(values, token) ? values[token] : token));
  }

  function skipped(element) {
    return !!element && SKIPPED.has(String(element.tagName).toUpperCase());
  }

  function treatText(node) {
    const text = node.data;
    if (!TOKEN.test(text) || skipped(node.parentElement)) return;
    const swapped = swap(text);
    // Set only on a change, so the script's own change ends at the observer.
    if (swapped !== text) node.data = swapped;
  }

  function treatAttributes(element) {
    for (const name of READABLE) {
      const value = element.getAttribute(name);
      if (!value || !TOKEN.test(value)) continue;
      const swapped = swap(value);
      if (swapped !== value) element.setAttribute(name, swapped);
    }
  }

  // Elements whose readable attributes may hold a placeholder.
  const WITH_BRACKET = READABLE.map((name) => `[${name}*="["]`).join(",");

  function treatSubtree(node) {
    if (node.nodeType === 3) return treatText(node);
    if (node.nodeType !== 1 || skipped(node)) return;
    treatAttributes(node);
    for (const element of node.querySelectorAll(WITH_BRACKET)) treatAttributes(element);
    // Text inside a skipped element has it as its parent (scripts, styles and noscript hold raw text; a
    // template's content is not in the document), so the parent test in treatText leaves it alone.
    const walker = doc.createTreeWalker(node, 4);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) if (n.data.includes("[")) treatText(n);
  }

  if (!Object.keys(values).length) return;
  new root.MutationObserver((records) => {
    for (const record of records) {
      if (record.type === "childList") record.addedNodes.forEach(treatSubtree);
      else if (record.type === "characterData") treatText(record.target);
      else if (record.type === "attributes") treatAttributes(record.target);
    }
  }).observe(doc.documentElement, {
    childList: true,
    subtree: true,
    characterData: true,
    attributes: true,
    attributeFilter: READABLE,
  });
  if (doc.readyState === "loading") {
    doc.addEventListener("DOMContentLoaded", () => treatSubtree(doc.documentElement));
  } else {
    treatSubtree(doc.documentElement);
  }
})(window);
