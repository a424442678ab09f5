// The /soundfonts card: the fonts music apps play with their credits, downloads with a progress bar that can
// be cancelled, choosing the font in use, deleting a downloaded font or removing an added one, and adding a
// font from a link or a file. App frames on screen hear of a new font in use and swap their instruments.
import { call, listen } from "../core/api.js";
import { errText, L, rawErr } from "../core/i18n.js";
import { button, heading, make, showOverlay } from "../overlays.js";
import { openBrowser } from "../stage/browser.js";
import { flash } from "../stage/layout.js";
import { front } from "../stage/tasks.js";
import { provide } from "./registry.js";
import { sizeText } from "./speech-parts.js";

// Fonts larger than this ask before they download.
export const LARGE_DOWNLOAD = 100 * 1048576;

export { sizeText };

const OWN_ERRORS = new Map([
  ["This file is not a SoundFont (SF2, SF3 or DLS).", "sf.err_not_font"],
  ["There is no SoundFont in this zip file.", "sf.err_no_font_in_zip"],
  ["This SoundFont is larger than 2 GB.", "sf.err_too_large"],
  ["The downloaded file is not the one expected; it may have changed at its source.", "sf.err_changed"],
  ["This SoundFont is already downloading.", "sf.err_busy"],
  ["Download this SoundFont first.", "sf.err_not_downloaded"],
]);
const DOWNLOAD_FAILED = "Could not download the SoundFont: ";
const CANCELLED = "Download cancelled.";

/** The words the card shows for a back-end error. */
export function soundfontError(e) {
  const raw = rawErr(e);
  const key = OWN_ERRORS.get(raw);
  if (key) return L(key);
  if (raw.startsWith(DOWNLOAD_FAILED)) return L("sf.err_download", { a: raw.slice(DOWNLOAD_FAILED.length) });
  return errText(e);
}

/** Tells every app frame of the page that the font in use changed. */
export function tellFrames() {
  for (const frame of document.querySelectorAll("iframe.widget")) {
    try {
      frame.contentWindow?.postMessage({ __moxalt: "soundfont" }, "*");
    } catch {}
  }
}

function aboutText(font) {
  if (font.kind === "added") return font.about || "";
  const key = "sf.about." + font.id;
  const text = L(key);
  return text && text !== key ? text : font.about || "";
}

/** Opens the card; answers when it closes. */
export async function cmdSoundfonts() {
  let list;
  try {
    list = await call("soundfonts_list");
  } catch (e) {
    flash(soundfontError(e), true);
    return;
  }
  const progress = new Map((list.downloading || []).map((id) => [id, { done: 0, total: null }]));
  let open = true;
  let redrawRow = () => {};
  const unlisten = await listen("soundfont://progress", ({ payload }) => {
    if (!payload || !progress.has(payload.id)) return;
    progress.set(payload.id, { done: payload.done || 0, total: payload.total ?? null });
    redrawRow(payload.id);
  });
  try {
    await showOverlay("soundfonts", (root, close, signal) => {
      root.classList.add("soundfonts-card");
      const on = (target, type, fn) => target.addEventListener(type, fn, { signal });
      const rows = make("ul", "sf-list");
      const error = make("div", "sf-error");
      error.hidden = true;
      const showError = (e) => {
        error.textContent = soundfontError(e);
        error.hidden = false;
      };
      const clearError = () => {
        error.hidden = true;
        error.textContent = "";
      };
      const fontOf = (id) => list.fonts.find((f) => f.id === id);

      function buttonsOf(font) {
        const box = make("div", "sf-actions");
        const state = progress.get(font.id);
        if (state) {
          const bar = make("progress", "sf-progress");
          bar.max = 100;
          const label = make("span", "sf-percent");
          if (state.total) {
            const percent = Math.min(100, Math.round((state.done / state.total) * 100));
            bar.value = percent;
            label.textContent = `${percent}%`;
          } else {
            bar.removeAttribute("value");
            label.textContent = sizeText(state.done);
          }
          const cancel = button(L("common.cancel"), "sf-cancel");
          on(cancel, "click", async () => {
            clearError();
            try {
              await call("soundfont_cancel", { id: font.id });
            } catch (e) {
              showError(e);
            }
          });
          box.append(bar, label, cancel);
          return box;
        }
        if (font.current) box.append(make("span", "sf-badge", L("sf.in_use")));
        else if (font.downloaded) {
          const use = button(L("sf.use"), "primary sf-use");
          on(use, "click", () => useFont(font));
          box.append(use);
        }
        if (!font.downloaded && font.url) {
          const label = font.size ? L("sf.download_size", { size: sizeText(font.size) }) : L("sf.download");
          const get = button(label, "sf-download");
          on(get, "click", () => download(font));
          box.append(get);
        }
        if (font.kind === "added" || (font.kind === "curated" && font.downloaded)) {
          const remove = button(font.kind === "added" ? L("sf.remove") : L("common.delete"), "sf-delete");
          on(remove, "click", () => remove_(font));
          box.append(remove);
        }
        return box;
      }

      function rowOf(font) {
        const row = make("li", "sf-row" + (font.current ? " current" : ""));
        row.dataset.id = font.id;
        const text = make("div", "sf-text");
        text.append(make("strong", "sf-name", font.name), make("div", "sf-about", aboutText(font)));
        const meta = make("div", "sf-meta");
        const parts = [font.author, font.size ? sizeText(font.size) : "", font.license].filter(Boolean);
        meta.append(make("span", "", parts.join(" · ")));
        for (const [address, key] of [[font.homepage, "sf.website"], [font.license_url, "sf.license"]]) {
          if (!address) continue;
          const link = button(L(key), "link sf-link");
          link.title = address;
          on(link, "click", () => {
            close(null);
            openBrowser(front, address);
          });
          meta.append(link);
        }
        text.append(meta);
        row.append(text, buttonsOf(font));
        return row;
      }

      function draw() {
        rows.replaceChildren(...list.fonts.map(rowOf));
      }
      redrawRow = (id) => {
        const font = fontOf(id);
        const row = rows.querySelector(`li[data-id="${CSS.escape(id)}"]`);
        if (font && row) row.replaceWith(rowOf(font));
      };

      async function download(font) {
        if (font.size > LARGE_DOWNLOAD && !(await window.confirm(L("sf.large_confirm", { name: font.name, size: sizeText(font.size) }))))
          return;
        clearError();
        progress.set(font.id, { done: 0, total: font.size || null });
        redrawRow(font.id);
        try {
          list = await call("soundfont_download", { id: font.id });
          flash(L("sf.downloaded", { name: font.name }));
        } catch (e) {
          if (rawErr(e) !== CANCELLED) {
            showError(e);
            flash(L("sf.download_failed", { name: font.name }), true);
          }
        }
        progress.delete(font.id);
        if (open) draw();
      }

      async function useFont(font) {
        clearError();
        try {
          list = await call("soundfont_use", { id: font.id });
        } catch (e) {
          showError(e);
          return;
        }
        tellFrames();
        flash(L("sf.now_using", { name: font.name }));
        draw();
      }

      async function remove_(font) {
        clearError();
        const question = font.kind === "added" ? "sf.remove_confirm" : "sf.delete_confirm";
        if (!(await window.confirm(L(question, { name: font.name })))) return;
        try {
          list = await call("soundfont_delete", { id: font.id });
        } catch (e) {
          showError(e);
          return;
        }
        if (font.current) tellFrames();
        draw();
      }

      const form = make("form", "sf-add");
      const field = make("input", "sf-url");
      field.type = "url";
      field.placeholder = L("sf.url_placeholder");
      const addLink = button(L("sf.add_url"), "sf-add-url");
      addLink.type = "submit";
      const addFile = button(L("sf.add_file"), "sf-add-file");
      form.append(field, addLink, addFile);
      on(form, "submit", async (event) => {
        event.preventDefault();
        const url = field.value.trim();
        if (!url) {
          field.focus();
          return;
        }
        clearError();
        let answer;
        try {
          answer = await call("soundfont_add_url", { url });
        } catch (e) {
          showError(e);
          return;
        }
        [list] = answer;
        field.value = "";
        draw();
        const font = fontOf(answer[1]);
        if (font && !font.downloaded) download(font);
      });
      on(addFile, "click", async () => {
        clearError();
        let answer;
        try {
          answer = await call("soundfont_add_file");
        } catch (e) {
          showError(e);
          return;
        }
        if (!answer) return;
        list = answer;
        draw();
        const last = list.fonts[list.fonts.length - 1];
        if (last) flash(L("sf.added", { name: last.name }));
      });

      const done = button(L("common.close"), "primary");
      on(done, "click", () => close(null));
      const actions = make("div", "card-actions");
      actions.append(done);
      root.append(heading(L("sf.heading")), make("p", "card-sub", L("sf.sub")), rows, form, error,
        make("p", "sf-note", L("sf.note")), actions);
      draw();
      done.focus();
      return {};
    });
  } finally {
    open = false;
    redrawRow = () => {};
    if (typeof unlisten === "function") unlisten();
  }
}

provide("/soundfonts", cmdSoundfonts);
