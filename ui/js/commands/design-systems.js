// The "/design-systems" card: the built-in design systems, the person's own and other people's public ones;
// editing, copying, sharing and choosing the one new apps follow.
import { call, status } from "../core/api.js";
import { L } from "../core/i18n.js";
import { esc } from "../core/util.js";
import { showOverlay } from "../overlays.js";
import { flash } from "../stage/layout.js";
import { provide } from "./registry.js";

const COLOUR_LINE = /^(.+?)\s*:\s*(#[0-9a-fA-F]{3,8})\s*(?:[—–-]\s*(.*))?$/;
const FONT_LINE = /^(.+?)\s*:\s*(.+?)(?:\s+[—–]\s+(.*))?$/;
const onServer = () => !!status && status.storage === "api";

/** Reads the colours box: one "name: #hex — use" per line; throws the text of the first line that does not read. */
export function readColours(text) {
  const out = [];
  for (const raw of String(text).split("\n")) {
    const line = raw.trim();
    if (!line) continue;
    const m = COLOUR_LINE.exec(line);
    if (!m || ![3, 4, 6, 8].includes(m[2].length - 1)) throw L("ds.bad_colour", { line });
    out.push({ name: m[1].trim(), value: m[2], use: (m[3] || "").trim() });
  }
  return out;
}

/** Reads the fonts box: one "role: family — use" per line (hyphens inside a family stay in it). */
export function readFonts(text) {
  const out = [];
  for (const raw of String(text).split("\n")) {
    const line = raw.trim();
    if (!line) continue;
    const m = FONT_LINE.exec(line);
    if (!m) throw L("ds.bad_font", { line });
    out.push({ role: m[1].trim(), family: m[2].trim(), use: (m[3] || "").trim() });
  }
  return out;
}

const colourLines = (list) => (list || []).map((c) => `${c.name}: ${c.value}${c.use ? " — " + c.use : ""}`).join("\n");
const fontLines = (list) => (list || []).map((f) => `${f.role}: ${f.family}${f.use ? " — " + f.use : ""}`).join("\n");

function chips(colours, max) {
  const box = document.createElement("span");
  box.className = "ds-chips";
  for (const c of (colours || []).slice(0, max)) {
    const chip = document.createElement("span");
    chip.className = "ds-chip";
    if (/^#[0-9a-fA-F]{3,8}$/.test(c.value)) chip.style.background = c.value;
    chip.title = `${c.name} ${c.value}`;
    box.append(chip);
  }
  return box;
}

function announce() {
  window.dispatchEvent(new CustomEvent("vq-ds-choice"));
}

/** Opens the design-systems card. */
export async function cmdDesignSystems() {
  let all;
  let choice;
  try {
    [all, choice] = await Promise.all([call("get_design_systems"), call("get_design_system_choice")]);
  } catch (e) {
    flash(e, true);
    return null;
  }
  const isOwn = (d) => !d.builtin;
  let view = all.some((d) => d.id === choice.selected && isOwn(d)) ? "own" : "default";
  let publics = null; // null: not fetched in this view
  let publicState = "";
  let shown = null; // the entry being read or edited
  let dirty = false;

  return showOverlay("design-systems", (root, close, signal) => {
    root.classList.add("ds-card");
    root.innerHTML =
      `<h2 class="card-head">${esc(L("ds.heading"))}</h2><div class="ds-inuse"></div>` +
      `<select class="ds-view"><option value="default">${esc(L("ds.view.default"))}</option>` +
      `<option value="own">${esc(L("ds.view.own"))}</option><option value="public">${esc(L("ds.view.public"))}</option></select>` +
      `<div class="ds-body"><ul class="ds-list"></ul><div class="ds-detail"></div></div>` +
      `<div class="card-actions"><span class="spacer"></span><button type="button" class="primary ds-close">${esc(L("common.close"))}</button></div>`;
    const $ = (s) => root.querySelector(s);
    const listEl = $(".ds-list");
    const detail = $(".ds-detail");
    const select = $(".ds-view");

    function drawInUse() {
      const box = $(".ds-inuse");
      box.replaceChildren();
      const used = all.find((d) => d.id === choice.selected);
      if (!used) {
        box.textContent = L("ds.none_in_use");
        return;
      }
      const label = document.createElement("strong");
      label.textContent = L("ds.in_use") + ": ";
      const name = document.createElement("span");
      name.textContent = used.name;
      box.append(label, name, chips(used.colors, 8));
    }

    function entries() {
      if (view === "public") return publics || [];
      return all.filter((d) => (view === "own" ? isOwn(d) : d.builtin));
    }

    function drawList() {
      listEl.replaceChildren();
      const list = entries();
      if (!list.length) {
        const p = document.createElement("p");
        p.className = "ds-empty";
        if (view === "own") p.textContent = L("ds.own_empty");
        else p.textContent = L(!onServer() ? "ds.public_none" : publicState === "failed" ? "ds.unreachable" : publics === null ? "ds.loading" : "ds.public_empty");
        listEl.append(p);
      }
      for (const d of list) {
        const li = document.createElement("li");
        li.className = "ds-row" + (shown && shown.id === d.id ? " sel" : "");
        const name = document.createElement("strong");
        name.textContent = d.name;
        li.append(name);
        if (d.id === choice.selected) li.append(mark(L("ds.in_use")));
        if (d.public) li.append(mark(L("ds.public_mark")));
        const about = document.createElement("span");
        about.className = "ds-about";
        const text = d.about || d.source || "";
        about.textContent = view === "public" && d.owner_name ? [L("ds.by", { name: d.owner_name }), text].filter(Boolean).join(" · ") : text;
        li.append(about, chips(d.colors, 8));
        li.addEventListener("click", () => leave(() => show(d)), { signal });
        listEl.append(li);
      }
    }

    function mark(text) {
      const m = document.createElement("span");
      m.className = "chip";
      m.textContent = text;
      return m;
    }

    // Leaving a form with unsaved changes asks first.
    async function leave(then) {
      if (dirty && !(await window.confirm(L("ds.discard")))) return false;
      dirty = false;
      then();
      return true;
    }

    function button(text, cls, run) {
      const b = document.createElement("button");
      b.type = "button";
      b.textContent = text;
      if (cls) b.className = cls;
      b.addEventListener("click", run, { signal });
      return b;
    }

    async function useFor(d) {
      try {
        if (view === "public") {
          const answer = await call("use_public_design_system", { id: d.id });
          all = answer.list;
          choice = await call("get_design_system_choice");
          view = "own";
          select.value = "own";
          shown = all.find((x) => x.id === answer.id) || null;
          flash(L("ds.now_yours", { name: d.name }));
        } else {
          const using = choice.selected === d.id;
          choice = await call("set_design_system_choice", { selected: using ? null : d.id });
          flash(L(using ? "ds.stopped" : "ds.chosen", { name: d.name }));
        }
        announce();
        draw();
      } catch (e) {
        flash(e, true);
      }
    }

    function show(d) {
      shown = d;
      dirty = false;
      detail.replaceChildren();
      if (!d) {
        drawList();
        return;
      }
      if (view === "public" && d.guide == null) {
        call("public_design_system", { id: d.id })
          .then((full) => {
            if (full && shown === d) show(Object.assign(d, { guide: full.guide || "" }));
          })
          .catch((e) => flash(e, true));
      }
      const using = choice.selected === d.id;
      const use = button(L(view !== "public" && using ? "ds.stop_using" : "ds.use"), "primary", () => useFor(d));
      if (d.builtin || view === "public") {
        const note = document.createElement("p");
        note.className = "card-sub";
        note.textContent = d.builtin ? L("ds.builtin_note") : L("ds.shared_note", { name: d.owner_name || "" });
        const guide = document.createElement("pre");
        guide.className = "ds-guide";
        guide.textContent = `${colourLines(d.colors)}\n\n${fontLines(d.fonts)}\n\n${d.guide || ""}`;
        const actions = document.createElement("div");
        actions.className = "card-actions";
        actions.append(use);
        if (d.builtin) actions.append(button(L("ds.copy"), "", () => copyForm(d, actions)));
        detail.append(note, guide, actions);
      } else {
        editForm(d, use);
      }
      drawList();
    }

    function copyForm(d, where) {
      const form = document.createElement("form");
      form.className = "ds-copy";
      form.innerHTML = `<label>${esc(L("ds.copy_name"))} <input class="ds-copy-name" maxlength="60"></label> <button type="submit" class="primary">${esc(L("ds.make_copy"))}</button><p class="error" hidden></p>`;
      form.querySelector("input").value = L("ds.copy_default", { name: d.name });
      form.addEventListener("submit", async (e) => {
        e.preventDefault();
        try {
          const answer = await call("copy_design_system", { id: d.id, name: form.querySelector("input").value });
          all = answer.list;
          view = "own";
          select.value = "own";
          const copy = all.find((x) => x.id === answer.id);
          flash(L("ds.copied", { name: copy ? copy.name : d.name }));
          show(copy || null);
        } catch (err) {
          const p = form.querySelector(".error");
          p.textContent = String(err);
          p.hidden = false;
        }
      }, { signal });
      where.after(form);
      form.querySelector("input").focus();
    }

    function editForm(d, use) {
      const form = document.createElement("form");
      form.className = "ds-edit";
      const field = (key, label, tag, max, hint) =>
        `<label class="field"><span>${esc(L(label))}</span>` +
        (tag === "textarea" ? `<textarea class="ds-${key}" rows="4" spellcheck="false"></textarea>` : `<input class="ds-${key}" maxlength="${max}">`) +
        (hint ? `<small>${esc(L(hint))}</small>` : "") + `</label>`;
      form.innerHTML =
        field("name", "ds.f.name", "input", 60) + field("about", "ds.f.about", "input", 300) + field("source", "ds.f.source", "input", 500) +
        field("colors", "ds.f.colors", "textarea", 0, "ds.f.colors_hint") + `<div class="ds-live"></div>` +
        field("fonts", "ds.f.fonts", "textarea", 0, "ds.f.fonts_hint") + field("guide", "ds.f.guide", "textarea") +
        `<p class="error ds-error" hidden></p><div class="card-actions ds-actions"></div>`;
      const q = (s) => form.querySelector(s);
      q(".ds-name").value = d.name || "";
      q(".ds-about").value = d.about || "";
      q(".ds-source").value = d.source || "";
      q(".ds-colors").value = colourLines(d.colors);
      q(".ds-fonts").value = fontLines(d.fonts);
      q(".ds-guide").value = d.guide || "";
      const live = () => {
        let list = [];
        try {
          list = readColours(q(".ds-colors").value);
        } catch {
          list = [];
        }
        q(".ds-live").replaceChildren(chips(list, 48));
      };
      live();
      form.addEventListener("input", () => {
        dirty = true;
        live();
      }, { signal });
      const error = (text) => {
        q(".ds-error").textContent = text;
        q(".ds-error").hidden = !text;
      };
      const actions = q(".ds-actions");
      actions.append(
        button(L("common.save"), "primary", async () => {
          try {
            const spec = {
              name: q(".ds-name").value.trim(),
              about: q(".ds-about").value.trim(),
              source: q(".ds-source").value.trim(),
              colors: readColours(q(".ds-colors").value),
              fonts: readFonts(q(".ds-fonts").value),
              guide: q(".ds-guide").value,
            };
            all = await call("save_design_system", { id: d.id || null, spec });
            choice = await call("get_design_system_choice");
            dirty = false;
            flash(L("ds.saved", { name: spec.name }));
            announce();
            drawInUse();
            show(all.find((x) => x.name === spec.name && !x.builtin) || null);
          } catch (e) {
            error(String(e));
          }
        }),
        use,
      );
      if (d.id) {
        actions.append(button(L("ds.delete"), "danger", async () => {
          if (!(await window.confirm(L("ds.delete_ask", { name: d.name })))) return;
          try {
            all = await call("delete_design_system", { id: d.id });
            choice = await call("get_design_system_choice");
            dirty = false;
            flash(L("ds.deleted", { name: d.name }));
            announce();
            draw();
            show(null);
          } catch (e) {
            error(String(e));
          }
        }));
        if (onServer()) {
          actions.append(button(L(d.public ? "ds.unpublish" : "ds.make_public"), "", async () => {
            if (dirty) return error(L("ds.save_first"));
            try {
              all = await call("set_design_system_public", { id: d.id, public: !d.public });
              flash(L(d.public ? "ds.now_private" : "ds.now_public", { name: d.name }));
              show(all.find((x) => x.id === d.id) || null);
            } catch (e) {
              error(String(e));
            }
          }));
          actions.lastChild.title = L(d.public ? "ds.unpublish_hint" : "ds.make_public_hint");
        }
      }
      detail.append(form);
    }

    async function loadPublic() {
      publics = null;
      publicState = "";
      drawList();
      if (!onServer()) return;
      try {
        publics = await call("public_design_systems");
      } catch {
        publicState = "failed";
        publics = [];
      }
      if (view === "public") drawList();
    }

    function draw() {
      select.value = view;
      drawInUse();
      drawList();
    }

    select.addEventListener("change", async () => {
      const wanted = select.value;
      const left = await leave(() => {
        view = wanted;
        show(null);
        if (view === "public") loadPublic();
      });
      if (!left) select.value = view;
    }, { signal });
    $(".ds-close").addEventListener("click", () => leave(() => close(null)), { signal });
    draw();
    return { onEscape: () => leave(() => close(null)) };
  });
}

provide("/design-systems", cmdDesignSystems);
