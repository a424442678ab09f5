// The prompts window: the requests that made the app on screen, drawn from the content the main page sends.
// The page only draws; copying writes the clipboard, Use hands the prompt back to the main page.
(() => {
  const api = window.__BRELIN__;
  const panel = document.getElementById("panel");
  const heading = document.getElementById("heading");
  const sub = document.getElementById("sub");
  const items = document.getElementById("items");
  const closeBtn = document.getElementById("close");
  const SLIDE_MS = 280;
  const LEAVE_LIMIT_MS = 400;
  let content = null;
  let leaving = false;

  const labels = () => (content && content.labels) || {};
  const label = (key, fallback) => (typeof labels()[key] === "string" ? labels()[key] : fallback);
  const reduced = () => !!(content && content.reduced);

  function applyTheme(theme) {
    const root = document.documentElement;
    if (!theme || typeof theme !== "object") return;
    root.style.colorScheme = theme.dark ? "dark" : "light";
    root.classList.toggle("dark", !!theme.dark);
    const tokens = theme.tokens && typeof theme.tokens === "object" ? theme.tokens : {};
    for (const [name, value] of Object.entries(tokens)) {
      if (typeof value !== "string") continue;
      root.style.setProperty(name.startsWith("--") ? name : "--" + name, value);
    }
  }

  function flashButton(button, text) {
    const before = button.dataset.label;
    button.textContent = text;
    clearTimeout(button._flash);
    button._flash = setTimeout(() => (button.textContent = before), 1500);
  }

  function promptRow(item) {
    const row = document.createElement("li");
    row.className = item.follow ? "prompt follow" : "prompt";
    const text = document.createElement("div");
    text.className = "text";
    text.textContent = String(item.p);
    const actions = document.createElement("div");
    actions.className = "actions";
    const copy = document.createElement("button");
    copy.type = "button";
    copy.dataset.label = copy.textContent = label("copy", "Copy");
    copy.addEventListener("click", async () => {
      try {
        await navigator.clipboard.writeText(String(item.p));
        flashButton(copy, label("copied", "Copied"));
      } catch {
        flashButton(copy, label("copy_failed", "Copy failed"));
      }
    });
    const use = document.createElement("button");
    use.type = "button";
    use.className = "use";
    use.textContent = label("use", "Use");
    // The prompt is handed over before the window asks to close: a call from a closed window goes nowhere.
    use.addEventListener("click", () => {
      api.event
        .emitTo("main", "prompts://use", String(item.p))
        .catch((e) => console.error(e))
        .finally(leave);
    });
    actions.append(copy, use);
    row.append(text, actions);
    return row;
  }

  function creditRow(item) {
    const row = document.createElement("li");
    row.className = "credit";
    row.textContent = String(item.credit);
    return row;
  }

  function draw(next) {
    content = next && typeof next === "object" ? next : {};
    applyTheme(content.theme);
    document.documentElement.classList.toggle("reduced", reduced());
    const title = typeof content.title === "string" ? content.title : "";
    heading.textContent = title;
    document.title = title || "Prompts";
    sub.textContent = typeof content.sub === "string" ? content.sub : "";
    closeBtn.textContent = label("close", "Close");
    closeBtn.setAttribute("aria-label", label("close", "Close"));
    items.replaceChildren();
    for (const item of Array.isArray(content.items) ? content.items : []) {
      if (item && typeof item.p === "string") items.append(promptRow(item));
      else if (item && typeof item.credit === "string") items.append(creditRow(item));
    }
  }

  // Leaves once: slides out (unless reduced motion), then asks the back end to close the window when the
  // slide ends, or after 400 ms at the latest (a minimized window ends no transition).
  function leave() {
    if (leaving) return;
    leaving = true;
    let closed = false;
    const close = () => {
      if (closed) return;
      closed = true;
      api.core.invoke("prompts_window_close").catch((e) => console.error(e));
    };
    if (reduced()) return close();
    panel.addEventListener("transitionend", close, { once: true });
    setTimeout(close, LEAVE_LIMIT_MS);
    panel.classList.remove("in");
  }

  closeBtn.addEventListener("click", leave);
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape") {
      e.preventDefault();
      leave();
    }
  });

  async function start() {
    await api.event.listen("prompts://content", (e) => draw(e.payload));
    await api.event.listen("prompts://close", () => leave());
    let loaded = null;
    try {
      loaded = await api.core.invoke("prompts_window_load");
    } catch (e) {
      console.error(e);
    }
    document.body.classList.toggle("opaque", !(loaded && loaded.transparent));
    draw(loaded ? loaded.content : null);
    try {
      await api.core.invoke("prompts_window_show");
    } catch (e) {
      console.error(e);
    }
    // Two frames, so that the panel is first painted outside the right edge.
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        panel.classList.add("in");
        closeBtn.focus();
      }),
    );
  }

  panel.style.setProperty("--slide", SLIDE_MS + "ms");
  start();
})();
