// Lets the host page run in an ordinary browser, served by a Brelin server: when the desktop's page-side API
// object is missing, installs one of the same shape that calls the server over HTTP ("/v1/host/<command>")
// and takes events from one server-sent event stream ("/v1/host/events").
(function () {
  "use strict";
  if (window.__BRELIN__) return;

  const nativeConfirm = window.confirm.bind(window);
  const nativeAlert = window.alert.bind(window);
  let appHost = null;

  // Only web and e-mail addresses leave the page: a javascript: or data: address would run in a new tab.
  function openInTab(args) {
    let url;
    try {
      url = new URL(String(args.url));
    } catch (e) {
      throw "Only web and email addresses can be opened.";
    }
    if (!["http:", "https:", "mailto:"].includes(url.protocol)) throw "Only web and email addresses can be opened.";
    window.open(url.href, "_blank", "noopener");
    return null;
  }

  function toggleFullscreen() {
    if (document.fullscreenElement) {
      document.exitFullscreen().catch(() => {});
      return false;
    }
    document.documentElement.requestFullscreen().catch(() => {});
    return true;
  }

  const nothing = () => null;
  // Commands that need the desktop are answered here, in the page.
  const LOCAL = {
    set_tray_labels: nothing,
    desktop_widget_theme: nothing,
    open_debug: nothing,
    open_menu: nothing,
    set_app_mode: nothing,
    prompts_window_open: nothing,
    prompts_window_close: nothing,
    prompts_window_dismiss: nothing,
    quit: nothing,
    desktop_widget_add: () => {
      throw "not_on_web";
    },
    check_update: nothing,
    can_install_update: () => false,
    notify_turn_end: () => false,
    notify_inbox: () => false,
    vault_status: () => ({ locked: false, mode: "keychain" }),
    report_error: (args) => {
      console.warn("brelin:", args.message, args.context);
      return null;
    },
    toggle_fullscreen: toggleFullscreen,
    open_link: openInTab,
    open_in_system_browser: openInTab,
    open_email: openInTab,
    "plugin:dialog|message": (args) => {
      if (args.buttons !== "OkCancel") {
        nativeAlert(args.message);
        return "Ok";
      }
      return nativeConfirm(args.message) ? "Ok" : "Cancel";
    },
  };

  function decode(text) {
    if (text === "") return null;
    try {
      return JSON.parse(text);
    } catch (e) {
      return text;
    }
  }

  async function request(cmd, args, options) {
    const bytes = args instanceof Uint8Array || args instanceof ArrayBuffer;
    const headers = Object.assign(
      { "content-type": bytes ? "application/octet-stream" : "application/json" },
      (options && options.headers) || {},
    );
    const response = await fetch("/v1/host/" + encodeURIComponent(cmd), {
      method: "POST",
      headers,
      body: bytes ? args : JSON.stringify(args === undefined ? {} : args),
    });
    const body = decode(await response.text());
    if (!response.ok) {
      if (typeof body === "string") throw body;
      throw body && body.error != null ? body.error : response.statusText;
    }
    if (cmd === "get_session_token" && typeof body === "string") appHost = response.headers.get("x-brelin-app-host") || "";
    return body;
  }

  async function invoke(cmd, args, options) {
    const local = LOCAL[cmd];
    if (local) return local(args || {});
    return request(cmd, args, options);
  }

  function convertFileSrc(id, scheme) {
    if (scheme !== "widget") return id;
    const host = appHost || "widget." + location.hostname;
    return location.protocol + "//" + id + "." + host + (location.port ? ":" + location.port : "") + "/" + id;
  }

  const handlers = new Map();
  let stream = null;

  function dispatch(text) {
    let data;
    try {
      data = JSON.parse(text);
    } catch (e) {
      return;
    }
    if (!data || typeof data.event !== "string") return;
    for (const handler of (handlers.get(data.event) || []).slice()) {
      try {
        handler({ event: data.event, payload: data.payload });
      } catch (e) {
        console.error("brelin: handler for", data.event, e);
      }
    }
  }

  // Events are taken in as they arrive and handled in order in tasks of their own, a few milliseconds at a time:
  // the browser hands over everything that came while the page was busy at once, and thousands of stream events
  // handled in that one task would hold the page for longer than a frame.
  const SLICE_MS = 4;
  const inbox = [];
  let inboxAt = 0;
  let draining = false;
  const wake = new MessageChannel();
  wake.port1.onmessage = () => {
    const until = performance.now() + SLICE_MS;
    while (inboxAt < inbox.length) {
      dispatch(inbox[inboxAt++]);
      if (performance.now() >= until) break;
    }
    if (inboxAt < inbox.length) {
      // A long backlog lets go of what it has handled now and then.
      if (inboxAt > 4096) {
        inbox.splice(0, inboxAt);
        inboxAt = 0;
      }
      wake.port2.postMessage(null);
      return;
    }
    inbox.length = 0;
    inboxAt = 0;
    draining = false;
  };

  function takeIn(message) {
    inbox.push(message.data);
    if (draining) return;
    draining = true;
    wake.port2.postMessage(null);
  }

  function openStream() {
    if (stream) return;
    stream = new EventSource("/v1/host/events");
    stream.onmessage = takeIn;
    // The browser reconnects the stream by itself.
    stream.onerror = () => console.warn("brelin: the event stream dropped; reconnecting");
  }

  async function listen(name, handler) {
    openStream();
    if (!handlers.has(name)) handlers.set(name, []);
    handlers.get(name).push(handler);
    return () => {
      const list = handlers.get(name) || [];
      const at = list.indexOf(handler);
      if (at >= 0) list.splice(at, 1);
    };
  }

  // A browser has no menu bar (the slash commands do the same work): the stand-ins keep the page's model, so
  // that it can be read back, and draw nothing.
  const METHODS = ["setAsAppMenu", "setAsWindowMenu", "popup"];
  class StandInMenu {
    static async new(options) {
      const item = new this();
      item.children = [];
      for (const [key, value] of Object.entries(options || {})) {
        if (key === "items") item.children = [...value];
        else item[key] = value;
      }
      return item;
    }
    async items() {
      return this.children.slice();
    }
    async append(items) {
      this.children.push(...(Array.isArray(items) ? items : [items]));
    }
    async remove(item) {
      const at = this.children.indexOf(item);
      if (at >= 0) this.children.splice(at, 1);
    }
    async setEnabled(enabled) {
      this.enabled = !!enabled;
    }
    async setChecked(checked) {
      this.checked = !!checked;
    }
    async setText(text) {
      this.text = String(text);
    }
  }
  for (const m of METHODS) StandInMenu.prototype[m] = async function () {};
  const standIn = (kind) => class extends StandInMenu {
    get kind() {
      return kind;
    }
  };

  window.__BRELIN__ = {
    core: { invoke, convertFileSrc },
    event: { listen, emitTo: async () => {} },
    menu: {
      Menu: standIn("menu"),
      Submenu: standIn("submenu"),
      MenuItem: standIn("item"),
      CheckMenuItem: standIn("check"),
      PredefinedMenuItem: standIn("predefined"),
    },
    capabilities: { exportAsApp: false },
    window: { getCurrentWindow: () => ({ setTitle: async (text) => void (document.title = text) }) },
  };
})();
