// The looks commands of the page: "/theme" (the theme card, or a theme or deletion named in its argument),
// "/art" (moving, sizing, fading or hiding the theme's corner art), and the model's new theme ("agent://theme").
import { status } from "../core/api.js";
import { L } from "../core/i18n.js";
import { esc } from "../core/util.js";
import { showOverlay } from "../overlays.js";
import { flash } from "../stage/layout.js";
import { deleteTheme, setThemePublic, syncThemes } from "../custom-themes.js";
import { provide } from "./registry.js";

const themes = () => window.vqThemes;
const onServer = () => !!status && status.storage === "api";

function aboutOf(t) {
  if (!t.custom && !t.shared) {
    const key = `theme.${t.id}.about`;
    const text = L(key);
    if (text && text !== key) return text;
  }
  return t.about || "";
}

/** "/theme delete <name>", "/theme <id>": deletes or applies; the flash text. */
export async function themeArgument(arg) {
  const reg = themes();
  const text = String(arg || "").trim();
  const del = /^(delete|remove)\s+([\s\S]+)$/i.exec(text);
  if (del) {
    const wanted = del[2].trim();
    const lower = wanted.toLowerCase();
    const found = reg.customs.find((t) => t.id === wanted || String(t.name).toLowerCase() === lower || t.id === "custom-" + wanted);
    if (!found) return flash(L("theme.no_custom"));
    try {
      await deleteTheme(found.id);
    } catch (e) {
      return flash(e, true);
    }
    return flash(L("theme.deleted", { name: found.name }));
  }
  const id = text.toLowerCase();
  const entry = reg.list.find((t) => t.id === id);
  if (!entry || !reg.set(id)) return flash(L("theme.unknown", { list: reg.list.map((t) => t.id).join(", ") }));
  flash(L("theme.set", { name: entry.name }));
}

function swatchImg(t) {
  const img = document.createElement("img");
  img.className = "theme-swatch";
  img.width = 84;
  img.height = 36;
  img.alt = "";
  if (t.swatch) img.src = t.swatch;
  return img;
}

/** The theme card: the person's and the built-in themes, and other people's public ones. */
export function cmdTheme(arg) {
  if (arg && String(arg).trim()) return themeArgument(arg);
  const reg = themes();
  const before = reg.current;
  let publicNote = onServer() ? "loading" : "none";
  return showOverlay("theme", (root, close, signal) => {
    root.classList.add("theme-card");
    root.innerHTML =
      `<h2 class="card-head">${esc(L("theme.heading"))}</h2>` +
      `<div class="theme-columns"><section><h3>${esc(L("theme.yours"))}</h3><ul class="theme-list own" role="listbox"></ul></section>` +
      `<section><h3>${esc(L("theme.public"))}</h3><p class="theme-note"></p><ul class="theme-list shared" role="listbox"></ul></section></div>` +
      `<div class="card-actions"><button type="button" class="theme-art">${esc(L("theme.art_button"))}</button><span class="spacer"></span>` +
      `<button type="button" class="theme-close primary">${esc(L("common.close"))}</button></div>`;
    const own = root.querySelector(".theme-list.own");
    const shared = root.querySelector(".theme-list.shared");
    const note = root.querySelector(".theme-note");
    let busy = false;
    let focusId = reg.current;

    function rows() {
      return Array.from(root.querySelectorAll(".theme-row"));
    }

    function row(t) {
      const li = document.createElement("li");
      li.className = "theme-row" + (t.id === reg.current ? " current" : "") + (t.id === focusId ? " sel" : "");
      li.dataset.id = t.id;
      li.setAttribute("role", "option");
      li.setAttribute("aria-selected", String(t.id === reg.current));
      li.append(swatchImg(t));
      const text = document.createElement("div");
      text.className = "theme-text";
      const name = document.createElement("strong");
      name.textContent = t.name;
      const about = document.createElement("span");
      about.className = "theme-about";
      about.textContent = aboutOf(t);
      text.append(name, about);
      if (t.shared && t.owner) {
        const by = document.createElement("span");
        by.className = "theme-by";
        by.textContent = L("theme.by", { name: t.owner });
        text.append(by);
      }
      li.append(text);
      const check = document.createElement("span");
      check.className = "theme-check";
      check.textContent = t.id === reg.current ? "✓" : "";
      li.append(check);
      if (t.custom) {
        if (onServer()) {
          const share = document.createElement("button");
          share.type = "button";
          share.className = "theme-share";
          share.disabled = busy;
          share.textContent = L(t.public ? "theme.unpublish" : "theme.make_public");
          share.title = L(t.public ? "theme.unpublish_hint" : "theme.make_public_hint");
          share.addEventListener("click", (e) => {
            e.stopPropagation();
            request(() => setThemePublic(t.id, !t.public).then(() => flash(L(t.public ? "theme.now_private" : "theme.now_public", { name: t.name }))));
          }, { signal });
          li.append(share);
        }
        const del = document.createElement("button");
        del.type = "button";
        del.className = "icon-btn theme-delete";
        del.disabled = busy;
        del.title = L("theme.delete", { label: t.name });
        del.setAttribute("aria-label", del.title);
        del.textContent = "✕";
        del.addEventListener("click", (e) => {
          e.stopPropagation();
          request(() => deleteTheme(t.id));
        }, { signal });
        li.append(del);
      }
      li.addEventListener("click", () => choose(t.id), { signal });
      return li;
    }

    function draw() {
      const list = reg.list;
      own.replaceChildren(...list.filter((t) => !t.shared).map(row));
      const others = list.filter((t) => t.shared);
      shared.replaceChildren(...others.map(row));
      const noteKey =
        publicNote === "none" ? "theme.public_none" : publicNote === "loading" ? "theme.loading"
        : publicNote === "failed" ? "theme.unreachable" : others.length ? "" : "theme.public_empty";
      note.textContent = noteKey ? L(noteKey) : "";
      note.hidden = !noteKey;
      const sel = root.querySelector(".theme-row.sel");
      if (sel) sel.scrollIntoView({ block: "nearest" });
    }

    async function request(fn) {
      busy = true;
      draw();
      try {
        await fn();
      } catch (e) {
        flash(e, true);
      } finally {
        busy = false;
        draw();
      }
    }

    function choose(id) {
      focusId = id;
      reg.set(id);
      draw();
    }

    function move(step) {
      const all = rows();
      if (!all.length) return;
      const at = all.findIndex((r) => r.dataset.id === focusId);
      const next = all[(at + step + all.length) % all.length];
      focusId = next.dataset.id;
      draw();
    }

    function onKey(e) {
      if (e.target instanceof HTMLInputElement) return;
      const all = rows();
      if (e.key === "ArrowDown" || e.key === "ArrowUp") move(e.key === "ArrowDown" ? 1 : -1);
      else if (e.key === "ArrowRight") {
        const first = shared.querySelector(".theme-row");
        if (first) focusId = first.dataset.id;
        draw();
      } else if (e.key === "ArrowLeft") {
        if (all[0]) focusId = all[0].dataset.id;
        draw();
      } else return;
      e.preventDefault();
    }

    const redraw = () => draw();
    reg.onChange(redraw);
    signal.addEventListener("abort", () => reg.offChange(redraw));
    root.addEventListener("keydown", onKey, { signal });
    root.querySelector(".theme-close").addEventListener("click", () => close(null), { signal });
    root.querySelector(".theme-art").addEventListener("click", () => {
      close(null);
      cmdArt();
    }, { signal });
    root.tabIndex = -1;
    draw();
    root.focus();
    if (onServer()) {
      syncThemes()
        .then(async () => {
          const { call } = await import("../core/api.js");
          reg.replacePublic(await call("public_themes", {}));
          publicNote = "done";
        })
        .catch(() => {
          publicNote = "failed";
        })
        .finally(() => !signal.aborted && draw());
    }
    return {
      onEnter: () => {
        if (focusId) reg.set(focusId);
        close(focusId);
      },
      onEscape: () => {
        if (reg.current !== before) reg.set(before);
        close(null);
      },
    };
  });
}

// ---- corner art ----

/** The art card: works on the theme in use; the art shows against the real window while it is open. */
export function cmdArt() {
  const reg = themes();
  const id = reg.current;
  const entry = reg.list.find((t) => t.id === id) || { name: id };
  const hasArt = !!reg.art.file(id);
  const saved = reg.art.get(id) || {};
  return showOverlay("art", (root, close, signal) => {
    root.classList.add("art-card");
    document.getElementById("overlay").classList.add("see-through");
    signal.addEventListener("abort", () => {
      document.getElementById("overlay").classList.remove("see-through");
      reg.art.preview(id, null);
    });
    if (!hasArt) {
      root.innerHTML =
        `<h2 class="card-head">${esc(L("art.heading"))}</h2><p>${esc(L("art.none"))}</p>` +
        `<div class="card-actions"><span class="spacer"></span><button type="button" class="primary art-close">${esc(L("common.close"))}</button></div>`;
      root.querySelector(".art-close").addEventListener("click", () => close(null), { signal });
      return {};
    }
    const start = {
      hidden: saved.hidden === true,
      corner: saved.corner || "bottom-right",
      insetX: saved.insetX ?? saved.inset ?? 0,
      insetY: saved.insetY ?? saved.inset ?? 0,
      scale: saved.scale ?? 1,
      opacity: saved.opacity ?? null,
      css: saved.css || "",
    };
    const baseOpacity = Number(getComputedStyle(document.body, "::after").opacity) || 1;
    const corners = reg.art.corners.map((c) => `<option value="${c}">${esc(L("art.corner." + c))}</option>`).join("");
    root.innerHTML =
      `<h2 class="card-head">${esc(L("art.heading"))}</h2><p class="card-sub">${esc(L("art.sub", { name: entry.name }))}</p>` +
      `<label class="art-line"><input type="checkbox" class="art-show"> ${esc(L("art.show"))}</label>` +
      `<label class="art-line">${esc(L("art.corner"))} <select class="art-corner">${corners}</select></label>` +
      `<label class="art-line">${esc(L("art.x"))} <input type="range" class="art-x" min="-200" max="200" step="1"></label>` +
      `<label class="art-line">${esc(L("art.y"))} <input type="range" class="art-y" min="-200" max="200" step="1"></label>` +
      `<label class="art-line"><input type="checkbox" class="art-link"> ${esc(L("art.same"))}</label>` +
      `<label class="art-line">${esc(L("art.size"))} <input type="range" class="art-scale" min="10" max="300" step="5"></label>` +
      `<label class="art-line">${esc(L("art.opacity"))} <input type="range" class="art-opacity" min="0" max="100" step="1"></label>` +
      `<label class="art-line art-css-line">${esc(L("art.css"))}<textarea class="art-css" rows="2" spellcheck="false"></textarea></label>` +
      `<p class="art-error error" hidden>${esc(L("art.invalid"))}</p>` +
      `<div class="card-actions"><button type="button" class="art-default">${esc(L("art.default"))}</button><span class="spacer"></span>` +
      `<button type="button" class="art-cancel">${esc(L("common.cancel"))}</button><button type="button" class="primary art-save">${esc(L("common.save"))}</button></div>`;
    const $ = (s) => root.querySelector(s);
    const fields = { show: $(".art-show"), corner: $(".art-corner"), x: $(".art-x"), y: $(".art-y"), link: $(".art-link"), scale: $(".art-scale"), opacity: $(".art-opacity"), css: $(".art-css") };

    function fill(v) {
      fields.show.checked = !v.hidden;
      fields.corner.value = v.corner;
      fields.x.value = String(v.insetX);
      fields.y.value = String(v.insetY);
      fields.link.checked = v.insetX === v.insetY;
      fields.scale.value = String(Math.round(v.scale * 100));
      fields.opacity.value = String(Math.round((v.opacity ?? baseOpacity) * 100));
      fields.css.value = v.css;
    }

    let touched = new Set(Object.keys(saved));
    function change() {
      const out = {};
      if (!fields.show.checked) out.hidden = true;
      if (touched.has("corner") || touched.has("insetX") || touched.has("insetY")) {
        out.corner = fields.corner.value;
        out.insetX = Number(fields.x.value);
        out.insetY = Number(fields.y.value);
      }
      if (Number(fields.scale.value) !== 100) out.scale = Number(fields.scale.value) / 100;
      if (touched.has("opacity")) out.opacity = Number(fields.opacity.value) / 100;
      const css = fields.css.value.trim();
      const bad = !!css && !reg.art.validCss(css);
      $(".art-error").hidden = !bad;
      if (css && !bad) out.css = css;
      return out;
    }
    const preview = () => reg.art.preview(id, change());

    for (const [el, key] of [[fields.corner, "corner"], [fields.x, "insetX"], [fields.y, "insetY"], [fields.opacity, "opacity"]]) {
      el.addEventListener("input", () => {
        touched.add(key);
        if (fields.link.checked && key === "insetX") fields.y.value = fields.x.value;
        if (fields.link.checked && key === "insetY") fields.x.value = fields.y.value;
        preview();
      }, { signal });
    }
    for (const el of [fields.show, fields.scale, fields.css]) el.addEventListener("input", preview, { signal });
    $(".art-default").addEventListener("click", () => {
      touched = new Set();
      fill({ hidden: false, corner: "bottom-right", insetX: 0, insetY: 0, scale: 1, opacity: null, css: "" });
      reg.art.preview(id, {});
    }, { signal });
    $(".art-cancel").addEventListener("click", () => close(null), { signal });
    $(".art-save").addEventListener("click", () => {
      const next = change();
      const same = JSON.stringify(next) === JSON.stringify(reg.art.get(id) || {});
      reg.art.save(id, next);
      flash(same ? L("art.unchanged") : Object.keys(next).length ? L("art.saved", { name: entry.name }) : L("art.own_again", { name: entry.name }));
      close(next);
    }, { signal });
    fill(start);
    return {};
  });
}

provide("/theme", cmdTheme);
provide("/art", cmdArt);
