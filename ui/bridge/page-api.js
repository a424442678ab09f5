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

  // The desktop shell has no native menu bar: the slash commands do the same work. The classes keep the
  // caller's options and do nothing, as in a browser.
  const itemMethods = ['append', 'remove', 'setAsAppMenu', 'setAsWindowMenu', 'setEnabled', 'setChecked', 'setText', 'popup'];
  class MenuItemBase {
    static async new(options = {}) {
      const item = new this();
      for (const [key, value] of Object.entries(options)) {
        if (!itemMethods.includes(key) && key !== 'items') item[key] = value;
      }
      return item;
    }
    async items() { return []; }
  }
  for (const method of itemMethods) MenuItemBase.prototype[method] = async function () {};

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
        Menu: class Menu extends MenuItemBase {},
        Submenu: class Submenu extends MenuItemBase {},
        MenuItem: class MenuItem extends MenuItemBase {},
        CheckMenuItem: class CheckMenuItem extends MenuItemBase {},
        PredefinedMenuItem: class PredefinedMenuItem extends MenuItemBase {},
      }),
      window: Object.freeze({ getCurrentWindow: () => currentWindow }),
      dialog: Object.freeze({ message }),
    }),
  });
})();
