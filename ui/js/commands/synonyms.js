// The /synonyms card: the person gives commands names of their own. A synonym takes the command's place in the
// menus, the help and the slash list; the own name still works.
import { L } from "../core/i18n.js";
import { esc } from "../core/util.js";
import { showOverlay } from "../overlays.js";
import { flash } from "../stage/layout.js";
import { COMMANDS, describe, provide } from "./registry.js";
import { loadAliases, plain, saveAliases } from "./aliases.js";

const VALID = /^\/[^\s/]+$/;

/**
 * Checks and stores a synonym for `name` (an empty value removes it); answers the caption's text, or throws
 * the error text.
 */
export function setSynonym(name, value) {
  let alias = String(value).trim().toLowerCase();
  if (alias && !alias.startsWith("/")) alias = "/" + alias;
  const map = loadAliases();
  if (!alias) {
    delete map[name];
    saveAliases(map);
    return L("syn.removed", { name });
  }
  if (!VALID.test(alias)) throw L("syn.invalid");
  // Taken as findCommand compares: another command's own name, or its synonym after folding.
  const folded = plain(alias);
  for (const c of COMMANDS) {
    if (c.name === name) continue;
    const other = map[c.name];
    if (c.name === alias || plain(c.name) === folded || (typeof other === "string" && plain(other) === folded)) {
      throw L("syn.taken", { name: alias });
    }
  }
  map[name] = alias;
  saveAliases(map);
  return L("syn.saved", { synonym: alias, name });
}

/** Opens the synonyms card. */
export function cmdSynonyms() {
  return showOverlay("synonyms", (root, close, signal) => {
    root.classList.add("synonyms-card");
    root.innerHTML =
      `<h2 class="card-head">${esc(L("syn.heading"))}</h2><p class="card-sub">${esc(L("syn.sub"))}</p>` +
      `<input class="syn-filter" type="search" spellcheck="false" placeholder="${esc(L("picker.filter"))}">` +
      `<ul class="syn-list" role="listbox"></ul>` +
      `<form class="syn-edit" hidden><div class="syn-arrow"><code class="syn-left"></code> → <code class="syn-own"></code></div>` +
      `<input class="syn-value" spellcheck="false" autocomplete="off" placeholder="${esc(L("syn.placeholder"))}">` +
      `<button type="button" class="syn-remove">${esc(L("syn.remove"))}</button>` +
      `<button type="submit" class="primary">${esc(L("common.save"))}</button></form>` +
      `<p class="syn-error error" hidden></p><div class="card-actions"><button type="button" class="syn-close primary">${esc(L("common.close"))}</button></div>`;
    const $ = (sel) => root.querySelector(sel);
    const filter = $(".syn-filter");
    const listEl = $(".syn-list");
    const form = $(".syn-edit");
    const valueEl = $(".syn-value");
    const errorEl = $(".syn-error");
    let editing = null;

    function draw() {
      const map = loadAliases();
      const q = filter.value.trim().toLowerCase();
      listEl.replaceChildren();
      for (const c of COMMANDS) {
        if (c.name === "/synonyms") continue;
        const alias = map[c.name] || "";
        const hay = `${c.name} ${alias} ${describe(c.name)}`.toLowerCase();
        if (q && !hay.includes(q)) continue;
        const li = document.createElement("li");
        li.className = "syn-row" + (c.name === editing ? " sel" : "");
        li.dataset.name = c.name;
        li.innerHTML =
          `<code>${esc(c.name)}</code><span class="syn-desc">${esc(describe(c.name))}</span>` +
          (alias ? `<span class="chip">${esc(alias)}</span>` : "");
        li.addEventListener("click", () => edit(c.name));
        listEl.append(li);
        if (c.name === editing) requestAnimationFrame(() => li.scrollIntoView({ block: "nearest" }));
      }
    }

    function showLeft() {
      $(".syn-left").textContent = valueEl.value.trim() || "/…";
    }

    function edit(name) {
      editing = name;
      errorEl.hidden = true;
      const alias = loadAliases()[name] || "";
      form.hidden = false;
      $(".syn-own").textContent = name;
      valueEl.value = alias;
      showLeft();
      $(".syn-remove").hidden = !alias;
      valueEl.focus();
      valueEl.select();
      draw();
    }

    function save(value) {
      try {
        flash(setSynonym(editing, value));
        errorEl.hidden = true;
        edit(editing);
      } catch (e) {
        errorEl.textContent = String(e);
        errorEl.hidden = false;
      }
    }

    filter.addEventListener("input", draw, { signal });
    valueEl.addEventListener("input", showLeft, { signal });
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      save(valueEl.value);
    }, { signal });
    $(".syn-remove").addEventListener("click", () => save(""), { signal });
    $(".syn-close").addEventListener("click", () => close(null), { signal });
    draw();
    filter.focus();
    return { onEnter: () => (editing && document.activeElement === valueEl ? save(valueEl.value) : undefined) };
  });
}

provide("/synonyms", cmdSynonyms);
