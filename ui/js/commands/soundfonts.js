// The /soundfonts card: the fonts music apps play with their credits, downloads with a progress bar that can
// be cancelled, choosing the font in use, deleting a downloaded font or removing an added one, and adding a
// font from a link or a file. App frames on screen hear of a new font in use and swap their instruments.
import { call, listen } from "../core/api.js";
import { errText, L, rawErr } from "../core/i18n.js";
import { button, heading, make, showOverlay } from "../overlays.js";
import { openBrowser } from "../stage/browser.js";
import { flash } from "../stage/layout.js";
import { front } from "../stage/tasks.js";
import { downloadCard } from "./download-card.js";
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

      function textsOf(font) {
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
        return [make("strong", "sf-name", font.name), make("div", "sf-about", aboutText(font)), meta];
      }

      function draw() {
        rows.replaceChildren(...list.fonts.map(card.rowOf));
      }
      const card = downloadCard({
        root,
        on,
        progress,
        isOpen: () => open,
        draw,
        commands: {
          download: "soundfont_download",
          cancel: "soundfont_cancel",
          use: "soundfont_use",
          remove: "soundfont_delete",
          addLink: "soundfont_add_url",
          addFile: "soundfont_add_file",
        },
        take: (answer) => (list = answer),
        modelOf: fontOf,
        words: {
          inUse: () => L("sf.in_use"),
          use: () => L("sf.use"),
          remove: () => L("sf.remove"),
          largeConfirm: (values) => L("sf.large_confirm", values),
          downloaded: (values) => L("sf.downloaded", values),
          downloadFailed: (values) => L("sf.download_failed", values),
          removeConfirm: (values) => L("sf.remove_confirm", values),
          deleteConfirm: (values) => L("sf.delete_confirm", values),
          added: (values) => L("sf.added", values),
          addUrl: () => L("sf.add_url"),
          addFile: () => L("sf.add_file"),
        },
        nowUsing: (values) => L("sf.now_using", values),
        name: (font) => font.name,
        texts: textsOf,
        downloadLabel: (font) => (font.size ? L("sf.download_size", { size: sizeText(font.size) }) : L("sf.download")),
        installed: (font) => font.downloaded,
        removable: (font) => font.kind === "added" || (font.kind === "curated" && font.downloaded),
        added: (font) => font.kind === "added",
        large: (font) => font.size > LARGE_DOWNLOAD,
        startProgress: (font) => ({ done: 0, total: font.size || null }),
        downloading: () => false,
        showError,
        clearError,
        afterUse: tellFrames,
        afterRemove: (font) => {
          if (font.current) tellFrames();
        },
      });
      redrawRow = card.redrawRow;

      const form = card.addForm({
        placeholder: L("sf.url_placeholder"),
        addedOf: (fonts) => fonts.fonts[fonts.fonts.length - 1],
      });

      const done = button(L("common.close"), "primary");
      on(done, "click", () => close(null));
      const actions = make("div", "card-actions");
      actions.append(done);
      root.append(heading(L("sf.heading")), make("p", "card-sub", L("sf.sub")), rows, form, error,
        make("p", "sf-note", L("sf.note")), actions);
      draw();
      done.focus({ preventScroll: true });
      return {};
    });
  } finally {
    open = false;
    redrawRow = () => {};
    if (typeof unlisten === "function") unlisten();
  }
}

provide("/soundfonts", cmdSoundfonts);
