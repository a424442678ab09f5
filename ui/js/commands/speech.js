// The /speech card: the listening models and the voices, downloads with a progress bar that can be cancelled
// (an interrupted one resumes), choosing the model apps use, going back to the system's voices, deleting or
// removing a model, and adding one from a link or a file. Also the caption line that follows the model
// offered to an app that started listening ("speech://offer").
import { call, listen } from "../core/api.js";
import { L, rawErr } from "../core/i18n.js";
import { button, heading, make, showOverlay } from "../overlays.js";
import { flash } from "../stage/layout.js";
import { provide } from "./registry.js";
import {
  aboutText,
  CANCELLED,
  detailText,
  downloadLabel,
  LARGE,
  nameText,
  progressPercent,
  progressText,
  sizeText,
  spErr,
} from "./speech-parts.js";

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

      function progressBox(model, box) {
        const state = progress.get(model.id);
        const bar = make("progress", "sf-progress");
        bar.max = 100;
        if (state.total) bar.value = progressPercent(state);
        else bar.removeAttribute("value");
        const cancel = button(L("common.cancel"), "sf-cancel");
        cancel.disabled = !!state.total && progressPercent(state) >= 100;
        on(cancel, "click", async () => {
          clearError();
          try {
            await call("speech_cancel", { id: model.id });
          } catch (e) {
            showError(e, kindOf(model.id));
          }
        });
        box.append(bar, make("span", "sf-percent", progressText(state)), cancel);
      }

      function buttonsOf(model) {
        const box = make("div", "sf-actions");
        if (progress.has(model.id)) {
          progressBox(model, box);
          return box;
        }
        if (model.current) box.append(make("span", "sf-badge", L("sp.in_use")));
        else if (model.installed) {
          const use = button(L("sp.use"), "primary sf-use");
          on(use, "click", () => useModel(model));
          box.append(use);
        }
        if (!model.installed && model.url) {
          const get = button(downloadLabel(model), "sf-download");
          on(get, "click", () => download(model));
          box.append(get);
        }
        if (model.added || model.installed || model.partial) {
          const remove = button(model.added ? L("sp.remove") : L("common.delete"), "sf-delete");
          on(remove, "click", () => removeModel(model));
          box.append(remove);
        }
        return box;
      }

      function rowOf(model) {
        const row = make("li", "sf-row" + (model.current ? " current" : ""));
        row.dataset.id = model.id;
        const text = make("div", "sf-text");
        text.append(make("strong", "sf-name", nameText(model)), make("div", "sf-about", aboutText(model)),
          make("div", "sf-meta", detailText(model)));
        row.append(text, buttonsOf(model));
        return row;
      }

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

      function addForm(kind) {
        const form = make("form", "sf-add sp-add");
        form.dataset.kind = kind;
        const field = make("input", "sf-url");
        field.type = "url";
        field.placeholder = L(kind === "listen" ? "sp.listen_url_placeholder" : "sp.speak_url_placeholder");
        const addLink = button(L("sp.add_url"), "sf-add-url");
        addLink.type = "submit";
        const addFile = button(L("sp.add_file"), "sf-add-file");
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
            answer = await call("speech_add_link", { kind, url });
          } catch (e) {
            showError(e, kind);
            return;
          }
          [view] = answer;
          field.value = "";
          draw();
          const model = modelOf(answer[1]);
          if (model && !model.installed && !(view.downloading || []).includes(model.id)) download(model);
        });
        on(addFile, "click", async () => {
          clearError();
          for (const el of form.elements) el.disabled = true;
          try {
            const answer = await call("speech_add_file", { kind });
            if (answer) {
              [view] = answer;
              draw();
              const model = modelOf(answer[1]);
              if (model) flash(L("sp.added", { name: nameText(model) }));
            }
          } catch (e) {
            showError(e, kind);
          } finally {
            for (const el of form.elements) el.disabled = false;
          }
        });
        return form;
      }

      const listening = make("ul", "sf-list sp-models");
      const speaking = make("ul", "sf-list sp-voices");
      const disk = make("p", "sp-disk");
      function draw() {
        listening.replaceChildren(...(view.models || []).map(rowOf));
        speaking.replaceChildren(systemRow(), ...(view.voices || []).map(rowOf));
        disk.textContent = view.disk_used ? L("sp.disk", { size: sizeText(view.disk_used) }) : L("sp.disk_none");
      }
      redraw = draw;
      redrawRow = (id) => {
        const model = modelOf(id);
        const row = root.querySelector(`li.sf-row[data-id="${CSS.escape(id)}"]`);
        if (model && row) row.replaceWith(rowOf(model));
      };

      async function download(model) {
        const size = Number(model.size) || 0;
        const partial = Number(model.partial) || 0;
        const name = nameText(model);
        const kind = kindOf(model.id);
        if (size && size - partial > LARGE &&
          !(await window.confirm(L("sp.large_confirm", { name, size: sizeText(size) }))))
          return;
        clearError();
        progress.set(model.id, { done: partial, total: size || null });
        redrawRow(model.id);
        try {
          view = await call("speech_download", { id: model.id });
          flash(L("sp.downloaded", { name }));
        } catch (e) {
          if (rawErr(e) !== CANCELLED) {
            showError(e, kind);
            flash(L("sp.download_failed", { name }), true);
          }
          await refresh();
        }
        progress.delete(model.id);
        if (onScreen) draw();
      }

      async function useModel(model) {
        clearError();
        const voice = isVoice(model.id);
        try {
          view = await call("speech_use", { id: model.id });
        } catch (e) {
          showError(e, voice ? "speak" : "listen");
          return;
        }
        flash(L(voice ? "sp.now_speaking" : "sp.now_using", { name: nameText(model) }));
        draw();
      }

      async function removeModel(model) {
        clearError();
        const question = model.added ? "sp.remove_confirm" : "sp.delete_confirm";
        const kind = kindOf(model.id);
        if (!(await window.confirm(L(question, { name: nameText(model) })))) return;
        try {
          view = await call("speech_delete", { id: model.id });
        } catch (e) {
          showError(e, kind);
          return;
        }
        draw();
      }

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
      done.focus();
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
