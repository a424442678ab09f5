// The page-side API of the desktop shell: installed by the shell into the top frame of each of its own
// windows (app://localhost pages only) before the page's scripts run, as `window.__BRELIN__`.
//
// Calls go to the back end as POST ipc://localhost/<command>; the shell checks the page's origin and window.
// Events come back from the shell through `__BRELIN_INTERNALS__.dispatch(name, payload)`.
// The web shim (js/web/host-shim.js) installs an object of the same shape when this one is missing.
(() => {
  'use strict';
  if (window.__BRELIN__ || location.origin !== 'app://localhost') return;

  const label = window.__BRELIN_WINDOW_LABEL__ || '';
  const handlers = new Map(); // event name -> Map(id -> handler)
  let nextId = 1;

  function isBytes(value) {
    return value instanceof Uint8Array || value instanceof ArrayBuffer;
  }

  async function invoke(command, args, options) {
    const bytes = isBytes(args);
    const headers = Object.assign(
      { 'content-type': bytes ? 'application/octet-stream' : 'application/json' },
      (options && options.headers) || {}
    );
    const response = await fetch('ipc://localhost/' + encodeURIComponent(command), {
      method: 'POST',
      headers,
      body: bytes ? args : JSON.stringify(args === undefined ? {} : args),
    });
    const text = await response.text();
    let value = null;
    if (text !== '') {
      try {
        value = JSON.parse(text);
      } catch (_) {
        value = text;
      }
    }
    if (!response.ok) throw value === null ? response.statusText || 'refused' : value;
    return value;
  }

  function convertFileSrc(id, scheme) {
    if (scheme !== 'widget') return id;
    return 'widget://localhost/' + encodeURIComponent(id);
  }

  async function listen(name, handler) {
    const id = nextId++;
    if (!handlers.has(name)) handlers.set(name, new Map());
    handlers.get(name).set(id, handler);
    return () => {
      const forName = handlers.get(name);
      if (forName) forName.delete(id);
    };
  }

  async function once(name, handler) {
    const unlisten = await listen(name, (event) => {
      unlisten();
      handler(event);
    });
    return unlisten;
  }

  function dispatch(name, payload) {
    const forName = handlers.get(name);
    if (!forName) return;
    for (const handler of [...forName.values()]) {
      try {
        handler({ event: name, payload, windowLabel: label });
      } catch (error) {
        console.error('brelin: handler for', name, error);
      }
    }
  }

  const emitTo = (target, event, payload) =>
    invoke('plugin:event|emit_to', { target, event, payload: payload === undefined ? null : payload });
  const emit = (event, payload) =>
    invoke('plugin:event|emit', { event, payload: payload === undefined ? null : payload });

  // The menu model. The page builds its menus from these classes; the window's bar is sent whole to the shell
  // on `setAsWindowMenu`, then each change of an item on that bar is one call (enable, check, text, append,
  // remove). The shell draws the native bar and sends a choice back as "menu://activate".
  const menuItems = new Map(); // id -> item of any menu made in this page
  let windowMenu = null;
  let nextMenuId = 1;

  const menuCall = (command, args) => invoke('plugin:menu|' + command, args);

  class MenuItemBase {
    static async new(options = {}) {
      const item = new this();
      item.id = options.id != null ? String(options.id) : 'menu-' + nextMenuId++;
      item.text = options.text != null ? String(options.text) : '';
      item.enabled = options.enabled !== false;
      item.checked = !!options.checked;
      item.accelerator = options.accelerator ? String(options.accelerator) : null;
      item.action = typeof options.action === 'function' ? options.action : null;
      item.predefined = options.item != null ? String(options.item) : null;
      item.parent = null;
      item.children = [];
      for (const child of options.items || []) item.adopt(child);
      menuItems.set(item.id, item);
      return item;
    }

    adopt(child) {
      if (child.parent) child.parent.children.splice(child.parent.children.indexOf(child), 1);
      child.parent = this;
      this.children.push(child);
    }

    onBar() {
      let at = this;
      while (at.parent) at = at.parent;
      return at === windowMenu;
    }

    describe() {
      const out = { id: this.id, kind: this.constructor.kind, text: this.text, enabled: this.enabled };
      if (this.constructor.kind === 'check') out.checked = this.checked;
      if (this.accelerator) out.accelerator = this.accelerator;
      if (this.predefined) out.item = this.predefined;
      if (this.children.length || this.constructor.kind === 'submenu' || this.constructor.kind === 'menu')
        out.items = this.children.map((c) => c.describe());
      return out;
    }

    async items() {
      return this.children.slice();
    }

    async append(items) {
      const list = Array.isArray(items) ? items : [items];
      for (const child of list) this.adopt(child);
      if (this.onBar()) await menuCall('append', { parent: this.id, items: list.map((c) => c.describe()) });
    }

    async remove(item) {
      const at = this.children.indexOf(item);
      if (at < 0) return;
      this.children.splice(at, 1);
      item.parent = null;
      if (menuItems.get(item.id) === item) menuItems.delete(item.id);
      if (this.onBar()) await menuCall('remove', { parent: this.id, id: item.id });
    }

    async setEnabled(enabled) {
      this.enabled = !!enabled;
      if (this.onBar()) await menuCall('set_enabled', { id: this.id, enabled: this.enabled });
    }

    async setChecked(checked) {
      this.checked = !!checked;
      if (this.onBar()) await menuCall('set_checked', { id: this.id, checked: this.checked });
    }

    async setText(text) {
      this.text = String(text);
      if (this.onBar()) await menuCall('set_text', { id: this.id, text: this.text });
    }

    async setAsWindowMenu() {
      windowMenu = this;
      await menuCall('set_window_menu', { menu: this.describe() });
    }

    async setAsAppMenu() {
      return this.setAsWindowMenu();
    }

    async popup() {}
  }

  const menuClass = (kind) => {
    const c = class extends MenuItemBase {};
    c.kind = kind;
    return c;
  };

  // A choice on the bar: a check item's new state comes with it.
  listen('menu://activate', ({ payload }) => {
    const item = payload && menuItems.get(String(payload.id));
    if (!item || !item.onBar()) return;
    if (typeof payload.checked === 'boolean') item.checked = payload.checked;
    if (item.action) item.action(item.id);
  });

  const currentWindow = Object.freeze({
    label,
    setTitle: (title) => invoke('plugin:window|set_title', { title: String(title) }),
    startDragging: () => invoke('plugin:window|start_dragging', {}),
  });

  const message = (text, options = {}) =>
    invoke('plugin:dialog|message', Object.assign({}, typeof options === 'string' ? { title: options } : options, {
      message: String(text),
    }));

  Object.defineProperty(window, '__BRELIN_INTERNALS__', { value: Object.freeze({ dispatch }) });
  Object.defineProperty(window, '__BRELIN__', {
    value: Object.freeze({
      core: Object.freeze({ invoke, convertFileSrc }),
      event: Object.freeze({ listen, once, emit, emitTo }),
      menu: Object.freeze({
        Menu: menuClass('menu'),
        Submenu: menuClass('submenu'),
        MenuItem: menuClass('item'),
        CheckMenuItem: menuClass('check'),
        PredefinedMenuItem: menuClass('predefined'),
      }),
      // What this program can do that the page cannot find out by itself.
      capabilities: Object.freeze({ exportAsApp: true }),
      window: Object.freeze({ getCurrentWindow: () => currentWindow }),
      dialog: Object.freeze({ message }),
    }),
  });
})();
