// What the cards of downloadable models share (the soundfonts card, the speech card): a row per model with its
// buttons, a progress bar with Cancel while it downloads, the download with its large-size question, Use,
// Delete or Remove, and a form that adds a model from a link or a file. Each card keeps its own words,
// commands, list and layout, and gives here what tells its models apart.
import { call } from "../core/api.js";
import { L, rawErr } from "../core/i18n.js";
import { button, make } from "../overlays.js";
import { flash } from "../stage/layout.js";
import { CANCELLED, progressPercent, progressText, sizeText } from "./speech-parts.js";

/**
 * The rows and actions of one open card. `card` gives:
 * - root, on(target, type, fn), progress (id → {done, total}), isOpen(), draw() (the whole card);
 * - commands: {download, cancel, use, remove, addLink, addFile}, each called with {id} (the add commands
 *   with the form's own arguments);
 * - take(list): the card's list becomes the answer of a command; modelOf(id);
 * - words: the card's texts, each a function of its placeholders' values: {inUse, use, remove, largeConfirm,
 *   downloaded, downloadFailed, removeConfirm, deleteConfirm, added, addUrl, addFile}; nowUsing(values,
 *   model) the flash after Use;
 * - name(model), texts(model) (the row's text column), downloadLabel(model), installed(model),
 *   removable(model), added(model) (Remove rather than Delete), large(model) (asks before downloading),
 *   startProgress(model) ({done, total} as a download starts), downloading(id) (the back end has it going);
 * - showError(e, model or form kind), clearError();
 * - holdCancelAtEnd: Cancel is disabled once the download is whole (it is being checked and installed);
 * - afterUse(model), afterRemove(model), afterFailedDownload(): what else the card does then.
 */
export function downloadCard(card) {
  const { on, progress, commands, words } = card;

  function progressBox(model, box) {
    const state = progress.get(model.id);
    const bar = make("progress", "sf-progress");
    bar.max = 100;
    if (state.total) bar.value = progressPercent(state);
    else bar.removeAttribute("value");
    const cancel = button(L("common.cancel"), "sf-cancel");
    cancel.disabled = !!card.holdCancelAtEnd && !!state.total && progressPercent(state) >= 100;
    on(cancel, "click", async () => {
      card.clearError();
      try {
        await call(commands.cancel, { id: model.id });
      } catch (e) {
        card.showError(e, model);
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
    if (model.current) box.append(make("span", "sf-badge", words.inUse()));
    else if (card.installed(model)) {
      const use = button(words.use(), "primary sf-use");
      on(use, "click", () => useModel(model));
      box.append(use);
    }
    if (!card.installed(model) && model.url) {
      const get = button(card.downloadLabel(model), "sf-download");
      on(get, "click", () => download(model));
      box.append(get);
    }
    if (card.removable(model)) {
      const remove = button(card.added(model) ? words.remove() : L("common.delete"), "sf-delete");
      on(remove, "click", () => removeModel(model));
      box.append(remove);
    }
    return box;
  }

  /** The row of a model; the current one is marked. */
  function rowOf(model) {
    const row = make("li", "sf-row" + (model.current ? " current" : ""));
    row.dataset.id = model.id;
    const text = make("div", "sf-text");
    text.append(...card.texts(model));
    row.append(text, buttonsOf(model));
    return row;
  }

  /** Draws one model's row again (its progress moved). */
  function redrawRow(id) {
    const model = card.modelOf(id);
    const row = card.root.querySelector(`li.sf-row[data-id="${CSS.escape(id)}"]`);
    if (model && row) row.replaceWith(rowOf(model));
  }

  async function download(model) {
    const name = card.name(model);
    if (card.large(model) && !(await window.confirm(words.largeConfirm({ name, size: sizeText(model.size) }))))
      return;
    card.clearError();
    progress.set(model.id, card.startProgress(model));
    redrawRow(model.id);
    try {
      card.take(await call(commands.download, { id: model.id }));
      flash(words.downloaded({ name }));
    } catch (e) {
      if (rawErr(e) !== CANCELLED) {
        card.showError(e, model);
        flash(words.downloadFailed({ name }), true);
      }
      await card.afterFailedDownload?.();
    }
    progress.delete(model.id);
    if (card.isOpen()) card.draw();
  }

  // Calls a row's command; its answer becomes the list. False when it failed (its error is shown).
  async function rowCommand(command, model) {
    try {
      card.take(await call(command, { id: model.id }));
      return true;
    } catch (e) {
      card.showError(e, model);
      return false;
    }
  }

  async function useModel(model) {
    card.clearError();
    if (!(await rowCommand(commands.use, model))) return;
    card.afterUse?.(model);
    flash(card.nowUsing({ name: card.name(model) }, model));
    card.draw();
  }

  async function removeModel(model) {
    card.clearError();
    const question = card.added(model) ? words.removeConfirm : words.deleteConfirm;
    if (!(await window.confirm(question({ name: card.name(model) })))) return;
    if (!(await rowCommand(commands.remove, model))) return;
    card.afterRemove?.(model);
    card.draw();
  }

  // An add command answers [list, id], or (a file's, in the soundfonts card) the list alone; null when the
  // person closed the file dialog.
  const listAndId = (answer) => (Array.isArray(answer) ? answer : [answer, null]);

  /**
   * The form that adds a model from a link or a file. `kind` names the form to the card's error line
   * (also its data-kind when given); `args` go with both add commands; `addedOf(list, id)` is the model a
   * file added.
   */
  function addForm({ className = "sf-add", kind, args = {}, placeholder, addedOf }) {
    const form = make("form", className);
    if (kind) form.dataset.kind = kind;
    const field = make("input", "sf-url");
    field.type = "url";
    field.placeholder = placeholder;
    const addLink = button(words.addUrl(), "sf-add-url");
    addLink.type = "submit";
    const addFile = button(words.addFile(), "sf-add-file");
    form.append(field, addLink, addFile);
    on(form, "submit", async (event) => {
      event.preventDefault();
      const url = field.value.trim();
      if (!url) {
        field.focus();
        return;
      }
      card.clearError();
      let answer;
      try {
        answer = await call(commands.addLink, { ...args, url });
      } catch (e) {
        card.showError(e, kind);
        return;
      }
      const [list, id] = listAndId(answer);
      card.take(list);
      field.value = "";
      card.draw();
      const model = card.modelOf(id);
      if (model && !card.installed(model) && !card.downloading(model.id)) download(model);
    });
    on(addFile, "click", async () => {
      card.clearError();
      for (const el of form.elements) el.disabled = true;
      try {
        const answer = await call(commands.addFile, args);
        if (answer) {
          const [list, id] = listAndId(answer);
          card.take(list);
          card.draw();
          const model = addedOf(list, id);
          if (model) flash(words.added({ name: card.name(model) }));
        }
      } catch (e) {
        card.showError(e, kind);
      } finally {
        for (const el of form.elements) el.disabled = false;
      }
    });
    return form;
  }

  return { rowOf, redrawRow, download, addForm };
}
