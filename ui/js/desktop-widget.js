// The page of a desktop widget or an app window: it asks for the window's key before anything else exists
// (so the app, whose frame comes later, never sees it), loads the window's app into a sandboxed frame,
// carries the frame's messages, follows the main window's theme and gives a frameless widget its small bar.
// It holds no session token: the key and the window's label are its credential.
(() => {
  const api = window.__BRELIN__;
  const invoke = (command, args) => api.core.invoke(command, args || {});
  const $ = (id) => document.getElementById(id);
  const bar = { title: $("title"), pin: $("pin"), open: $("open"), remove: $("remove") };
  const note = $("note");
  const noteText = $("note-text");
  const show = $("show");
  const again = $("again");
  const RETRY_MS = 3000;
  const SANDBOX = "allow-scripts allow-same-origin allow-forms allow-modals allow-downloads allow-pointer-lock";

  let key = "";
  let appId = null;
  let pinned = false;
  let frame = null;
  let frameOrigin = "";
  let theme = null;

  const label = (name, fallback) => {
    const labels = theme && theme.labels && typeof theme.labels === "object" ? theme.labels : {};
    return typeof labels[name] === "string" ? labels[name] : fallback;
  };
  const errorText = (e) => (typeof e === "string" ? e : e && typeof e.message === "string" ? e.message : String(e));

  // The app page's address: its own host under the widget scheme, so each app is its own origin.
  function pageAddress(id) {
    const raw = api.core.convertFileSrc ? api.core.convertFileSrc(id, "widget") : "widget://localhost/" + id;
    return raw.replace(/^([a-z][a-z0-9+.-]*:\/\/)(?:[^/]*\.)?localhost/i, (all, scheme) => scheme + id + ".localhost");
  }

  function post(message) {
    if (frame && frame.contentWindow) frame.contentWindow.postMessage(message, frameOrigin || "*");
  }

  function showNote(text) {
    noteText.textContent = text;
    note.hidden = false;
    document.body.classList.add("waiting");
  }

  function showPin() {
    bar.pin.setAttribute("aria-pressed", pinned ? "true" : "false");
    bar.pin.title = pinned ? label("unpin", "Stop keeping on top") : label("pin", "Keep on top");
  }

  function sendTheme() {
    if (theme) post({ __moxalt: "theme", dark: !!theme.dark, tokens: theme.tokens || {} });
  }

  function applyTheme(value) {
    if (!value || typeof value !== "object" || !value.tokens || typeof value.tokens !== "object") return;
    theme = value;
    const root = document.documentElement;
    for (const [name, v] of Object.entries(value.tokens)) if (typeof v === "string") root.style.setProperty(name, v);
    root.style.colorScheme = value.dark ? "dark" : "light";
    showPin();
    const labels = value.labels && typeof value.labels === "object" ? value.labels : {};
    if (typeof labels.open === "string") bar.open.title = labels.open;
    if (typeof labels.remove === "string") bar.remove.title = labels.remove;
    if (typeof labels.show === "string") show.textContent = labels.show;
    if (typeof labels.again === "string") again.textContent = labels.again;
    sendTheme();
  }

  function makeFrame(id, title) {
    if (frame) frame.remove();
    frame = document.createElement("iframe");
    frame.className = "widget";
    frame.setAttribute("sandbox", SANDBOX);
    frame.setAttribute("allow", "clipboard-write; microphone; camera");
    frame.title = title;
    frame.src = pageAddress(id);
    frameOrigin = new URL(frame.src).origin;
    if (frameOrigin === "null") frameOrigin = "";
    document.body.prepend(frame);
  }

  async function load() {
    try {
      const answer = await invoke("desktop_widget_load", { key });
      note.hidden = true;
      document.body.classList.remove("waiting");
      bar.title.textContent = answer.title || "";
      document.title = answer.title || document.title;
      applyTheme(answer.theme);
      makeFrame(answer.id, answer.title || "");
    } catch (e) {
      const text = errorText(e);
      if (text === "signed_out" || text === "locked") {
        showNote(theme ? label(text, "Open Brelin to see this widget.") : "Open Brelin to see this widget.");
        setTimeout(load, RETRY_MS);
      } else {
        showNote(text);
      }
    }
  }

  // ---- the app's storage and calls ----

  // The main window's budgets hold here too (js/widgets/app-storage.js, loaded at the first storage call).
  const appStorage = () => import("./widgets/app-storage.js");

  async function answerCall(method, args) {
    if (method === "storage_get") return (await appStorage()).storageGet("app-" + appId, String(args && args.key));
    if (method === "storage_set") return (await appStorage()).storageSet("app-" + appId, String(args && args.key), args && args.value);
    return invoke("desktop_widget_call", { key, method, args: args === undefined ? null : args, language: navigator.language || null });
  }

  async function onCall(message) {
    let reply;
    try {
      const value = await answerCall(typeof message.method === "string" ? message.method : "", message.args);
      reply = { __moxalt: "result", id: message.id, ok: true, value: value === undefined ? null : value };
    } catch (e) {
      reply = { __moxalt: "result", id: message.id, ok: false, error: errorText(e) };
    }
    post(reply);
  }

  window.addEventListener("message", (event) => {
    // Only the current frame's own window speaks to this page.
    if (!frame || event.source !== frame.contentWindow) return;
    const data = event.data;
    if (!data || typeof data !== "object" || typeof data.__moxalt !== "string") return;
    switch (data.__moxalt) {
      case "ready":
        sendTheme();
        invoke("desktop_widget_call", { key, method: "midi_release", args: {}, language: null }).catch(() => {});
        post({ __moxalt: "peer-state", role: "main", index: 0, count: 1, open: false });
        break;
      case "error":
        console.error(data.message);
        break;
      case "call":
        onCall(data);
        break;
      default:
        break;
    }
  });

  // ---- the bar ----

  bar.pin.addEventListener("click", async () => {
    try {
      await invoke("desktop_widget_pin", { key, pinned: !pinned });
      pinned = !pinned;
    } catch (e) {
      console.error(errorText(e));
    }
    showPin();
  });
  bar.open.addEventListener("click", () => invoke("desktop_widget_open_in_app", { key }).catch((e) => console.error(errorText(e))));
  bar.remove.addEventListener("click", () => invoke("desktop_widget_remove", {}).catch((e) => console.error(errorText(e))));
  show.addEventListener("click", () => invoke("desktop_widget_show_main", {}).catch((e) => console.error(errorText(e))));
  again.addEventListener("click", () => {
    again.hidden = true;
    load();
  });
  bar.title.addEventListener("mousedown", (e) => {
    if (e.button === 0) invoke("plugin:window|start_dragging", {}).catch(() => {});
  });
  $("grip").addEventListener("mousedown", (e) => {
    if (e.button === 0) invoke("plugin:window|start_resize_dragging", { direction: "SouthEast" }).catch(() => {});
  });

  api.event.listen("deskwidget://theme", ({ payload }) => applyTheme(payload)).catch(() => {});
  api.event.listen("midi://event", ({ payload }) => {
    if (payload && payload.msg && typeof payload.msg === "object") post(Object.assign({ __moxalt: "midi" }, payload.msg));
  }).catch(() => {});

  // ---- start: the key first ----

  invoke("desktop_widget_hello", {}).then(
    (hello) => {
      key = hello.key;
      appId = hello.app_id;
      pinned = !!hello.pinned;
      document.body.classList.toggle("app-window", !!hello.app_window);
      showPin();
      // Ended for not answering: loading the app at once would hang the window again.
      if (hello.stopped) {
        showNote(label("stopped", "This app stopped responding and was ended."));
        again.hidden = false;
      } else {
        load();
      }
    },
    () => showNote(theme ? label("failed", "This widget could not start.") : "This widget could not start."),
  );
})();
