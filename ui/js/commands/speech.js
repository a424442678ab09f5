// The /speech card: the listening models and the voices, downloads with a progress bar that can be cancelled
// (an interrupted one resumes), choosing the model apps use, going back to the system's voices, deleting or
// removing a model, and adding one from a link or a file. Also the caption line that follows the model
// offered to an app that started listening ("speech://offer").
import { call, listen } from "../core/api.js";
import { L } from "../core/i18n.js";
import { button, heading, make, showOverlay } from "../overlays.js";
import { flash } from "../stage/layout.js";
import { downloadCard } from "./download-card.js";
import { provide } from "./registry.js";
import { aboutText, detailText, downloadLabel, LARGE, nameText, sizeText, spErr } from "./speech-parts.js";

/** How the offered model's download is coming along, in the front task's caption line. */
export function showSpeechOffer(payload) {
  const { name, done, total, error } = payload || {};
  if (error) {
    flash(spErr(error), true);
    return;
  }
  if (total && done >= total) {
    flash(L("sp.downloaded", { name }));
    return;
  }
  flash(L("sp.downloading", { name, pct: total ? Math.round((done / total) * 100) : 0 }));
}

/** Opens the card; answers when it closes. */
export async function cmdSpeech() {
  let view = null;
  const progress = new Map();
  let onScreen = false;
  let redraw = () => {};
  let redrawRow = () => {};
  const stops = [];
  const stopListening = () => {
    for (const stop of stops.splice(0)) if (typeof stop === "function") stop();
  };
  const refresh = async () => {
    try {
      view = await call("speech_list");
    } catch {
      // The old view stays.
    }
  };
  stops.push(
    await listen("speech://progress", ({ payload }) => {
      if (!payload || !payload.id) return;
      progress.set(payload.id, { done: payload.done || 0, total: payload.total || null });
      redrawRow(payload.id);
    }),
  );
  stops.push(
    await listen("speech://finished", async ({ payload }) => {
      if (!payload || !payload.id) return;
      progress.delete(payload.id);
      await refresh();
      if (onScreen) redraw();
    }),
  );
  try {
    view = await call("speech_list");
  } catch (e) {
    stopListening();
    flash(spErr(e), true);
    return;
  }
  for (const id of view.downloading || []) if (!progress.has(id)) progress.set(id, { done: 0, total: null });

  try {
    await showOverlay("speech", (root, close, signal) => {
      root.classList.add("soundfonts-card", "speech-card");
      onScreen = true;
      const on = (target, type, fn) => target.addEventListener(type, fn, { signal });
      // Each column has its error line right under its add form, so that an error shows where the person
      // acted; it is scrolled into view, since a long list can push it below the card's edge.
      const errors = new Map(
        ["listen", "speak"].map((kind) => {
          const line = make("div", "sf-error sp-error");
          line.dataset.kind = kind;
          line.hidden = true;
          return [kind, line];
        }),
      );
      const showError = (e, kind) => {
        const line = errors.get(kind);
        line.textContent = spErr(e);
        line.hidden = false;
        line.scrollIntoView({ block: "nearest" });
      };
      const clearError = () => {
        for (const line of errors.values()) {
          line.hidden = true;
          line.textContent = "";
        }
      };
      const isVoice = (id) => (view.voices || []).some((v) => v.id === id);
      const kindOf = (id) => (isVoice(id) ? "speak" : "listen");
      const modelOf = (id) => [...(view.models || []), ...(view.voices || [])].find((m) => m.id === id);

      function systemRow() {
        const row = make("li", "sf-row sp-system");
        const anyVoice = (view.voices || []).some((v) => v.current);
        if (!anyVoice) row.classList.add("current");
        const text = make("div", "sf-text");
        text.append(make("strong", "sf-name", L("sp.system")), make("div", "sf-about", L("sp.system_about")));
        const box = make("div", "sf-actions");
        if (!anyVoice) box.append(make("span", "sf-badge", L("sp.in_use")));
        else {
          const use = button(L("sp.use"), "primary sf-use");
          on(use, "click", async () => {
            clearError();
            try {
              view = await call("speech_use_system_voices");
            } catch (e) {
              showError(e, "speak");
              return;
            }
            draw();
          });
          box.append(use);
        }
        row.append(text, box);
        return row;
      }

      const listening = make("ul", "sf-list sp-models");
      const speaking = make("ul", "sf-list sp-voices");
      const disk = make("p", "sp-disk");
      function draw() {
        listening.replaceChildren(...(view.models || []).map(card.rowOf));
        speaking.replaceChildren(systemRow(), ...(view.voices || []).map(card.rowOf));
        disk.textContent = view.disk_used ? L("sp.disk", { size: sizeText(view.disk_used) }) : L("sp.disk_none");
      }
      const card = downloadCard({
        root,
        on,
        progress,
        isOpen: () => onScreen,
        draw,
        commands: {
          download: "speech_download",
          cancel: "speech_cancel",
          use: "speech_use",
          remove: "speech_delete",
          addLink: "speech_add_link",
          addFile: "speech_add_file",
        },
        take: (answer) => (view = answer),
        modelOf,
        words: {
          inUse: () => L("sp.in_use"),
          use: () => L("sp.use"),
          remove: () => L("sp.remove"),
          largeConfirm: (values) => L("sp.large_confirm", values),
          downloaded: (values) => L("sp.downloaded", values),
          downloadFailed: (values) => L("sp.download_failed", values),
          removeConfirm: (values) => L("sp.remove_confirm", values),
          deleteConfirm: (values) => L("sp.delete_confirm", values),
          added: (values) => L("sp.added", values),
          addUrl: () => L("sp.add_url"),
          addFile: () => L("sp.add_file"),
        },
        nowUsing: (values, model) => {
          const voice = isVoice(model.id);
          return L(voice ? "sp.now_speaking" : "sp.now_using", values);
        },
        name: nameText,
        texts: (model) => [make("strong", "sf-name", nameText(model)), make("div", "sf-about", aboutText(model)),
          make("div", "sf-meta", detailText(model))],
        downloadLabel,
        installed: (model) => model.installed,
        removable: (model) => model.added || model.installed || model.partial,
        added: (model) => model.added,
        large: (model) => {
          const size = Number(model.size) || 0;
          return !!size && size - (Number(model.partial) || 0) > LARGE;
        },
        startProgress: (model) => ({ done: Number(model.partial) || 0, total: Number(model.size) || null }),
        downloading: (id) => (view.downloading || []).includes(id),
        // An error shows under the form of the column the person acted in.
        showError: (e, where) => showError(e, typeof where === "string" ? where : kindOf(where.id)),
        clearError,
        holdCancelAtEnd: true,
        afterFailedDownload: refresh,
      });
      redraw = draw;
      redrawRow = card.redrawRow;

      const addForm = (kind) =>
        card.addForm({
          className: "sf-add sp-add",
          kind,
          args: { kind },
          placeholder: L(kind === "listen" ? "sp.listen_url_placeholder" : "sp.speak_url_placeholder"),
          addedOf: (_, id) => modelOf(id),
        });

      const columns = make("div", "sp-columns");
      const listenColumn = make("section", "sp-column");
      listenColumn.append(make("h3", "", L("sp.listening")), make("p", "card-sub", L("sp.sub")), listening,
        addForm("listen"), errors.get("listen"));
      const speakColumn = make("section", "sp-column");
      speakColumn.append(make("h3", "", L("sp.speaking")), make("p", "card-sub", L("sp.speak_sub")), speaking,
        addForm("speak"), errors.get("speak"));
      columns.append(listenColumn, speakColumn);
      const done = button(L("common.close"), "primary");
      on(done, "click", () => close(null));
      const actions = make("div", "card-actions");
      actions.append(done);
      root.append(heading(L("sp.heading")), columns, disk, make("p", "sf-note", L("sp.note")), actions);
      draw();
      done.focus({ preventScroll: true });
      return {};
    });
  } finally {
    onScreen = false;
    redraw = () => {};
    redrawRow = () => {};
    stopListening();
  }
}

provide("/speech", cmdSpeech);
