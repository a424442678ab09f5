// The theme controller (`window.vqThemes`): a classic script, first in the head, so the theme in use and the
// appearance mode are in force before anything is painted. It keeps the built-in themes (one style sheet each
// in themes/), the person's own and other people's public themes (theme objects, checked here before any of
// them becomes CSS), the appearance mode, reduced motion and the corner-art changes.
(function () {
  "use strict";

  const KEY = {
    theme: "moxalt-theme",
    customs: "moxalt-custom-themes",
    publics: "moxalt-public-themes",
    art: "moxalt-art",
    mode: "moxalt-mode",
    motion: "moxalt-motion",
  };
  const DEFAULT = "brelin";
  // id, name, about, corner art
  const BUILTIN = [
    ["brelin", "Brelin", "A quiet editorial paper-and-ink look: warm cream, near-black ink, electric blue accent, the thinking orb.", "brelin-orb.svg"],
    ["minimal", "Minimal", "Quiet and spacious: soft white canvas, graphite ink, clear blue, frosted panels, pill buttons.", ""],
    ["enterprise", "Enterprise", "Corporate and orderly: cool grey canvas, white panels, strong blue, square corners.", ""],
    ["fintech", "Fintech", "Crisp polish: pale canvas, navy ink, blurple accent, soft shadows, aurora glow.", ""],
    ["editorial", "Editorial", "Editorial restraint: warm parchment, forest-green ink, serif headlines, hairline rules.", ""],
    ["sumi", "Sumi", "Ink on warm paper, one vermilion sun, a blossom branch.", "sumi-branch.svg"],
    ["bauhaus", "Bauhaus", "Cream stock, condensed capitals, mustard and pink blocks.", "bauhaus-shapes.svg"],
    ["acid", "Acid", "Grey stock, black ink, acid chartreuse, halftone print.", "acid-tulip.svg"],
    ["bloom", "Bloom", "Cream, deep teal and coral, rounded type, a flat flower.", "bloom-flower.svg"],
    ["varnel", "Varnel", "Linen-toned watercolour patchwork: ochre, terracotta, olive and teal.", "varnel-shapes.svg"],
    ["wave", "Great Wave", "Woodblock print: Prussian blue, foam white, a dawn-peach sky.", "wave-shapes.svg"],
    ["ninth", "Ninth Wave", "Storm at sunrise: molten orange sky, golden sun, deep green sea.", "ninth-shapes.svg"],
    ["corvado", "Corvado", "Cubist planes: saturated flats, heavy green outlines, a lilac-grey ground.", "corvado-shapes.svg"],
    ["velmora", "Velmora", "Cream paper, black ink lines, vermilion, violet and yellow shapes.", "velmora-shapes.svg"],
    ["sage", "Sage Paper", "A clean white-and-paper look: ink-black text, a blue accent, a quiet leaf.", "sage-leaf.webp"],
    ["terracota", "Rich Terracota", "Warm cream, deep cocoa ink, terracotta accent and amber sun-glow.", ""],
  ];
  const BUILTIN_IDS = new Set(BUILTIN.map((b) => b[0]));
  const MODES = Object.freeze(["system", "light", "dark"]);
  const MOTIONS = Object.freeze(["system", "on", "off"]);
  const CORNERS = Object.freeze(["bottom-right", "bottom-left", "top-right", "top-left"]);
  const PALETTE = ["bg", "surface", "surface_2", "fg", "muted", "border", "accent", "accent_fg", "danger"];
  const COLOUR = /^#[0-9a-fA-F]{3,8}$/;
  const UNSAFE_FONT = /[{}<>;@\\]/;
  /** Whether every quote in a font list is closed by the same quote (the other kind is a letter inside it). */
  function pairedQuotes(text) {
    let open = "";
    for (const c of text) {
      if (c !== '"' && c !== "'") continue;
      if (!open) open = c;
      else if (open === c) open = "";
    }
    return !open;
  }
  const UNSAFE_CSS = /[{}<>@\\]/;
  const LOGO = /^data:image\/(png|jpeg|gif|webp|svg\+xml);base64,[A-Za-z0-9+/=]+$/;
  const ART_ID = /^[a-z0-9-]+$/;
  const SHADOWS = {
    none: ["none", "none"],
    soft: ["0 4px 24px rgba(0,0,0,.08)", "0 4px 24px rgba(0,0,0,.6)"],
    strong: ["0 8px 32px rgba(0,0,0,.25)", "0 8px 32px rgba(0,0,0,.75)"],
  };
  const root = document.documentElement;

  function read(key) {
    try {
      return localStorage.getItem(key);
    } catch (e) {
      return null;
    }
  }
  function write(key, value) {
    try {
      localStorage.setItem(key, value);
    } catch (e) {
      // Storage unavailable: the choice lasts for this page.
    }
  }
  function readJson(key, isRight) {
    const text = read(key);
    if (text == null) return null;
    try {
      const value = JSON.parse(text);
      return isRight(value) ? value : null;
    } catch (e) {
      return null;
    }
  }
  const isPlainObject = (v) => !!v && typeof v === "object" && !Array.isArray(v);
  const finite = (v) => typeof v === "number" && Number.isFinite(v);

  /** Whether a theme object may become CSS: the id pattern, a name, eighteen colours, plain fonts, numbers. */
  function passes(theme, pattern) {
    if (!isPlainObject(theme) || typeof theme.id !== "string" || !pattern.test(theme.id)) return false;
    if (typeof theme.name !== "string" || !theme.name) return false;
    for (const side of ["light", "dark"]) {
      const p = theme[side];
      if (!isPlainObject(p)) return false;
      for (const k of PALETTE) if (typeof p[k] !== "string" || !COLOUR.test(p[k])) return false;
    }
    for (const k of ["font", "display_font", "mono_font"]) {
      if (typeof theme[k] !== "string" || UNSAFE_FONT.test(theme[k]) || !pairedQuotes(theme[k])) return false;
    }
    if (!finite(theme.radius)) return false;
    if (theme.logo_opacity != null && !finite(theme.logo_opacity)) return false;
    return true;
  }
  const CUSTOM_ID = /^custom-[a-z0-9-]+$/;
  const PUBLIC_ID = /^public-[a-z0-9-]+$/;

  /** "custom-" + the slug of a name: the id the back end gives the same name. */
  function customId(name) {
    let slug = "";
    for (const c of String(name || "").toLowerCase()) {
      if ((c >= "a" && c <= "z") || (c >= "0" && c <= "9")) slug += c;
      else if (slug && !slug.endsWith("-")) slug += "-";
    }
    slug = slug.replace(/^-+|-+$/g, "");
    return "custom-" + (slug || "theme");
  }

  let customs = (readJson(KEY.customs, Array.isArray) || []).filter((t) => passes(t, CUSTOM_ID));
  let publics = (readJson(KEY.publics, Array.isArray) || []).filter((t) => passes(t, PUBLIC_ID));
  let art = readJson(KEY.art, isPlainObject) || {};
  let mode = MODES.includes(read(KEY.mode)) ? read(KEY.mode) : "system";
  let motion = MOTIONS.includes(read(KEY.motion)) ? read(KEY.motion) : "system";
  let current = DEFAULT;
  const listeners = new Set();

  function tell() {
    for (const fn of Array.from(listeners)) {
      try {
        fn();
      } catch (e) {
        // One failing listener does not stop the others.
      }
    }
  }

  function objectTheme(id) {
    return customs.find((t) => t.id === id) || publics.find((t) => t.id === id) || null;
  }
  const known = (id) => BUILTIN_IDS.has(id) || !!objectTheme(id);

  // ---- appearance mode and reduced motion: media rules rewritten in place ----

  const OWN = new WeakMap(); // rule -> its own condition, or null for a rule of another condition
  const DARK = "(prefers-color-scheme:dark)";
  const REDUCE = "(prefers-reduced-motion:reduce)";

  function forced(condition) {
    if (condition === DARK) return mode === "dark" ? "all" : mode === "light" ? "not all" : null;
    return motion === "on" ? "all" : motion === "off" ? "not all" : null;
  }

  function rewriteRules(rules) {
    for (const rule of Array.from(rules || [])) {
      if (rule.media && typeof rule.cssRules !== "undefined" && rule.type === 4) {
        let own = OWN.get(rule);
        if (own === undefined) {
          const text = rule.media.mediaText;
          const bare = text.replace(/\s+/g, "");
          own = bare === DARK || bare === REDUCE ? text : null;
          OWN.set(rule, own);
        }
        if (own !== null) {
          const want = forced(own.replace(/\s+/g, "")) || own;
          if (rule.media.mediaText !== want) rule.media.mediaText = want;
        }
      }
      if (rule.cssRules) rewriteRules(rule.cssRules);
    }
  }

  // Until the mode or the motion is forced, every rule holds its own condition and there is nothing to rewrite.
  // Walking the rules would make the engine build an object for each rule of every sheet (the page's own
  // sheet has over a thousand) and keep them for the page's life, so the walk waits for the first forcing;
  // from then on every walk runs, so that going back to "system" restores the own conditions.
  let forcedOnce = false;

  function rewriteSheet(sheet) {
    forcedOnce ||= forced(DARK) !== null || forced(REDUCE) !== null;
    if (!forcedOnce) return;
    let rules = null;
    try {
      rules = sheet.cssRules;
    } catch (e) {
      return; // a sheet of another origin is not ours to change
    }
    rewriteRules(rules);
  }

  function applyMode() {
    root.setAttribute("data-mode", mode);
    root.style.colorScheme = mode === "system" ? "light dark" : mode;
    root.setAttribute("data-motion", motion);
    for (const sheet of Array.from(document.styleSheets)) rewriteSheet(sheet);
  }

  const darkQuery = window.matchMedia ? window.matchMedia("(prefers-color-scheme: dark)") : null;
  const motionQuery = window.matchMedia ? window.matchMedia("(prefers-reduced-motion: reduce)") : null;
  const watch = (query, fn) => query && (query.addEventListener ? query.addEventListener("change", fn) : query.addListener(fn));
  watch(darkQuery, () => {
    if (mode === "system") tell();
  });
  // Sheets that arrive later get the mode too.
  document.addEventListener(
    "load",
    (e) => {
      const el = e.target;
      if (el && (el.tagName === "LINK" || el.tagName === "STYLE") && el.sheet) rewriteSheet(el.sheet);
    },
    true,
  );

  // ---- CSS of a theme object ----

  function shadowOf(theme) {
    return SHADOWS[theme.shadow] || SHADOWS.none;
  }

  function colours(p) {
    return (
      `--bg:${p.bg};--surface:${p.surface};--surface-2:${p.surface_2};--fg:${p.fg};--muted:${p.muted};` +
      `--border:${p.border};--accent:${p.accent};--accent-fg:${p.accent_fg};--danger:${p.danger};` +
      `--fire:${p.accent};--fire-2:color-mix(in srgb, ${p.accent} 60%, white);`
    );
  }

  function themeCss(t) {
    const S = `html[data-theme="${t.id}"]`;
    const [lightShadow, darkShadow] = shadowOf(t);
    const r = Math.max(0, Number(t.radius));
    const small = Math.min(r, 14);
    let css =
      `${S}{${colours(t.light)}--shadow:${lightShadow};--font:${t.font};--serif:${t.display_font};` +
      `--mono:${t.mono_font};--slot-radius:${r + 6}px;}` +
      `@media (prefers-color-scheme: dark){${S}{${colours(t.dark)}--shadow:${darkShadow};}}` +
      `${S} #composer,${S} #card,${S} .choice,${S} #browser-view{border-radius:${r}px;}` +
      `${S} #card input,${S} #card .prompt-edit,${S} #browser-url,${S} .lib-list li,${S} .diff,${S} .md pre,` +
      `${S} .actions button{border-radius:${small}px;}` +
      `${S} #title,${S} h1,${S} h2{font-family:var(--serif);}` +
      `${S} #send,${S} .actions button.primary{background:var(--accent);color:var(--accent-fg);}` +
      `${S} :focus-visible{outline:3px solid color-mix(in srgb, var(--accent) 55%, transparent);outline-offset:2px;}`;
    if (t.logo) {
      const logo = typeof t.logo === "string" && LOGO.test(t.logo) ? `url("${t.logo}")` : "none";
      const opacity = finite(t.logo_opacity) && t.logo_opacity !== 0 ? Math.min(1, Math.max(0, t.logo_opacity)) : 0.9;
      css +=
        `${S} body::after{content:"";position:fixed;right:40px;bottom:40px;box-sizing:border-box;padding:24px;` +
        `width:min(560px,46vw);height:min(340px,34vh);pointer-events:none;z-index:0;opacity:${opacity};` +
        `background:${logo} no-repeat center bottom/contain;background-origin:content-box;}` +
        `@media (max-width:959px){${S} body::after{right:16px;bottom:16px;width:min(300px,60vw);height:min(180px,24vh);}}`;
    }
    return css;
  }

  // ---- applying ----

  let link = null;
  let style = null;

  function apply(id) {
    current = id;
    root.setAttribute("data-theme", id);
    const object = objectTheme(id);
    if (object) {
      if (link) {
        link.remove();
        link = null;
      }
      if (!style) {
        style = document.createElement("style");
        style.id = "vq-theme-object";
      }
      if (!style.isConnected) document.head.appendChild(style);
      style.textContent = themeCss(object);
      rewriteSheet(style.sheet);
      tell();
      return;
    }
    if (style) style.remove();
    if (!link) {
      link = document.createElement("link");
      link.rel = "stylesheet";
      link.id = "vq-theme-sheet";
    }
    link.onload = () => {
      rewriteSheet(link.sheet);
      tell();
    };
    link.href = "themes/" + id + ".css";
    if (!link.isConnected) document.head.appendChild(link);
  }

  function choose(id) {
    apply(id);
    write(KEY.theme, id);
  }

  // ---- corner art ----

  const clamp = (v, lo, hi, fallback) => (finite(Number(v)) ? Math.min(hi, Math.max(lo, Number(v))) : fallback);

  /** Whether extra declarations for the art may be used as they are. */
  function validCss(text) {
    return typeof text === "string" && !UNSAFE_CSS.test(text);
  }

  function artRule(id, change) {
    if (!ART_ID.test(id) || !isPlainObject(change)) return "";
    const d = [];
    if (change.hidden === true) d.push("display:none");
    if (CORNERS.includes(change.corner)) {
      const [v, h] = change.corner.split("-");
      const ix = clamp(change.insetX ?? change.inset, -400, 400, 0);
      const iy = clamp(change.insetY ?? change.inset, -400, 400, 0);
      d.push(`${h}:${ix}px`, `${h === "right" ? "left" : "right"}:auto`);
      d.push(`${v}:${iy}px`, `${v === "bottom" ? "top" : "bottom"}:auto`);
      d.push(`background-position:${v} ${h}`, `transform-origin:${v} ${h}`);
    }
    if (change.scale != null) {
      const scale = clamp(change.scale, 0.1, 3, 1);
      if (scale !== 1) d.push(`transform:scale(${scale})`);
    }
    if (change.opacity != null) d.push(`opacity:${clamp(change.opacity, 0, 1, 1)}`);
    let rule = d.join(";");
    if (typeof change.css === "string" && change.css.trim() && validCss(change.css)) {
      let extra = change.css.trim();
      if (!extra.endsWith(";")) extra += ";";
      rule += (rule ? ";" : "") + extra;
    }
    return rule ? `html[data-theme="${id}"]:root body::after{${rule}}` : "";
  }

  let artStyle = null;
  let previewing = null; // [id, change]

  function writeArt() {
    if (!artStyle) {
      artStyle = document.createElement("style");
      artStyle.id = "vq-art";
    }
    if (!artStyle.isConnected) document.head.appendChild(artStyle);
    const all = Object.assign({}, art);
    if (previewing) all[previewing[0]] = previewing[1];
    artStyle.textContent = Object.keys(all)
      .map((id) => artRule(id, all[id]))
      .filter(Boolean)
      .join("\n");
  }

  const artApi = Object.freeze({
    corners: CORNERS,
    get(id) {
      return isPlainObject(art[id]) ? Object.assign({}, art[id]) : null;
    },
    validCss,
    rule: artRule,
    file(id) {
      const b = BUILTIN.find((x) => x[0] === id);
      if (b) return b[3];
      const o = objectTheme(id);
      return o && o.logo ? "logo" : "";
    },
    preview(id, change) {
      previewing = change ? [id, change] : null;
      writeArt();
    },
    save(id, change) {
      previewing = null;
      const clean = {};
      if (isPlainObject(change)) for (const k of Object.keys(change)) if (change[k] !== undefined) clean[k] = change[k];
      if (Object.keys(clean).length) art[id] = clean;
      else delete art[id];
      write(KEY.art, JSON.stringify(art));
      writeArt();
    },
  });

  // ---- lists from the back end ----

  function refresh() {
    if (!known(current)) {
      choose(DEFAULT);
      return;
    }
    if (objectTheme(current)) apply(current);
    else tell();
  }

  function listOf() {
    const out = BUILTIN.map(([id, name, about, file]) => ({ id, name, about, art: file, swatch: "themes/" + id + "-swatch.svg" }));
    const swatch = (t) => (typeof t.swatch === "string" && /^data:image\/svg\+xml;base64,[A-Za-z0-9+/=]+$/.test(t.swatch) ? t.swatch : "");
    for (const t of customs) {
      out.push({ id: t.id, name: t.name, about: t.about || "Custom theme.", custom: true, public: t.public === true, swatch: swatch(t) });
    }
    for (const t of publics) {
      out.push({ id: t.id, name: t.name, about: t.about || "", shared: true, owner: t.owner_name || "", swatch: swatch(t) });
    }
    return out;
  }

  const api = {
    get modes() {
      return MODES;
    },
    get mode() {
      return mode;
    },
    setMode(value, silent) {
      if (!MODES.includes(value)) return false;
      mode = value;
      if (!silent) write(KEY.mode, value);
      applyMode();
      if (!silent) tell();
      return true;
    },
    isDark() {
      return mode === "dark" || (mode === "system" && !!darkQuery && darkQuery.matches);
    },
    get motions() {
      return MOTIONS;
    },
    get motion() {
      return motion;
    },
    setMotion(value) {
      if (!MOTIONS.includes(value)) return false;
      motion = value;
      write(KEY.motion, value);
      applyMode();
      tell();
      return true;
    },
    reducedMotion() {
      return motion === "on" || (motion === "system" && !!motionQuery && motionQuery.matches);
    },
    onChange(fn) {
      if (typeof fn === "function") listeners.add(fn);
    },
    offChange(fn) {
      listeners.delete(fn);
    },
    get list() {
      return listOf();
    },
    get current() {
      return current;
    },
    set(id) {
      if (!known(id)) return false;
      choose(id);
      return true;
    },
    slug: customId,
    passes(theme, kind) {
      return passes(theme, kind === "public" ? PUBLIC_ID : CUSTOM_ID);
    },
    addCustom(theme) {
      if (!isPlainObject(theme)) return null;
      const t = Object.assign({}, theme, { id: customId(theme.name) });
      if (!passes(t, CUSTOM_ID)) return null;
      const old = customs.find((x) => x.id === t.id);
      if (old && old.public === true) t.public = true;
      customs = customs.filter((x) => x.id !== t.id).concat([t]);
      write(KEY.customs, JSON.stringify(customs));
      choose(t.id);
      return t.id;
    },
    get customs() {
      return customs.map((t) => Object.assign({}, t));
    },
    replaceCustoms(list) {
      const kept = (Array.isArray(list) ? list : []).filter((t) => passes(t, CUSTOM_ID));
      if (JSON.stringify(kept) === JSON.stringify(customs)) return false;
      customs = kept;
      write(KEY.customs, JSON.stringify(customs));
      refresh();
      return true;
    },
    replacePublic(list) {
      const held = new Map(publics.map((t) => [t.id, t]));
      const kept = (Array.isArray(list) ? list : [])
        .filter((t) => passes(t, PUBLIC_ID))
        .map((t) => {
          const old = held.get(t.id);
          if (t.logo == null && old && old.logo && t.logo_rev != null && t.logo_rev === old.logo_rev) return Object.assign({}, t, { logo: old.logo });
          return t;
        });
      if (JSON.stringify(kept) === JSON.stringify(publics)) return false;
      publics = kept;
      write(KEY.publics, JSON.stringify(publics));
      refresh();
      return true;
    },
    publicLogoWanted() {
      const t = publics.find((x) => x.id === current);
      return t && !t.logo && t.logo_rev != null ? t.id : null;
    },
    setPublicLogo(id, logo) {
      const t = publics.find((x) => x.id === id);
      if (!t || typeof logo !== "string" || !LOGO.test(logo)) return false;
      t.logo = logo;
      write(KEY.publics, JSON.stringify(publics));
      if (current === id) apply(id);
      return true;
    },
    removeCustom(id) {
      if (!customs.some((t) => t.id === id)) return false;
      customs = customs.filter((t) => t.id !== id);
      write(KEY.customs, JSON.stringify(customs));
      if (current === id) choose(DEFAULT);
      else tell();
      return true;
    },
    art: artApi,
  };
  window.vqThemes = Object.freeze(api);

  // Start: the stored choice when it is still known, else the default; then the mode and the art.
  const stored = read(KEY.theme);
  apply(stored && known(stored) ? stored : DEFAULT);
  applyMode();
  writeArt();
})();
