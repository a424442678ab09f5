// The page's translations: every loaded language's texts, the choice of language, key lookup with plurals and
// placeholders, and the translation of the static markup. A classic script that runs before any module, so
// every module can translate while it evaluates. Published as window.i18n.
(function () {
  "use strict";
  const root = typeof window !== "undefined" ? window : globalThis;
  const doc = typeof document !== "undefined" ? document : null;

  const LANGUAGES = [
    ["en", "English"],
    ["de", "Deutsch (du)"],
    ["de-formal", "Deutsch (Sie)"],
    ["fr", "Français (France)"],
    ["fr-ca", "Français (Canada)"],
    ["pt", "Português (Portugal)"],
    ["pt-informal", "Português (Portugal, tu)"],
    ["pt-br", "Português (Brasil)"],
    ["nl", "Nederlands (je)"],
    ["nl-formal", "Nederlands (u)"],
    ["es", "Español (tú)"],
    ["es-formal", "Español (usted)"],
  ];
  const CODES = new Set(LANGUAGES.map((l) => l[0]));
  const AREAS = ["core", "messages", "account", "settings", "library", "publish", "data", "help", "groups"];
  const FALLBACK = "en";
  const own = Object.prototype.hasOwnProperty;

  const packs = new Map();
  const loads = new Map([[FALLBACK, Promise.resolve()]]);
  const listeners = [];
  let current = FALLBACK;
  let wanted = FALLBACK;
  let pending = Promise.resolve();

  function pack(code) {
    let p = packs.get(code);
    if (!p) packs.set(code, (p = { name: null, plural: null, strings: Object.create(null) }));
    return p;
  }

  function add(code, meta, strings) {
    const p = pack(code);
    if (meta && meta.name) p.name = meta.name;
    if (meta && typeof meta.plural === "function") p.plural = meta.plural;
    if (strings) Object.assign(p.strings, strings);
  }

  function find(code, key) {
    const p = packs.get(code);
    return p && own.call(p.strings, key) ? p.strings[key] : undefined;
  }

  function lookup(key) {
    const text = find(current, key);
    return text !== undefined ? text : find(FALLBACK, key);
  }

  function category(n) {
    const p = packs.get(current);
    if (p && p.plural) return p.plural(n);
    return n === 1 ? "one" : "other";
  }

  const MAC = typeof navigator !== "undefined" && /Mac/.test(navigator.userAgent || "");

  function keys(text) {
    if (!MAC) return text;
    return String(text)
      .replace(/\b(?:Ctrl|Strg)\+Tab\b/g, "⌃Tab")
      .replace(/\b(?:Ctrl|Strg)\+(\w)\b/g, "⌘$1")
      .replace(/\b(?:Ctrl|Strg)\+([+=-])/g, "⌘$1")
      .replace(/(?:Shift|Umschalt|Maj|Mayús)\+(?:Enter|Eingabe|Entrée|Intro)/g, "⇧↩");
  }

  function t(key, params) {
    let text;
    if (params && typeof params.n === "number") text = lookup(key + "." + category(params.n));
    if (text === undefined) text = lookup(key);
    if (text === undefined) text = key;
    if (params)
      text = String(text).replace(/\{(\w+)\}/g, (whole, name) => (own.call(params, name) ? String(params[name]) : whole));
    return keys(text);
  }

  function supported(code) {
    const c = String(code == null ? "" : code).toLowerCase().replace("_", "-");
    if (CODES.has(c)) return c;
    const base = c.split("-")[0];
    return CODES.has(base) ? base : "";
  }

  function detect() {
    if (typeof navigator === "undefined") return FALLBACK;
    const list = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language];
    for (const l of list) {
      const code = supported(l);
      if (code) return code;
    }
    return FALLBACK;
  }

  // Resolves true once the script has run without an error (a script that fails to parse or throws still
  // fires load, so its error is watched for too), false when it did not load or failed.
  function loadScript(src) {
    return new Promise((resolve) => {
      const script = doc.createElement("script");
      script.src = src;
      script.async = false;
      let failed = false;
      const onError = (e) => {
        if (e.filename === script.src) failed = true;
      };
      const done = (ok) => {
        root.removeEventListener("error", onError);
        resolve(ok && !failed);
      };
      root.addEventListener("error", onError);
      script.onload = () => done(true);
      script.onerror = () => done(false);
      doc.head.appendChild(script);
    });
  }

  // The hosts answer "locales/<code>.js" with the language's area files joined as they are, so a switch takes
  // one request rather than nine. When that fails (a host without it, or one file broken, which would take the
  // others down with it) the files load one by one, and a file that fails leaves only its area in English.
  function load(code) {
    let p = loads.get(code);
    if (!p) {
      p = doc
        ? loadScript("locales/" + code + ".js").then((ok) =>
            ok ? undefined : Promise.all(AREAS.map((area) => loadScript("locales/" + code + "/" + area + ".js"))).then(() => {}),
          )
        : Promise.resolve();
      loads.set(code, p);
    }
    return p;
  }

  function putInForce(code) {
    if (code === current) return;
    current = code;
    if (doc) doc.documentElement.setAttribute("lang", code);
    apply();
    for (const fn of listeners.slice()) {
      try {
        fn(code);
      } catch (e) {
        // One broken listener must not keep the others on the old language.
      }
    }
  }

  function set(code) {
    const next = supported(code) || FALLBACK;
    wanted = next;
    pending = load(next).then(() => {
      if (wanted === next) putInForce(next);
    });
    return next;
  }

  const ATTRIBUTES = [
    ["data-i18n", null],
    ["data-i18n-title", "title"],
    ["data-i18n-placeholder", "placeholder"],
    ["data-i18n-aria-label", "aria-label"],
  ];

  const MARKED = ATTRIBUTES.map(([marker]) => "[" + marker + "]").join(",");

  // One walk over the marked elements rather than one per marker; an attribute that already reads so is left alone.
  function apply(scope) {
    const base = scope || doc;
    if (!base || !base.querySelectorAll) return;
    for (const el of base.querySelectorAll(MARKED)) {
      for (const [marker, target] of ATTRIBUTES) {
        const key = el.getAttribute(marker);
        if (key === null) continue;
        const text = t(key);
        if (!target) el.textContent = text;
        else if (el.getAttribute(target) !== text) el.setAttribute(target, text);
      }
    }
  }

  root.i18n = {
    add,
    t,
    keys,
    set,
    apply,
    detect,
    supported,
    lang: () => current,
    ready: () => pending,
    languages: () => LANGUAGES.map(([code, name]) => ({ code, name })),
    onChange: (fn) => {
      listeners.push(fn);
    },
  };

  // Start fetching the system's language now, so its files arrive alongside the rest of the page; the first
  // module that imports the translation module puts it in force.
  load(detect());
})();
