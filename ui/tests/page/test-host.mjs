// A loopback host for page tests: serves the page folder and answers the page's browser-mode calls
// (POST /v1/host/<command>, one event stream at /v1/host/events) from a scripted back end.
//
// Swapping in the real back end: a host that wraps the program's dispatcher needs to offer only the same three
// things (static files of ui/, the POST route answering JSON or an error text with a failure status, and the
// event stream) and `startTestHost`'s return shape ({ url, calls, push, close }); the tests talk to it over HTTP
// only.
import http from "node:http";
import fs from "node:fs/promises";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const UI_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
// The fonts are unpacked into the build folder at build time (ui/fonts.cmake), as the program embeds them.
const FONTS_ROOT = path.resolve(process.env.BRELIN_UI_FONTS || path.join(UI_ROOT, "../build/ui-fonts"));
// The launch-ceremony page is put together at build time too (ui/brand/brand.cmake).
const BRAND_ROOT = path.resolve(process.env.BRELIN_UI_BRAND || path.join(UI_ROOT, "../build/ui-brand"));
const BRAND_PAGE = "brand/launch-ceremony.html";
// GUN for shared data, unpacked at build time too (ui/gun.cmake).
const GUN_ROOT = path.resolve(process.env.BRELIN_UI_GUN || path.join(UI_ROOT, "../build/ui-gun"));

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".mp3": "audio/mpeg",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".ttf": "font/ttf",
  ".woff2": "font/woff2",
  ".webp": "image/webp",
  ".json": "application/json",
};

/**
 * A fresh local library's status record with nobody signed in and no model connected. It has an account on
 * the web service, so the first-run intro and tour stay away unless a test asks for them (`has_account` false);
 * `accounts` says that web service exists.
 */
export function localStatus(overrides = {}) {
  return {
    role: "administrator",
    chat: true,
    official_login: false,
    own_login: false,
    model_from_server: false,
    provider: null,
    ready: false,
    offline: false,
    storage: "local",
    has_account: true,
    accounts: true,
    auth: { required: false, signed_in: false },
    multitask: false,
    language: null,
    ...overrides,
  };
}

async function readAsset(urlPath) {
  // Same rule as the program's asset scheme: an unknown path gets the host page.
  let p = decodeURIComponent(urlPath).replace(/\/$/, "").replace(/^\//, "") || "index.html";
  const root = p.startsWith("fonts/")
    ? FONTS_ROOT
    : p.startsWith("vendor/gun/")
      ? GUN_ROOT
      : p === BRAND_PAGE
        ? BRAND_ROOT
        : UI_ROOT;
  for (const candidate of [p, p + ".html", p + "/index.html", "index.html"]) {
    const file = path.resolve(root, candidate);
    if (!file.startsWith(root + path.sep)) continue;
    try {
      return { body: await fs.readFile(file), type: TYPES[path.extname(file)] || "application/octet-stream" };
    } catch {
      // try the next form
    }
  }
  return null;
}

// Same rule as the program's asset scheme: "/locales/<code>.js" is the .js files of "locales/<code>/" (and
// `files` standing in for some), joined in name order, or nothing when there are none.
function readLanguage(urlPath, files) {
  const m = /^\/locales\/([a-z-]+)\.js$/.exec(urlPath);
  if (!m || existsSync(path.join(UI_ROOT, urlPath))) return null;
  const folder = `/locales/${m[1]}/`;
  const names = new Set(Object.keys(files).filter((f) => f.startsWith(folder)).map((f) => f.slice(folder.length)));
  try {
    for (const name of readdirSync(path.join(UI_ROOT, folder))) names.add(name);
  } catch {
    // no such language in the page folder
  }
  const areas = [...names].filter((name) => /^[^/]+\.js$/.test(name)).sort();
  if (!areas.length) return null;
  // Read at once: nine small files, where a hop through the thread pool for each would cost more than the read.
  const texts = areas.map((name) => files[folder + name] ?? readFileSync(path.join(UI_ROOT, folder, name), "utf8"));
  return { body: texts.map((text) => text + "\n").join(""), type: TYPES[".js"] };
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks)));
    req.on("error", reject);
  });
}

/**
 * Starts the host on a free loopback port. `status` is the status record; `commands` maps a command name to
 * (args, host) => answer (`host.headers`: the request's headers, for raw-body commands) (throw a string to fail with that text); `files` maps a path to a text served in
 * place of the page folder's file. Every call is recorded in `calls`, and the path of every file asked for in
 * `served`. `appHost`, when given, is the host the app frames' addresses end in (as the web host names it beside
 * the session token): "localhost" gives frames at `<id>.localhost`, which the browser asks the network for (and a
 * test can answer).
 */
export async function startTestHost({ status = localStatus(), commands = {}, files = {}, appHost = "" } = {}) {
  const token = "test-token-" + Math.random().toString(16).slice(2);
  let tokenIssued = false;
  const calls = [];
  const served = [];
  const streams = new Set();
  const state = { status };

  const builtIn = {
    get_session_token: () => {
      if (tokenIssued) throw "token already issued";
      tokenIssued = true;
      return token;
    },
    get_status: () => state.status,
    set_language: (args) => {
      state.status = { ...state.status, language: args.language || null };
      return state.status;
    },
    set_tray_labels: () => null,
    desktop_widget_theme: () => null,
  };

  async function answer(cmd, req) {
    const raw = await readBody(req);
    const isJson = (req.headers["content-type"] || "").startsWith("application/json");
    const args = isJson && raw.length ? JSON.parse(raw.toString("utf8")) : raw;
    calls.push({ cmd, args, headers: req.headers });
    const handler = commands[cmd] || builtIn[cmd];
    if (!handler) throw `Command ${cmd} not found`;
    if (cmd !== "get_session_token" && isJson && args.token !== token) throw "unauthorized";
    return handler(args, { state, token, headers: req.headers });
  }

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, "http://localhost");
    if (url.pathname === "/v1/host/events") {
      res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-store" });
      res.write(": open\n\n");
      streams.add(res);
      req.on("close", () => streams.delete(res));
      return;
    }
    if (req.method === "POST" && url.pathname.startsWith("/v1/host/")) {
      const cmd = decodeURIComponent(url.pathname.slice("/v1/host/".length));
      try {
        const value = await answer(cmd, req);
        const named = cmd === "get_session_token" && appHost ? { "x-brelin-app-host": appHost } : {};
        res.writeHead(200, { "content-type": "application/json", ...named });
        res.end(value === undefined || value === null ? "" : JSON.stringify(value));
      } catch (e) {
        // A thrown text is the body as it is; a thrown object goes as JSON (a server's { error } answer).
        const json = e && typeof e === "object" && !(e instanceof Error);
        res.writeHead(400, { "content-type": json ? "application/json" : "text/plain; charset=utf-8" });
        res.end(json ? JSON.stringify(e) : typeof e === "string" ? e : String(e && e.message));
      }
      return;
    }
    served.push(url.pathname);
    // `files` stands in for page files that this build lacks (a translation, say), by path.
    const extra = files[url.pathname];
    const asset =
      extra !== undefined
        ? { body: extra, type: TYPES[path.extname(url.pathname)] }
        : readLanguage(url.pathname, files) || (await readAsset(url.pathname));
    if (!asset) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": asset.type, "cache-control": "no-store" });
    res.end(asset.body);
  });

  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  // A host that a failed test never closed must not keep its test file running until the file's time bound.
  server.unref();
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    calls,
    served,
    state,
    streamCount: () => streams.size,
    push(event, payload) {
      for (const res of streams) res.write(`data: ${JSON.stringify({ event, payload })}\n\n`);
    },
    close() {
      for (const res of streams) res.end();
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
