// The model on the page: the model-login card (/model-login) that connects the server's model login or a
// provider of one's own, tried with `probe_models` before `login` keeps anything; the model picker (/model);
// /model-logout; and the classification card (/classification-login, /classification-logout) that sets up
// this computer's own prompt clarifier.
import { call, setStatus, status } from "../core/api.js";
import { showCard, hideCard } from "../core/card.js";
import { passwordField, wireEyes } from "../core/dom.js";
import { errText, L, rawErr } from "../core/i18n.js";
import { esc } from "../core/util.js";
import { formCard, infoCard, picker } from "../overlays.js";
import { flash } from "../stage/layout.js";

const CUSTOM_NEW = "custom:new";
const OFFICIAL = "official";

const field = (id, label, input) => `<label class="field"><span>${esc(label)}</span>${input}</label>`;
const textInput = (id, value, placeholder = "", extra = "") =>
  `<input id="${id}" type="text" spellcheck="false" autocomplete="off" value="${esc(value)}"` +
  ` placeholder="${esc(placeholder)}"${extra}>`;

async function freshStatus() {
  return setStatus(await call("get_status"));
}

// The providers to choose from: the server's login first when there is one, then the status's providers,
// then a new custom one.
function providerItems(current) {
  const items = [];
  if (current.official_login) {
    items.push({
      value: OFFICIAL,
      label: L("login.official"),
      detail: current.server_model || "",
    });
  }
  for (const p of current.providers || []) {
    items.push({ value: p.id, label: p.label, detail: p.logged_in ? L("login.connected") : "" });
  }
  items.push({ value: CUSTOM_NEW, label: L("login.custom_new") });
  return items;
}

// The form of one provider. Resolves with the status once connected, or null when cancelled; a refusal is
// shown on the card, which keeps what was typed.
function providerForm(provider) {
  const isNew = provider.id === CUSTOM_NEW;
  const ownBase = provider.base_url && provider.base_url !== provider.default_base_url ? provider.base_url : "";
  return new Promise((resolve) => {
    const close = (value) => {
      hideCard();
      resolve(value);
    };
    const el = showCard(
      `<form class="model-login" novalidate><h2>${esc(L("login.connect_title", { provider: provider.label }))}</h2>` +
        (isNew ? field("login-name", L("login.name"), textInput("login-name", "", L("login.name_hint"))) : "") +
        field("login-base", L("login.base_url"), textInput("login-base", ownBase, provider.default_base_url || "https://")) +
        field(
          "login-key",
          L(provider.needs_key ? "login.api_key" : "login.api_key_optional"),
          passwordField(
            `<input id="login-key" type="password" spellcheck="false" autocomplete="off"` +
              ` placeholder="${esc(provider.logged_in && provider.needs_key ? L("login.key_kept") : "")}">`,
          ),
        ) +
        (keySource(provider) ? `<p class="card-hint key-source">${esc(keySource(provider))}</p>` : "") +
        field(
          "login-model",
          L("login.model"),
          textInput("login-model", provider.model || "", L("login.model_hint"), ` list="login-models"`) +
            `<datalist id="login-models"></datalist>`,
        ) +
        field(
          "login-window",
          L("login.context_window"),
          `<input id="login-window" type="number" min="0" step="1" inputmode="numeric" autocomplete="off" value="">`,
        ) +
        `<p class="card-note" role="status" hidden></p>` +
        `<div class="card-actions"><button type="button" class="find">${esc(L("login.find_models"))}</button>` +
        `<span class="spacer"></span><button type="button" class="cancel">${esc(L("common.cancel"))}</button>` +
        `<button type="submit" class="primary">${esc(L("login.connect"))}</button></div></form>`,
      { onEscape: () => close(null), className: "model-login-card" },
    );
    wireEyes(el);
    const form = el.querySelector("form");
    const note = el.querySelector(".card-note");
    const value = (id) => (el.querySelector(`#${id}`)?.value ?? "").trim();
    const say = (text, isError = false) => {
      note.textContent = text;
      note.classList.toggle("card-error", isError);
      note.hidden = !text;
    };
    const busy = (on) => form.querySelectorAll("button, input").forEach((b) => (b.disabled = on));
    const typed = () => ({ apiKey: value("login-key") || null, baseUrl: value("login-base") });
    const probe = (extra = {}) => call("probe_models", { provider: provider.id, ...typed(), ...extra });
    const offer = (models) => {
      const list = el.querySelector("#login-models");
      list.replaceChildren(
        ...models.map((m) => {
          const option = document.createElement("option");
          option.value = m.id;
          if (m.name && m.name !== m.id) option.label = m.name;
          return option;
        }),
      );
      if (models.length && !value("login-model")) el.querySelector("#login-model").value = models[0].id;
    };

    const windowBox = el.querySelector("#login-window");
    const windowOf = contextWindowField(provider, windowBox);
    windowOf(value("login-model"));
    let windowTimer = 0;
    el.querySelector("#login-model").addEventListener("input", () => {
      clearTimeout(windowTimer);
      windowTimer = setTimeout(() => windowOf(value("login-model")), WINDOW_ASK_MS);
    });

    el.querySelector(".find").addEventListener("click", async () => {
      busy(true);
      say(L("login.finding"));
      try {
        const models = await probe();
        offer(models);
        say(models.length ? L("login.found", { count: models.length }) : L("login.none_found"));
      } catch (e) {
        say(errText(e), true);
      } finally {
        busy(false);
      }
    });
    el.querySelector(".cancel").addEventListener("click", () => close(null));
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      busy(true);
      say(L("login.trying", { provider: isNew ? value("login-name") || provider.label : provider.label }));
      try {
        // Tried before anything is kept: an address where nothing answers or a refused key stops here.
        offer(await probe());
        let answer = await call("login", { provider: provider.id, name: isNew ? value("login-name") : null, maxSteps: null, ...typed() });
        setStatus(answer);
        const model = value("login-model");
        const contextWindow = windowOf.wanted();
        if (model && (model !== answer.model || contextWindow !== null))
          answer = setStatus(await call("set_model", { model, contextWindow }));
        close(answer);
      } catch (e) {
        busy(false);
        say(errText(e), true);
      }
    });
    (el.querySelector("#login-name") || el.querySelector("#login-base")).focus();
    if (provider.id === "local" && !ownBase) findLocalServer(probe, say, busy, el.querySelector("#login-base"), offer, el.querySelector("#login-key"));
  });
}

const WINDOW_ASK_MS = 300;

// The model's context window: the one set for it, with the model's usual window as the hint. Only the provider
// in use can be asked; for another the box starts empty. `wanted()` is what Connect sends: a number, 0 to drop
// the window that was set, or null to leave things as they are.
function contextWindowField(provider, box) {
  let set = 0;
  let asked = "";
  const ask = async (model) => {
    asked = model;
    if (!model || !status || status.provider !== provider.id) {
      set = 0;
      box.placeholder = "";
      return;
    }
    try {
      const answer = await call("model_context_window", { model });
      if (asked !== model) return;
      const typedOver = box.value !== "" && Number(box.value) !== set;
      set = Number(answer.set) || 0;
      box.placeholder = answer.usual ? L("login.context_window_usual", { n: Number(answer.usual).toLocaleString(window.i18n.lang()) }) : "";
      if (!typedOver) box.value = set ? String(set) : "";
    } catch {
      set = 0;
      box.placeholder = "";
    }
  };
  ask.wanted = () => {
    const typed = box.value.trim();
    if (!typed) return set ? 0 : null;
    const n = Math.floor(Number(typed));
    return Number.isFinite(n) && n >= 0 ? n : null;
  };
  return ask;
}

// Where the key in use comes from, when the provider has one.
function keySource(provider) {
  if (provider.key_variable) return L("login.key_from_env", { variable: provider.key_variable });
  if (provider.logged_in && provider.needs_key) return L("login.key_in_keychain");
  return "";
}

// The usual ports of the local model servers: Ollama, LM Studio, llama.cpp's server.
const LOCAL_ADDRESSES = ["http://127.0.0.1:11434/v1", "http://127.0.0.1:1234/v1", "http://127.0.0.1:8080/v1"];

// The back end's answer when a server refused the key (or its lack): the server is there all the same.
const KEY_REFUSED = /^The key was refused \(40[13]\)/;

// Tries the usual local servers in turn and fills in the first that lists its models, or the first that
// answers but wants a key, which it then asks for.
async function findLocalServer(probe, say, busy, baseInput, offer, keyInput) {
  busy(true);
  say(L("login.local_looking"));
  let focus = baseInput;
  try {
    for (const address of LOCAL_ADDRESSES) {
      try {
        const models = await probe({ baseUrl: address });
        baseInput.value = address;
        offer(models);
        say(L("login.local_found", { address }));
        return;
      } catch (e) {
        if (!KEY_REFUSED.test(rawErr(e))) continue; // nothing there: the next port
        baseInput.value = address;
        say(L("login.local_needs_key", { address }), true);
        focus = keyInput;
        return;
      }
    }
    say(L("login.local_none"), true);
  } finally {
    busy(false);
    focus.focus();
  }
}

/**
 * /model-login: the server's model login or a provider of one's own; resolves when done (the status) or
 * cancelled (null). `sub` replaces the picker's line under the heading.
 */
export async function cmdLogin({ sub = "" } = {}) {
  const current = await freshStatus();
  const chosen = await picker({
    heading: L("login.title"),
    sub: sub || L(current.official_login ? "login.sub" : "login.sub_own"),
    items: providerItems(current),
    currentValue: current.own_login || !current.official_login ? current.provider || undefined : OFFICIAL,
    submitLabel: L("login.choose"),
  });
  if (chosen == null) return null;
  if (chosen === OFFICIAL) {
    const answer = setStatus(await call("use_official_login"));
    flash(L("login.official_in_use"));
    return answer;
  }
  const provider =
    (current.providers || []).find((p) => p.id === chosen) ||
    { id: CUSTOM_NEW, label: L("login.custom_new"), needs_key: false, base_url: "", default_base_url: "", model: null };
  const answer = await providerForm(provider);
  if (answer) flash(L("login.connected_to", { provider: answer.provider_label || provider.label }));
  return answer;
}

/** /model: with a model id sets it; without, lists the provider's models to pick one. */
export async function cmdModel(arg = "") {
  const wanted = String(arg || "").trim();
  if (wanted) {
    setStatus(await call("set_model", { model: wanted, contextWindow: null }));
    flash(L("models.chosen", { model: wanted }));
    return;
  }
  if (!status || !status.provider) throw new Error("Type /model-login first.");
  const models = await call("list_models");
  const chosen = await picker({
    heading: L("models.title", { provider: status.provider_label || status.provider }),
    sub: models.length ? "" : L("models.none_listed"),
    items: models.map((m) => ({ value: m.id, label: m.name, detail: m.name !== m.id ? m.id : "" })),
    currentValue: status.model || undefined,
    filter: true,
    allowCustom: true,
    customHint: L("models.custom_hint"),
    submitLabel: L("common.save"),
  });
  if (chosen == null) return;
  setStatus(await call("set_model", { model: chosen, contextWindow: null }));
  flash(L("models.chosen", { model: chosen }));
}

/** /model-logout: gives up the provider in use and its stored key. */
export async function cmdLogout() {
  setStatus(await call("logout"));
  flash(L("login.logged_out"));
}

/** /classification-login: this computer's own classification model; a refusal brings the card back as typed. */
export async function cmdClarifierLogin() {
  const own = (status && status.own_clarifier) || {};
  let typed = { name: own.name || "", endpoint: own.endpoint || "", model: own.model || "", apiKey: "" };
  let refusal = "";
  for (;;) {
    const form = await formCard({
      heading: L("clar.title"),
      sub: L("clar.sub"),
      note: refusal,
      fields: [
        { name: "name", label: L("clar.name"), value: typed.name },
        { name: "endpoint", label: L("clar.endpoint"), value: typed.endpoint, placeholder: "https://clarifier.example.com/v1" },
        { name: "model", label: L("clar.model"), value: typed.model },
        { name: "apiKey", label: L("clar.api_key"), value: typed.apiKey, type: "password", placeholder: own.endpoint ? L("login.key_kept") : "" },
      ],
      submitLabel: L("login.connect"),
    });
    if (!form) return;
    typed = form;
    try {
      setStatus(await call("clarifier_login", { ...form, apiKey: form.apiKey || null }));
      flash(L("clar.done", { name: form.name }));
      return;
    } catch (e) {
      refusal = errText(e);
    }
  }
}

/** /classification-logout: forgets this computer's classification model. */
export async function cmdClarifierLogout() {
  setStatus(await call("clarifier_logout"));
  flash(L("clar.logged_out"));
}

const ROLES = ["administrator", "power-user", "verified-user", "user", "guest"];

// The library's place as the status line words it.
function libraryPlace(s) {
  if (s.storage !== "api") return L("meta.storage.local");
  let host = s.api_url || "";
  try {
    host = new URL(host).host;
  } catch {
    // kept as given
  }
  return L("meta.storage.api", { host });
}

const onOff = (on) => L(on ? "status.on" : "status.off");

// The rows of the status card, label and value, both plain text; rows without a value are left out.
export function statusRows(s) {
  const signedIn = (s.me && (s.me.email || s.me.name)) || (s.auth && s.auth.user && s.auth.user.email) || "";
  const rows = [
    ["status.provider", s.provider ? s.provider_label || s.provider : L("meta.not_connected")],
    ["status.model", s.model || (s.provider ? L("status.no_model") : "")],
    ["status.address", s.provider ? s.base_url || "" : ""],
    ["status.effort", s.provider === "anthropic" && s.effort ? s.effort : ""],
    ["status.classifier", (s.own_clarifier && s.own_clarifier.model) || s.clarifier_model || ""],
    ["status.library", libraryPlace(s)],
    ["status.signed_in", signedIn],
    ["status.role", s.role && ROLES.includes(s.role) ? L("status.role." + s.role) : ""],
    ["status.tasks", onOff(!!s.multitask)],
    ["status.auto_fix", onOff(!!s.auto_fix)],
    ["status.coach", onOff(!!s.coach)],
    ["status.language", s.language || L("settings.language.auto")],
    ["status.settings_file", s.config_path || ""],
    ["status.version", s.version || ""],
  ];
  return rows.filter(([, value]) => value !== "").map(([key, value]) => [L(key), String(value)]);
}

/** /status and Help > Status: the provider, model and settings in force, read afresh. */
export async function cmdStatus() {
  const current = await freshStatus();
  const rows = statusRows(current)
    .map(([label, value]) => `<dt>${esc(label)}</dt><dd>${esc(value)}</dd>`)
    .join("");
  return infoCard(L("status.heading"), `<dl class="status-list">${rows}</dl>`, "status-card");
}
