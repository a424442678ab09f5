// A fake holder for app frames in headless Chromium: a loopback server that serves a holder page and app
// pages made as the widget scheme makes them (the kit's stylesheets and the frame scripts of ui/frame/ in
// the head, "_openui.js" after them for an OpenUI page), on another origin than the holder. The holder
// answers the frames' calls from a table the test sets and keeps what it was asked and told.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { UI_ROOT } from "../page-globals.mjs";
import { openBrowser } from "./browser.mjs";

export const BUNDLES = process.env.BRELIN_UI_BUNDLES || path.join(UI_ROOT, "..", "build", "ui-bundles");
export const SOUNDFONT = "/usr/share/sounds/sf2/TimGM6mb.sf2";
const frameFile = (name) => fs.readFileSync(path.join(UI_ROOT, "frame", name), "utf8");

/**
 * The head the widget scheme puts into every app page (app/pages/widget_pages.cpp: runtime_insert and
 * page_response), on lines of its own after line `from` of the page, the runtime told where they are, with the
 * theme's style element when one is given (widget_pages.cpp: theme_style).
 */
export function headInsert({ openui = false, from = 1, theme = "" } = {}) {
  let out = '\n<meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1">';
  out += `<style id="vq-tokens">${frameFile("tokens.css")}</style><style id="vq-blocks">${frameFile("blocks.css")}</style>`;
  for (const script of ["pure.js", "runtime.js", "media.js", "kit.js"]) {
    out += `${script === "runtime.js" ? "<script data-insert-lines>" : "<script>"}${frameFile(script)}</script>`;
  }
  out += theme;
  if (openui) out += '<script src="/_openui.js?v=1"></script>';
  out += "\n";
  const added = out.split("\n").length - 1;
  return out.replace("<script data-insert-lines>", `<script data-insert-lines="${from} ${added}">`);
}

/** An app page as served: `body` under the head insert. */
export const appPage = (body, options) =>
  `<!doctype html><html><head>${headInsert(options)}</head><body>${body}</body></html>`;

/** The OpenUI app page of a program (core/openui/openui_page.cpp: openui_page), as served. */
export function openUiPage(title, program) {
  const code = program.trim().replace(/<\/script/gi, "<\\/script");
  return `<!doctype html>\n<html><head>${headInsert({ openui: true, from: 2 })}<title>${title}</title></head>\n<body>\n` +
    `<script type="text/openui" id="openui-src">\n${code}\n</script>\n</body></html>\n`;
}

const HOLDER = `<!doctype html><html><head><meta charset="utf-8"></head><body><script>
window.calls = []; window.errors = []; window.stored = new Map(); window.answers = {};
window.answer = (method, args) => {
  if (method === "storage_get") return window.stored.has(args.key) ? window.stored.get(args.key) : null;
  if (method === "storage_set") { window.stored.set(args.key, args.value); return null; }
  const given = window.answers[method];
  if (given === undefined) throw "Unknown method " + method;
  if (given && given.error) throw given.error;
  return typeof given === "function" ? given(args) : given;
};
addEventListener("message", (e) => {
  const m = e.data;
  if (!m || typeof m.__moxalt !== "string") return;
  if (m.__moxalt === "error") window.errors.push(m.message);
  if (m.__moxalt !== "call") return;
  window.calls.push({ method: m.method, args: m.args });
  Promise.resolve().then(() => window.answer(m.method, m.args)).then(
    (value) => e.source.postMessage({ __moxalt: "result", id: m.id, ok: true, value }, "*"),
    (error) => e.source.postMessage({ __moxalt: "result", id: m.id, ok: false, error: String(error) }, "*"));
});
window.load = (src) => new Promise((resolve) => {
  const frame = document.createElement("iframe");
  frame.sandbox = "allow-scripts allow-same-origin";
  frame.allow = "microphone; camera; autoplay";
  frame.src = src;
  frame.addEventListener("load", () => resolve(), { once: true });
  document.body.replaceChildren(frame);
});
</script></body></html>`;

/** Starts the holder's server; `pages` maps a name to the page served at "/app/<name>". */
export function startHolder() {
  const pages = new Map();
  const requests = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    requests.push(url.pathname);
    const send = (type, body) => {
      res.writeHead(200, { "content-type": type, "access-control-allow-origin": "*" });
      res.end(body);
    };
    if (url.pathname === "/holder.html") return send("text/html; charset=utf-8", HOLDER);
    if (url.pathname.startsWith("/app/") && pages.has(url.pathname.slice(5))) {
      return send("text/html; charset=utf-8", pages.get(url.pathname.slice(5)));
    }
    const bundle = /^\/(_openui|_synth|_synth_worklet)\.js$/.exec(url.pathname);
    if (bundle && fs.existsSync(path.join(BUNDLES, bundle[1] + ".js"))) {
      return send("text/javascript", fs.readFileSync(path.join(BUNDLES, bundle[1] + ".js")));
    }
    if (url.pathname === "/_soundfont/timgm6mb" && fs.existsSync(SOUNDFONT)) {
      return send("application/octet-stream", fs.readFileSync(SOUNDFONT));
    }
    res.writeHead(404);
    res.end("not found");
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const port = server.address().port;
      resolve({
        pages,
        requests,
        holderUrl: `http://127.0.0.1:${port}/holder.html`,
        appUrl: (name) => `http://localhost:${port}/app/${name}`,
        // A connection the browser opened ahead and never used would hold the close for a minute and more.
        close: () => {
          server.closeAllConnections();
          return new Promise((done) => server.close(done));
        },
      });
    });
  });
}

/** Loads page `name` into the holder's frame and gives its Playwright frame once the runtime runs. */
export async function openApp(page, holder, name, html) {
  holder.pages.set(name, html);
  await page.evaluate((src) => window.load(src), holder.appUrl(name));
  for (let i = 0; i < 400; i++) {
    const frame = page.frames().find((f) => f.url() === holder.appUrl(name));
    if (frame && (await frame.evaluate(() => !!window.vq).catch(() => false))) return frame;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error("the app frame never started: " + name);
}

/**
 * A browser (with any further switches), the holder's server and the holder page loaded in a tab, for a suite:
 * `held.browser`, `held.holder` and `held.page` exist once `before` has run; `after` closes them.
 */
export function holderSuite(before, after, extraArgs = []) {
  const held = {};
  before(async () => {
    held.browser = await openBrowser(extraArgs);
    held.holder = await startHolder();
    held.page = await held.browser.newPage();
    await held.page.goto(held.holder.holderUrl);
  });
  after(async () => {
    await held.page?.close();
    await held.browser?.close();
    await held.holder?.close();
  });
  return held;
}
