// The gallery's ratings panel with its comments ("rate-comment"), and the Report and Block menu of a tile.
// Both open inside the gallery card, so that Escape can close them before the gallery itself.
import { call } from "../core/api.js";
import { errText, L } from "../core/i18n.js";
import { ago } from "../core/util.js";
import { button, make, selectBox } from "../overlays.js";
import { flash } from "../stage/layout.js";
import { armButton } from "./share-kit.js";

export const REPORT_REASONS = ["spam", "offensive", "broken", "copyright", "other"];
const COMMENT_MAX = 1000;
const REPORT_MAX = 1000;

/** Five stars as text, filled up to a whole number of stars. */
const starText = (n) => "★".repeat(n) + "☆".repeat(5 - n);

/** The report form for an app, or for one person's comment on it when `userId` is given. */
function reportForm(app, userId, done) {
  const form = make("div", "report-form");
  const reason = selectBox("report-reason", REPORT_REASONS.map((r) => [r, L("report.reason." + r)]));
  const message = document.createElement("textarea");
  message.className = "report-message";
  message.maxLength = REPORT_MAX;
  message.placeholder = L("report.message");
  const error = make("p", "card-error");
  error.hidden = true;
  const send = button(L("report.send"), "primary report-send");
  send.addEventListener("click", async () => {
    send.disabled = true;
    try {
      const args = { owner: app.owner, id: app.id, reason: reason.value, message: message.value.trim() };
      if (userId) args.userId = userId;
      await call("report_public_app", args);
      flash(L("report.sent"));
      done();
    } catch (e) {
      send.disabled = false;
      error.textContent = errText(e);
      error.hidden = false;
    }
  });
  form.append(make("div", "report-head", L(userId ? "report.comment_heading" : "report.heading")), reason, message, error, send);
  return form;
}

/**
 * The Report and Block menu of a tile in `host`. `onBlocked` runs after the owner is blocked. Answers
 * { el, close }.
 */
export function reportMenu(app, { onBlocked, onClose }) {
  const menu = make("div", "report-menu");
  menu.setAttribute("role", "menu");
  // The menu sits inside its tile: its clicks and keys are not the tile's.
  for (const type of ["click", "keydown"]) menu.addEventListener(type, (e) => e.stopPropagation());
  const close = () => {
    menu.remove();
    onClose();
  };
  const report = button(L("report.app"), "report-open");
  const name = app.owner_name || L("block.this_person");
  const block = button(L("block.person", { name }), "block-person");
  report.addEventListener("click", () => menu.replaceChildren(reportForm(app, null, close)));
  armButton(
    block,
    async () => {
      await call("block_person", { user: app.owner, block: true });
      flash(L("block.done", { name }));
      close();
      onBlocked();
    },
    (e) => flash(errText(e), true),
  );
  menu.append(report, block);
  return { el: menu, close };
}

/**
 * The ratings of a public app with their comments, and the person's own stars and comment (not on their own
 * apps). `onRated` runs after the person's rating changed. Answers { el, close }.
 */
export function ratingsPanel(app, { canReport, onRated, onClose }) {
  const panel = make("div", "rate-comment");
  panel.setAttribute("role", "dialog");
  const close = () => {
    panel.remove();
    onClose();
  };
  const x = button("✕", "icon-btn rate-close");
  x.setAttribute("aria-label", L("common.close"));
  x.addEventListener("click", close);
  const list = make("div", "rate-list", L("rating.loading"));
  panel.append(x, make("h3", "rate-head", L("rating.heading", { title: app.title || "" })), list);

  let mineNow = null;
  const own = make("div", "rate-own");
  if (!app.mine) panel.append(own);

  function drawOwn() {
    let stars = mineNow ? mineNow.stars : 0;
    const row = make("div", "rate-stars");
    const buttons = [1, 2, 3, 4, 5].map((n) => {
      const b = button("★", "rate-star");
      b.dataset.stars = String(n);
      b.setAttribute("aria-label", L("rating.stars", { n }));
      b.addEventListener("click", () => {
        stars = n;
        paint();
      });
      return b;
    });
    const paint = () => buttons.forEach((b, i) => b.classList.toggle("on", i < stars));
    paint();
    row.append(...buttons);
    const comment = document.createElement("textarea");
    comment.className = "rate-text";
    comment.maxLength = COMMENT_MAX;
    comment.placeholder = L("rating.comment");
    comment.value = mineNow ? mineNow.comment || "" : "";
    const error = make("p", "card-error");
    error.hidden = true;
    const send = async (n) => {
      await call("rate_public_app", { owner: app.owner, id: app.id, stars: n, comment: n ? comment.value.trim() : "" });
      flash(L(n ? "rating.saved" : "rating.removed"));
      onRated();
      load();
    };
    const save = button(L("rating.save"), "primary rate-save");
    save.addEventListener("click", async () => {
      if (!stars) {
        error.textContent = L("rating.pick");
        error.hidden = false;
        return;
      }
      save.disabled = true;
      try {
        await send(stars);
      } catch (e) {
        save.disabled = false;
        error.textContent = errText(e);
        error.hidden = false;
      }
    });
    own.replaceChildren(make("div", "rate-own-head", L("rating.yours")), row, comment, error, save);
    if (mineNow) {
      const remove = button(L("rating.remove"), "rate-remove");
      armButton(remove, () => send(0), (e) => flash(errText(e), true));
      own.append(remove);
    }
  }

  async function load() {
    let ratings;
    try {
      ratings = await call("list_app_ratings", { owner: app.owner, id: app.id });
    } catch (e) {
      list.textContent = errText(e);
      return;
    }
    mineNow = ratings.find((r) => r.mine) || null;
    list.replaceChildren();
    if (!ratings.length) list.textContent = L("rating.none");
    for (const r of ratings) {
      const row = make("div", "rate-row");
      const head = make("div", "rate-row-head");
      head.append(
        make("span", "rate-row-stars", starText(Math.max(0, Math.min(5, r.stars | 0)))),
        make("span", "rate-row-name", r.mine ? L("rating.you") : r.user_name || L("rating.someone")),
        make("span", "rate-row-when", ago(r.updated)),
      );
      row.append(head);
      if (r.comment) row.append(make("p", "rate-row-comment", r.comment));
      if (canReport && !r.mine && r.comment) {
        const report = button(L("report.comment"), "rate-report");
        report.addEventListener("click", () => row.replaceChildren(head, reportForm(app, r.user_id, () => row.remove())));
        row.append(report);
      }
      list.append(row);
    }
    if (!app.mine) drawOwn();
  }
  load();
  return { el: panel, close };
}
