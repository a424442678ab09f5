// The page runtime of an app frame: put by the widget scheme into the head of every app page, before the
// app's own scripts. It defines the page-side API `window.brelin` (also `window.moxalt`) and speaks the frame
// message protocol with the page that holds the frame, which answers or relays every call; the frame itself
// has no network and no IPC. Messages are plain objects marked by `__moxalt`; only the parent is trusted.
//
// This text is put inside a script element: it must never hold the characters that close one.
(function () {
  "use strict";
  if (window.brelin && window.brelin.__runtime) return;

  const parentWindow = window.parent;
  const hosted = parentWindow && parentWindow !== window;

  // ---- calls ----
  const pending = new Map();
  let nextCallId = 1;

  function post(message) {
    if (!hosted) return;
    try {
      parentWindow.postMessage(message, "*");
    } catch (_) {
      // A message that cannot be cloned is a call that cannot be made; its promise fails below.
      throw new Error("This value cannot be sent.");
    }
  }

  function call(method, args) {
    return new Promise((resolve, reject) => {
      if (!hosted) {
        reject(new Error("This page is not running inside Brelin."));
        return;
      }
      const id = nextCallId++;
      pending.set(id, { resolve, reject });
      try {
        post({ __moxalt: "call", id, method, args: args && typeof args === "object" ? args : {} });
      } catch (error) {
        pending.delete(id);
        reject(error);
      }
    });
  }

  function settle(message) {
    const waiting = pending.get(message.id);
    if (!waiting) return;
    pending.delete(message.id);
    if (message.ok) waiting.resolve(message.value === undefined ? null : message.value);
    else waiting.reject(new Error(typeof message.error === "string" && message.error ? message.error : "Failed"));
  }

  const text = (value) => String(value);
  const defined = (object) => {
    for (const key of Object.keys(object)) if (object[key] === undefined) delete object[key];
    return object;
  };

  // ---- WebGL canvases keep their picture, so that captures can read them ----
  try {
    const getContext = HTMLCanvasElement.prototype.getContext;
    HTMLCanvasElement.prototype.getContext = function (type, attributes) {
      if (/^(experimental-)?webgl2?$/.test(String(type))) {
        attributes = Object.assign({}, attributes || {}, { preserveDrawingBuffer: true });
      }
      return getContext.call(this, type, attributes);
    };
  } catch (_) {}

  // ---- theme ----
  const TOKEN_NAME = /^--vq-[a-z0-9-]+$/;
  const BAD_VALUE = /[;{}<>\\@]/;

  // The served page carries the theme in force in a "vq-theme" element after this script, marked with its
  // mode: from the parse on, the page is drawn in it. Once the head is whole the element goes to its end, where
  // a theme message would have put it, and the root takes its mode. A message can come while the head is still
  // being read (the "ready" below is answered at once): its element is newer than the served one, which then
  // goes, so that one element holds the theme and every later message changes what is drawn.
  let messageTheme = null;
  const dropOtherThemes = (kept) => {
    for (const other of document.querySelectorAll("style#vq-theme")) if (other !== kept) other.remove();
  };
  document.addEventListener(
    "DOMContentLoaded",
    () => {
      if (messageTheme) {
        dropOtherThemes(messageTheme);
        const head = document.head;
        if (head && messageTheme.parentNode === head && head.lastElementChild !== messageTheme) head.appendChild(messageTheme);
        return;
      }
      const style = document.getElementById("vq-theme");
      const mode = style && style.getAttribute("data-vq-mode");
      if (!mode) return;
      const head = document.head;
      if (head && style.parentNode === head && head.lastElementChild !== style) head.appendChild(style);
      if (!document.documentElement.hasAttribute("data-vq-mode")) {
        document.documentElement.setAttribute("data-vq-mode", mode === "dark" ? "dark" : "light");
      }
    },
    { once: true },
  );

  function applyTheme(message) {
    if (!message.tokens || typeof message.tokens !== "object") return;
    const dark = !!message.dark;
    const mode = dark ? "dark" : "light";
    let rule = ":root{color-scheme:" + mode + ";";
    // In the order of their names, as the served page writes them, so a message that repeats it changes nothing.
    const names = Object.keys(message.tokens).sort();
    for (const name of names) {
      const value = message.tokens[name];
      if (!TOKEN_NAME.test(name) || typeof value !== "string") continue;
      if (!value || value.length > 300 || BAD_VALUE.test(value)) continue;
      rule += name + ":" + value + ";";
    }
    rule += "}";
    let style = messageTheme && messageTheme.isConnected ? messageTheme : document.getElementById("vq-theme");
    if (!style) {
      style = document.createElement("style");
      style.id = "vq-theme";
      (document.head || document.documentElement).appendChild(style);
    }
    messageTheme = style;
    dropOtherThemes(style);
    // Only what differs is written: rewriting the same rule would have the whole page styled and drawn again.
    if (style.textContent !== rule) style.textContent = rule;
    const root = document.documentElement;
    if (root.getAttribute("data-vq-mode") !== mode) root.setAttribute("data-vq-mode", mode);
    for (const name of ["brelin-theme", "moxalt-theme"]) {
      window.dispatchEvent(new CustomEvent(name, { detail: { dark } }));
    }
  }

  // ---- pictures of the page: snapshot and capture ----
  function canvasAsImage(live, copy) {
    const img = document.createElement("img");
    try {
      img.src = live.toDataURL("image/png");
    } catch (_) {}
    if (live.className) img.className = live.className;
    const style = copy.getAttribute("style");
    if (style) img.setAttribute("style", style);
    img.width = live.clientWidth || live.width;
    img.height = live.clientHeight || live.height;
    copy.replaceWith(img);
  }

  function snapshot() {
    try {
      const root = document.documentElement;
      const copy = root.cloneNode(true);
      const liveFields = root.querySelectorAll("input, textarea, select");
      const copyFields = copy.querySelectorAll("input, textarea, select");
      liveFields.forEach((live, i) => {
        const field = copyFields[i];
        if (!field) return;
        const tag = live.tagName;
        if (tag === "TEXTAREA") {
          field.textContent = live.value;
        } else if (tag === "SELECT") {
          Array.from(live.options).forEach((option, j) => {
            const other = field.options[j];
            if (!other) return;
            if (option.selected) other.setAttribute("selected", "");
            else other.removeAttribute("selected");
          });
        } else {
          const type = (live.type || "").toLowerCase();
          if (type === "checkbox" || type === "radio") {
            if (live.checked) field.setAttribute("checked", "");
            else field.removeAttribute("checked");
          } else if (type !== "file" && type !== "password") {
            field.setAttribute("value", live.value);
          }
        }
      });
      const liveStyles = root.querySelectorAll("style");
      const copyStyles = copy.querySelectorAll("style");
      liveStyles.forEach((live, i) => {
        const style = copyStyles[i];
        if (!style || live.textContent.trim()) return;
        try {
          const rules = live.sheet && live.sheet.cssRules;
          if (rules && rules.length) style.textContent = Array.from(rules, (r) => r.cssText).join("\n");
        } catch (_) {}
      });
      const liveImages = root.querySelectorAll("img");
      const copyImages = copy.querySelectorAll("img");
      liveImages.forEach((live, i) => {
        const img = copyImages[i];
        if (!img || !String(live.currentSrc || live.src).startsWith("blob:") || !live.complete) return;
        if (!live.naturalWidth) return;
        try {
          const canvas = document.createElement("canvas");
          canvas.width = live.naturalWidth;
          canvas.height = live.naturalHeight;
          canvas.getContext("2d").drawImage(live, 0, 0);
          img.setAttribute("src", canvas.toDataURL("image/png"));
          img.removeAttribute("srcset");
        } catch (_) {}
      });
      const liveCanvases = root.querySelectorAll("canvas");
      const copyCanvases = copy.querySelectorAll("canvas");
      liveCanvases.forEach((live, i) => copyCanvases[i] && canvasAsImage(live, copyCanvases[i]));
      copy.querySelectorAll("script, iframe, video, audio, noscript").forEach((el) => el.remove());
      return "<!doctype html>" + copy.outerHTML;
    } catch (_) {
      return null;
    }
  }

  function capture(w, h) {
    return new Promise((resolve) => {
      try {
        const width = typeof w === "number" && w ? w : 320;
        const height = typeof h === "number" && h ? h : 200;
        const root = document.documentElement;
        const copy = root.cloneNode(true);
        copy.querySelectorAll("script, iframe, video").forEach((el) => el.remove());
        const liveCanvases = root.querySelectorAll("canvas");
        const copyCanvases = copy.querySelectorAll("canvas");
        liveCanvases.forEach((live, i) => copyCanvases[i] && canvasAsImage(live, copyCanvases[i]));
        const xml = new XMLSerializer().serializeToString(copy);
        const vw = Math.max(1, window.innerWidth), vh = Math.max(1, window.innerHeight);
        const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="' + vw + '" height="' + vh + '">' +
          '<foreignObject width="100%" height="100%">' + xml + "</foreignObject></svg>";
        const img = new Image();
        img.onload = () => {
          try {
            const canvas = document.createElement("canvas");
            canvas.width = width;
            canvas.height = height;
            const ctx = canvas.getContext("2d");
            let bg = getComputedStyle(document.body || root).backgroundColor;
            if (!bg || bg === "transparent" || /rgba\(.*,\s*0\)$/.test(bg)) bg = "#fff";
            ctx.fillStyle = bg;
            ctx.fillRect(0, 0, width, height);
            const scale = Math.max(width / vw, height / vh);
            const dw = vw * scale, dh = vh * scale;
            ctx.drawImage(img, (width - dw) / 2, (height - dh) / 2, dw, dh);
            let data = canvas.toDataURL("image/webp", 0.5);
            if (!data.startsWith("data:image/webp")) data = canvas.toDataURL("image/jpeg", 0.5);
            resolve(data);
          } catch (_) {
            resolve(null);
          }
        };
        img.onerror = () => resolve(null);
        img.src = "data:image/svg+xml;charset=utf-8," + encodeURIComponent(svg);
      } catch (_) {
        resolve(null);
      }
    });
  }

  // ---- split-screen windows ----
  let peerState = { role: "main", index: 0, count: 1, open: false };
  const peerListeners = new Set();
  const changeListeners = new Set();
  let peerHandler = null;
  const heldMessages = [];
  const heldRequests = [];
  const peerRequests = new Map();
  let nextPeerId = 1;
  let resolvePeerReady;
  const peerReady = new Promise((resolve) => (resolvePeerReady = resolve));
  const isWhole = (n) => typeof n === "number" && Number.isInteger(n);

  function applyPeerState(message) {
    const role = message.role === "second" ? "second" : "main";
    const open = !!message.open;
    const index = isWhole(message.index) ? message.index : role === "main" ? 0 : 1;
    const count = isWhole(message.count) ? message.count : open ? 2 : 1;
    peerState = { role, index, count, open: count > 1 };
    resolvePeerReady(Object.assign({}, peerState));
    for (const fn of Array.from(changeListeners)) {
      try {
        fn(Object.assign({}, peerState));
      } catch (error) {
        setTimeout(() => {
          throw error;
        });
      }
    }
  }

  function postPeer(payload, to) {
    const message = { __moxalt: "peer", payload };
    if (to !== undefined) message.to = to;
    post(message);
  }

  function deliverMessage(data, from) {
    if (!peerListeners.size) {
      heldMessages.push([data, from]);
      return;
    }
    let failure = null;
    for (const fn of Array.from(peerListeners)) {
      try {
        fn(data, from);
      } catch (error) {
        failure = failure || error;
      }
    }
    if (failure) {
      setTimeout(() => {
        throw failure;
      });
    }
  }

  async function answerRequest(payload, from) {
    try {
      const data = await peerHandler(payload.data, from);
      postPeer({ k: "res", id: payload.id, data }, from);
    } catch (error) {
      postPeer({ k: "res", id: payload.id, error: error && error.message ? error.message : String(error) }, from);
    }
  }

  function onPeer(message) {
    const payload = message.payload;
    const from = message.from;
    if (!payload || typeof payload !== "object") return;
    if (payload.k === "msg") deliverMessage(payload.data, from);
    else if (payload.k === "req") {
      if (peerHandler) answerRequest(payload, from);
      else heldRequests.push([payload, from]);
    } else if (payload.k === "res") {
      const waiting = peerRequests.get(payload.id);
      if (!waiting) return;
      peerRequests.delete(payload.id);
      clearTimeout(waiting.timer);
      if (payload.error !== undefined) waiting.reject(new Error(String(payload.error)));
      else waiting.resolve(payload.data);
    }
  }

  function otherWindow() {
    return peerState.count === 2 ? (peerState.index === 0 ? 1 : 0) : undefined;
  }

  const peer = Object.freeze({
    ready: peerReady,
    get role() {
      return peerState.role;
    },
    get index() {
      return peerState.index;
    },
    get count() {
      return peerState.count;
    },
    get open() {
      return peerState.open;
    },
    onChange(fn) {
      changeListeners.add(fn);
      return () => changeListeners.delete(fn);
    },
    send(data, to) {
      if (peerState.count < 2) return false;
      if (to !== undefined) {
        if (!isWhole(to) || to === peerState.index || to < 0 || to >= peerState.count) return false;
      }
      postPeer({ k: "msg", data }, to);
      return true;
    },
    on(fn) {
      peerListeners.add(fn);
      if (heldMessages.length) {
        setTimeout(() => {
          for (const [data, from] of heldMessages.splice(0)) deliverMessage(data, from);
        });
      }
      return () => peerListeners.delete(fn);
    },
    handle(fn) {
      peerHandler = fn;
      if (fn && heldRequests.length) {
        setTimeout(() => {
          for (const [payload, from] of heldRequests.splice(0)) answerRequest(payload, from);
        });
      }
    },
    request(data, opts) {
      let timeout = 10000;
      let to;
      if (typeof opts === "number") timeout = opts;
      else if (opts && typeof opts === "object") {
        if (typeof opts.timeout === "number") timeout = opts.timeout;
        to = opts.to;
      }
      if (peerState.count < 2) return Promise.reject(new Error("There is no other window."));
      if (to === undefined) to = otherWindow();
      if (!isWhole(to) || to === peerState.index || to < 0 || to >= peerState.count) {
        return Promise.reject(new Error("Say which window to ask: request(data, {to: windowNumber})."));
      }
      const id = nextPeerId++;
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          peerRequests.delete(id);
          reject(new Error("The other window did not answer."));
        }, timeout);
        peerRequests.set(id, { resolve, reject, timer });
        postPeer({ k: "req", id, data }, to);
      });
    },
  });

  // ---- picture addresses ----
  const pictures = new Map();
  const unanswered = new Set();
  const readQueue = [];
  let readsRunning = 0;

  function limitedRead(fn) {
    return new Promise((resolve, reject) => {
      readQueue.push({ fn, resolve, reject });
      pumpReads();
    });
  }
  function pumpReads() {
    while (readsRunning < 4 && readQueue.length) {
      const job = readQueue.shift();
      readsRunning++;
      job.fn().then(job.resolve, job.reject).finally(() => {
        readsRunning--;
        pumpReads();
      });
    }
  }

  function pictureAddress(key, urlMethod, urlArgs, readMethod, readArgs, mimeOf) {
    if (pictures.has(key)) return pictures.get(key);
    const promise = (async () => {
      if (!unanswered.has(urlMethod)) {
        try {
          const answer = await call(urlMethod, urlArgs);
          return answer && typeof answer === "object" && answer.url ? answer.url : answer;
        } catch (error) {
          if (!/unknown method|not available/i.test(String(error && error.message))) throw error;
          unanswered.add(urlMethod);
        }
      }
      const read = await limitedRead(() => call(readMethod, readArgs));
      const base64 = read && typeof read === "object" ? read.content || "" : "";
      const binary = atob(base64);
      const bytes = new Uint8Array(binary.length);
      for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
      return URL.createObjectURL(new Blob([bytes], { type: mimeOf(read) || "application/octet-stream" }));
    })();
    pictures.set(key, promise);
    promise.catch(() => pictures.delete(key));
    return promise;
  }

  // ---- shared data ----
  let sharedKept = null;
  let sharedFetch = null;
  const watchers = new Map();
  let watchTimer = null;
  let lastWatchSeq = new Map();

  function applyChanges(kept, answer) {
    const collections = kept.collections || (kept.collections = {});
    const touched = new Set();
    for (const removed of answer.removed || []) {
      const c = collections[removed.collection];
      if (!c || !Array.isArray(c.records)) continue;
      c.records = c.records.filter((r) => r.key !== removed.key);
      touched.add(removed.collection);
    }
    for (const record of answer.records || []) {
      const name = record.collection;
      const c = collections[name] || (collections[name] = { records: [] });
      const at = c.records.findIndex((r) => r.key === record.key);
      if (at >= 0) c.records[at] = record;
      else c.records.push(record);
      touched.add(name);
    }
    for (const name of touched) {
      const c = collections[name];
      c.records.sort((a, b) => (a.at - b.at) || (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
    }
    for (const field of ["seq", "open", "role"]) if (field in answer) kept[field] = answer[field];
  }

  function fetchShared() {
    if (sharedFetch) return sharedFetch;
    sharedFetch = (async () => {
      try {
        const answer = await call("shared_list", { since: sharedKept ? sharedKept.seq : null, changes: true });
        if (answer && answer.changes === true) {
          if (sharedKept) applyChanges(sharedKept, answer);
        } else if (!(answer && answer.unchanged === true)) {
          sharedKept = answer || {};
        }
        return sharedKept || {};
      } finally {
        sharedFetch = null;
      }
    })();
    return sharedFetch;
  }

  function sharedInfo(kept) {
    return {
      role: kept.role || "unpublished",
      open: kept.open !== false,
      synced: kept.synced !== false,
      locked: kept.locked === true,
    };
  }

  function sharedRecords(kept, collection) {
    const c = kept.collections && kept.collections[collection];
    if (!c) {
      throw new Error("There is no shared collection \"" + collection + "\": declare it in the brelin-shared block.");
    }
    return (c.records || []).map((r) => ({
      key: r.key, value: r.value, mine: r.mine, at: r.at, updated: r.updated, author: r.author,
    }));
  }

  async function pollWatchers() {
    if (!watchers.size) return;
    let kept;
    try {
      kept = await fetchShared();
    } catch (_) {
      return;
    }
    for (const [fn, collection] of Array.from(watchers)) {
      if (lastWatchSeq.get(fn) === kept.seq) continue;
      lastWatchSeq.set(fn, kept.seq);
      try {
        fn(sharedRecords(kept, collection), sharedInfo(kept));
      } catch (error) {
        report(error, "brelin.shared.watch");
      }
    }
  }

  function scheduleWatch() {
    clearTimeout(watchTimer);
    if (!watchers.size) return;
    watchTimer = setTimeout(async () => {
      await pollWatchers();
      scheduleWatch();
    }, document.hidden ? 15000 : 4000);
  }

  async function sharedOp(op, collection, key, value) {
    const args = { op, collection: text(collection) };
    if (key !== undefined) args.key = text(key);
    if (value !== undefined) args.value = value;
    const answer = await call("shared_op", args);
    if (sharedFetch) await sharedFetch.catch(() => {});
    pollWatchers();
    return answer;
  }

  const shared = Object.freeze({
    info: async () => sharedInfo(await fetchShared()),
    role: async () => sharedInfo(await fetchShared()).role,
    list: async (collection) => sharedRecords(await fetchShared(), collection),
    watch(collection, fn) {
      watchers.set(fn, collection);
      lastWatchSeq.delete(fn);
      pollWatchers();
      scheduleWatch();
      return () => {
        watchers.delete(fn);
        if (!watchers.size) clearTimeout(watchTimer);
      };
    },
    claim: (collection, key, value) => sharedOp("claim", collection, key, value),
    add: (collection, value) => sharedOp("add", collection, undefined, value),
    remove: (collection, key) => sharedOp("remove", collection, key),
    put: (collection, key, value) => sharedOp("put", collection, key, value),
    clear: (collection) => sharedOp("clear", collection),
  });

  // ---- errors ----
  // Errors name lines of the app's own text. The page as served holds this runtime and its companions in its
  // head on lines of their own ("data-insert-lines": the line of the page they follow, how many they add): a
  // line before them is the app's as it is, a line after them is the app's that many lines earlier. A line
  // among them is none of the app's (0) and is left out, as a line that would send the reader to the wrong
  // place of the app would be worse than none.
  const pageAddress = String(location.href).split("#")[0];
  const inserted = (() => {
    const script = document.currentScript;
    const figures = String((script && script.getAttribute("data-insert-lines")) || "").split(" ").map(Number);
    return figures.length === 2 && figures.every((n) => Number.isInteger(n) && n > 0) ? figures : null;
  })();

  function appLine(line) {
    if (!inserted || line <= inserted[0]) return line;
    return line < inserted[0] + inserted[1] ? 0 : line - inserted[1];
  }

  const ownPage = (address) => String(address || "").split("#")[0] === pageAddress;

  // A stack line with a position in the page itself given as the app's; null for a position inside the
  // inserted scripts. Other stack lines are kept as they are.
  function appPosition(stackLine) {
    const at = stackLine.lastIndexOf(pageAddress + ":");
    const end = at + pageAddress.length;
    const found = at < 0 ? null : /^:(\d+):\d+/.exec(stackLine.slice(end));
    if (!found) return stackLine;
    const line = appLine(Number(found[1]));
    return line ? stackLine.slice(0, end) + ":" + line + stackLine.slice(end + 1 + found[1].length) : null;
  }

  function sendError(message) {
    post({ __moxalt: "error", message: String(message).slice(0, 2000) });
  }

  function report(err, where) {
    const error = err instanceof Error ? err : new Error(String(err));
    let message = (where ? where + ": " : "") + error.message;
    const line = String(error.stack || "").split("\n")
      .filter((l) => /:\d+:\d+/.test(l))
      .map((l) => appPosition(l.trim()))
      .find((l) => l);
    if (line) message += " @" + line;
    sendError(message);
  }

  // ---- the page-side API ----
  const brelin = Object.freeze({
    __runtime: true,
    readFile: (path, opts) => call("read_file", defined({ path, encoding: opts && opts.encoding })),
    writeFile: (path, content) => call("write_file", { path, content: text(content) }),
    listDir: (path) => call("list_dir", { path }),
    fetch: (url, opts) => {
      const o = opts || {};
      return call("http_request", defined({
        url: text(url), method: o.method, headers: o.headers,
        body: o.body === null || o.body === undefined ? undefined : text(o.body), encoding: o.encoding,
      }));
    },
    folders: () => call("list_folders", {}),
    folder: Object.freeze({
      list: (folder, path, opts) =>
        call("folder_list", defined({ folder, path, extensions: opts && opts.extensions, limit: opts && opts.limit })),
      search: (folder, query, opts) => {
        const o = opts || {};
        return call("folder_search", defined({
          folder, query, path: o.path, extensions: o.extensions, include_dirs: o.includeDirs, limit: o.limit,
        }));
      },
      read: (folder, path, opts) => call("folder_read", defined({ folder, path, encoding: opts && opts.encoding })),
      write: (folder, path, content, opts) =>
        call("folder_write", defined({ folder, path, content: text(content), encoding: opts && opts.encoding })),
      delete: (folder, path) => call("folder_delete", { folder, path }),
      url: (folder, path) =>
        pictureAddress("folder:" + JSON.stringify([folder, path]), "folder_url", { folder, path },
          "folder_read", { folder, path, encoding: "base64" }, (read) => read && read.mime),
    }),
    files: Object.freeze({
      save: (name, content, opts) => {
        const o = opts || {};
        return call("vfile_save", defined({
          name, content: content === undefined || content === null ? undefined : text(content), encoding: o.encoding,
          from_path: o.fromPath, mime: o.mime, description: o.description, tags: o.tags, source: o.source,
          folder: o.folder,
        }));
      },
      list: (opts) => {
        const o = opts || {};
        return call("vfile_list", defined({ query: o.query, mime: o.mime, tag: o.tag, limit: o.limit }));
      },
      info: (id) => call("vfile_info", { id }),
      read: (id, opts) => call("vfile_read", defined({ id, encoding: opts && opts.encoding })),
      url: (id) =>
        pictureAddress("file:" + Number(id), "vfile_url", { id }, "vfile_read", { id, encoding: "base64" },
          (read) => read && (read.mime || (read.file && read.file.mime))),
      open: (id) => call("vfile_open", { id }),
      export: (id, path) => call("vfile_export", { id, path }),
      delete: (id) => call("vfile_delete", { id }),
    }),
    invites: Object.freeze({
      list: (opts) => call("invites_list", defined({ user: opts && opts.user })),
      show: (id) => call("invites_show", { id: Number(id) }),
      create: (opts) => {
        const o = opts || {};
        return call("invites_create", defined({
          name: o.name, user: o.user, count: o.count, days: o.days,
          credit_usd: o.credit_usd !== undefined ? o.credit_usd : o.creditUsd,
        }));
      },
      revoke: (id) => call("invites_revoke", { id: Number(id) }),
      revokeCode: (code) => call("invites_revoke_code", { code: text(code) }),
    }),
    connectors: () => call("list_connectors", {}),
    connector: (id, tool, args) => call("connector", { tool: id + "_" + tool, args: args || {} }),
    run: (command, opts) => call("run_command", defined({ command, cwd: opts && opts.cwd })),
    browse: (url) => call("browse", { url: text(url) }),
    answer: (value) => call("answer", { text: text(value) }),
    ask: (prompt, opts) => call("ask", defined({ prompt: text(prompt), system: opts && opts.system })),
    soundfont: () => call("soundfont_current", {}),
    storage: Object.freeze({
      get: (key) => call("storage_get", { key: text(key) }),
      set: (key, value) => call("storage_set", { key: text(key), value: value === undefined ? null : value }),
      remove: (key) => call("storage_set", { key: text(key), value: null }),
    }),
    reportError: (err, where) => report(err, where),
    shared,
    peer,
  });
  for (const name of ["brelin", "moxalt"]) {
    Object.defineProperty(window, name, { value: brelin, writable: false, configurable: false, enumerable: true });
  }
  // The web interfaces served by the back end (ui/frame/media.js) make calls of their own. Hidden, not secret:
  // a page can post the same messages itself.
  Object.defineProperty(window, "__brelinCall", { value: call, enumerable: false });

  // ---- messages from the holder ----
  window.addEventListener("message", (event) => {
    if (!hosted || event.source !== parentWindow) return;
    const message = event.data;
    if (!message || typeof message !== "object" || typeof message.__moxalt !== "string") return;
    switch (message.__moxalt) {
      case "result":
        settle(message);
        break;
      case "theme":
        applyTheme(message);
        break;
      case "peer":
        onPeer(message);
        break;
      case "peer-state":
        applyPeerState(message);
        break;
      case "snapshot":
        post({ __moxalt: "snapshotted", id: message.id, html: snapshot() });
        break;
      case "capture":
        capture(message.w, message.h).then((data) => post({ __moxalt: "captured", id: message.id, data }));
        break;
      case "soundfont":
        window.dispatchEvent(new CustomEvent("brelin-soundfont"));
        break;
      case "midi":
        // Web MIDI in ui/frame/media.js listens for these itself.
        break;
      default:
        break;
    }
  });

  // ---- second windows ----
  const opened = new Map();
  const openedAll = new Set();
  const nativeOpen = window.open.bind(window);
  window.open = function (url, name, features) {
    const address = url === undefined || url === null ? "" : String(url).trim();
    if (/^https?:\/\//i.test(address)) {
      brelin.browse(address).catch(() => {});
      return null;
    }
    const named = typeof name === "string" && name && !name.startsWith("_");
    if (named && !address) {
      const existing = opened.get(name);
      if (existing && !existing.closed) return existing;
    }
    const made = nativeOpen(address || "about:blank", name, features);
    if (made) {
      openedAll.add(made);
      if (named) opened.set(name, made);
      try {
        made.eval(
          "setInterval(function(){try{if(!window.opener||window.opener.closed)window.close();}catch(e){window.close();}},500);"
        );
      } catch (_) {}
    }
    return made;
  };
  window.addEventListener("pagehide", () => {
    for (const w of openedAll) {
      try {
        w.close();
      } catch (_) {}
    }
  });

  // ---- a dropped file never replaces the page ----
  for (const type of ["dragover", "drop"]) {
    window.addEventListener(type, (event) => {
      const types = event.dataTransfer && event.dataTransfer.types;
      if (!types || !Array.from(types).includes("Files") || event.defaultPrevented) return;
      event.preventDefault();
      event.dataTransfer.dropEffect = "none";
    });
  }

  post({ __moxalt: "ready" });

  // ---- errors, shortcuts, pointer, scrollbar ----
  window.addEventListener("error", (event) => {
    let message = event.message || (event.error && event.error.message) || "Error";
    const line = ownPage(event.filename) ? appLine(event.lineno) : event.lineno;
    if (line) message += " (line " + line + ")";
    sendError(message);
  });
  window.addEventListener("unhandledrejection", (event) => {
    const reason = event.reason;
    sendError("Unhandled rejection: " + (reason && reason.message ? reason.message : String(reason)));
  });

  window.addEventListener("keydown", (event) => {
    const ctrl = event.ctrlKey || event.metaKey;
    let key = null;
    if (event.key === "F11") key = "F11";
    else if (ctrl) {
      const k = event.key;
      const lowered = typeof k === "string" ? k.toLowerCase() : "";
      if (lowered === "q") key = "quit";
      else if (lowered === "l") key = "focus";
      else if (lowered === "n") key = "new";
      else if (lowered === "r") key = "clear";
      else if (k === "Tab" && event.ctrlKey && !event.metaKey) key = "swap";
      else if (!event.altKey && (k === "+" || k === "=")) key = "zoom-in";
      else if (!event.altKey && (k === "-" || k === "_")) key = "zoom-out";
      else if (!event.altKey && k === "0") key = "zoom-reset";
    }
    if (!key) return;
    event.preventDefault();
    post({ __moxalt: "key", key });
  }, true);

  window.addEventListener("pointerdown", () => post({ __moxalt: "pointer" }), true);

  let scrollbarOn = null;
  function checkScrollbar() {
    const root = document.documentElement;
    if (!root) return;
    const on = window.innerWidth - root.clientWidth > 1;
    if (on === scrollbarOn) return;
    scrollbarOn = on;
    post({ __moxalt: "scrollbar", on });
  }
  try {
    new ResizeObserver(checkScrollbar).observe(document.documentElement);
  } catch (_) {}
})();
