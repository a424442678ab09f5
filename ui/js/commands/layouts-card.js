// View > Layouts: the saved layouts with a small picture of each (open, export, delete with Undo), saving the
// screen, importing a file, and drawing a layout by splitting a window to its right or below it, to save or
// open as empty windows. Questions the card needs while it is open (a taken name) are asked inside it: one
// card shows at a time.
import { call } from "../core/api.js";
import { errText, L } from "../core/i18n.js";
import { showOverlay } from "../overlays.js";
import { flash } from "../stage/layout.js";
import { front } from "../stage/tasks.js";
import { addedNote, exportLayout, importLayout, openLayout, saveDrawn, saveScreen } from "./layouts.js";

// A drawn screen holds at most this many windows, as every screen does.
const MAX_WINDOWS = 100;

/** An element with a class and a text. */
export function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

/** A button with a text, a class and, for icon buttons, a title that is also its label. */
export function button(text, cls = "", title = "") {
  const b = el("button", cls, text);
  b.type = "button";
  if (title) {
    b.title = title;
    b.setAttribute("aria-label", title);
  }
  return b;
}

/** The leaves of a tree in reading order. */
export function leaves(node) {
  return typeof node === "number" ? [node] : node.children.flatMap(leaves);
}

/** The tree with window `n` split in two toward `split` ("right" or "down"); windows renumbered in reading order. */
export function splitLeaf(tree, n, split) {
  const next = leaves(tree).length;
  const grow = (node) =>
    typeof node === "number"
      ? node === n
        ? { split, sizes: [50, 50], children: [node, next] }
        : node
      : { ...node, children: node.children.map(grow) };
  return renumber(grow(tree));
}

function renumber(tree) {
  let at = 0;
  const walk = (node) => (typeof node === "number" ? at++ : { ...node, children: node.children.map(walk) });
  return walk(tree);
}

/** A picture of a tree: boxes in the split's direction, each as wide or tall as its share. */
function picture(node, tile) {
  if (typeof node === "number") return tile(node);
  const box = el("div", "lay-split lay-" + node.split);
  node.children.forEach((child, i) => {
    const part = picture(child, tile);
    part.style.flex = `${node.sizes[i] || 1} 1 0`;
    box.append(part);
  });
  return box;
}

function windowsText(count) {
  return count === 1 ? L("layouts.one_window") : L("layouts.windows", { n: count });
}

/** Opens the layouts card. */
export function cmdLayouts() {
  return showOverlay("layouts", (root, close, signal) => {
    root.classList.add("layouts-card");
    const on = (target, type, fn) => target.addEventListener(type, fn, { signal });
    const list = el("div", "lay-list");
    const note = el("div", "lay-note");
    note.hidden = true;
    const ask = el("div", "lay-ask");
    ask.hidden = true;

    // A short note in the card, with an action button when one is given.
    function tell(text, action, error = false) {
      note.replaceChildren(el("span", "", text));
      note.classList.toggle("error", error);
      if (action) {
        const b = button(action.label, "lay-undo");
        on(b, "click", action.run);
        note.append(b);
      }
      note.hidden = false;
    }
    const fail = (e) => tell(errText(e), null, true);

    // The taken-name question, inside the card.
    function askTaken(name) {
      return new Promise((resolve) => {
        const keep = button(L("layouts.keep_both"));
        const replace = button(L("layouts.replace"), "primary");
        const cancel = button(L("common.cancel"));
        const answer = (value) => () => {
          ask.hidden = true;
          ask.replaceChildren();
          resolve(value);
        };
        on(keep, "click", answer("keep_both"));
        on(replace, "click", answer("replace"));
        on(cancel, "click", answer(null));
        ask.replaceChildren(el("span", "", L("layouts.taken", { name })), cancel, keep, replace);
        ask.hidden = false;
        replace.focus();
      });
    }

    async function refresh() {
      let layouts;
      try {
        layouts = await call("layout_list");
      } catch (e) {
        fail(e);
        return;
      }
      list.replaceChildren();
      if (!layouts.length) list.append(el("p", "lay-empty", L("layouts.empty")));
      for (const layout of layouts) list.append(row(layout));
    }

    function row(layout) {
      const r = el("div", "lay-row");
      r.dataset.name = layout.name;
      const thumb = picture(layout.tree, () => el("div", "lay-tile"));
      thumb.classList.add("lay-thumb");
      const text = el("div", "lay-text");
      text.append(el("div", "lay-name", layout.name));
      const meta = [windowsText(layout.windows)];
      if (layout.saved) meta.push(L("layouts.saved_on", { day: layout.saved }));
      text.append(el("div", "lay-meta", meta.join(" · ")));
      const open = button(L("common.open"), "primary lay-open");
      const share = button(L("layouts.export"), "lay-export");
      const remove = button("✕", "icon-btn lay-delete", L("common.delete"));
      on(open, "click", () => {
        close(null);
        openLayout({ name: layout.name }).catch((e) => flash(e, true));
      });
      on(share, "click", async () => {
        try {
          const path = await exportLayout(layout.name);
          if (path) tell(L("layouts.exported", { path }));
        } catch (e) {
          fail(e);
        }
      });
      on(remove, "click", async () => {
        try {
          const kept = await call("layout_delete", { name: layout.name });
          await refresh();
          tell(L("layouts.deleted", { name: layout.name }), {
            label: L("common.undo"),
            run: async () => {
              try {
                const added = await call("layout_restore", { text: kept });
                await refresh();
                tell(addedNote(added, "restored"));
              } catch (e) {
                fail(e);
              }
            },
          });
        } catch (e) {
          fail(e);
        }
      });
      r.append(thumb, text, open, share, remove);
      return r;
    }

    // Saving what is on screen.
    const screenRow = el("div", "lay-screen");
    const screenName = el("input", "lay-name-input");
    screenName.placeholder = L("layouts.name");
    screenName.spellcheck = false;
    const saveScreenBtn = button(L("layouts.save_screen"));
    screenRow.append(screenName, saveScreenBtn);
    screenRow.hidden = !front.extras || front.extras.length === 0;
    on(saveScreenBtn, "click", async () => {
      const name = screenName.value.trim();
      if (!name) return screenName.focus();
      try {
        const used = await saveScreen(name, { ask: askTaken });
        if (used === null) return;
        await refresh();
        tell(L("layouts.saved", { name: used }));
      } catch (e) {
        fail(e);
      }
    });

    // Drawing a layout.
    let tree = 0;
    const draw = el("section", "lay-draw");
    const canvas = el("div", "lay-canvas");
    const drawName = el("input", "lay-name-input");
    drawName.placeholder = L("layouts.name");
    drawName.spellcheck = false;
    const saveDrawnBtn = button(L("common.save"));
    const openDrawnBtn = button(L("layouts.open_drawn"), "primary");
    const reset = button(L("layouts.reset"));
    const drawRow = el("div", "lay-draw-row");
    drawRow.append(drawName, reset, saveDrawnBtn, openDrawnBtn);
    draw.append(el("h3", "", L("layouts.draw")), el("p", "card-sub", L("layouts.draw_note")), canvas, drawRow);

    function paint() {
      const full = leaves(tree).length >= MAX_WINDOWS;
      canvas.replaceChildren(
        picture(tree, (n) => {
          const tile = el("div", "lay-tile lay-drawn");
          tile.dataset.window = String(n);
          tile.append(el("span", "lay-num", String(n)));
          const right = button("⇥", "icon-btn lay-split-right", L("layouts.split_right"));
          const down = button("⤓", "icon-btn lay-split-down", L("layouts.split_down"));
          right.disabled = down.disabled = full;
          on(right, "click", () => {
            tree = splitLeaf(tree, n, "right");
            paint();
          });
          on(down, "click", () => {
            tree = splitLeaf(tree, n, "down");
            paint();
          });
          tile.append(right, down);
          return tile;
        }),
      );
      const single = typeof tree === "number";
      saveDrawnBtn.disabled = openDrawnBtn.disabled = single;
    }
    on(reset, "click", () => {
      tree = 0;
      paint();
    });
    on(saveDrawnBtn, "click", async () => {
      const name = drawName.value.trim();
      if (!name) return drawName.focus();
      try {
        const used = await saveDrawn(name, tree, { ask: askTaken });
        if (used === null) return;
        await refresh();
        tell(L("layouts.saved", { name: used }));
      } catch (e) {
        fail(e);
      }
    });
    on(openDrawnBtn, "click", () => {
      const drawn = tree;
      close(null);
      openLayout({ tree: drawn }).catch((e) => flash(e, true));
    });

    const actions = el("div", "card-actions");
    const importBtn = button(L("layouts.import"));
    const done = button(L("common.close"));
    on(importBtn, "click", async () => {
      try {
        const added = await importLayout();
        if (!added) return;
        await refresh();
        tell(addedNote(added, "imported"));
      } catch (e) {
        fail(e);
      }
    });
    on(done, "click", () => close(null));
    actions.append(importBtn, el("span", "spacer"), done);

    root.append(el("h2", "card-head", L("layouts.heading")), list, note, ask, screenRow, draw, actions);
    paint();
    refresh();
    done.focus({ preventScroll: true });
  });
}
