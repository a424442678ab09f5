// The data tools an OpenUI program's queries and mutations name. They keep the app's data in the page
// API's storage, like any other app, and reach the outside through the page API's calls.
import { ToolNotFoundError } from "@openuidev/lang-core";

const ONLY_INSIDE = "This works only inside MoxAlt.";

export function makeTools(api) {
  let queue = Promise.resolve();
  // Collection changes run one after another, so quick successive writes do not lose each other.
  const serial = (fn) => {
    const run = queue.then(fn);
    queue = run.catch(() => {});
    return run;
  };
  const need = () => {
    const b = api();
    if (!b) throw new Error(ONLY_INSIDE);
    return b;
  };
  const collectionKey = (args) => {
    const name = String((args && args.collection) ?? "").trim();
    if (!name) throw new Error("`collection` is required.");
    return "openui:items:" + name;
  };
  const readList = async (b, key) => {
    const value = await b.storage.get(key);
    return Array.isArray(value) ? value : [];
  };
  const newId = () =>
    Date.now().toString(36) + Array.from({ length: 4 }, () => Math.floor(Math.random() * 36).toString(36)).join("");

  const tools = {
    async items_list(args) {
      const b = need();
      const items = await readList(b, collectionKey(args));
      return { items, count: items.length };
    },
    items_add(args) {
      const b = need();
      const key = collectionKey(args);
      return serial(async () => {
        const items = await readList(b, key);
        const given = args.item;
        const fields = given && typeof given === "object" && !Array.isArray(given) ? given : { value: given };
        const item = Object.assign({}, fields, { id: newId(), created: new Date().toISOString() });
        items.push(item);
        await b.storage.set(key, items);
        return { item };
      });
    },
    items_update(args) {
      const b = need();
      const key = collectionKey(args);
      const name = String(args.collection).trim();
      return serial(async () => {
        const items = await readList(b, key);
        const at = items.findIndex((item) => item && String(item.id) === String(args.id));
        if (at < 0) throw new Error("No item with id " + args.id + " in " + name + ".");
        const changes = args.changes && typeof args.changes === "object" ? args.changes : {};
        items[at] = Object.assign({}, items[at], changes, { id: items[at].id });
        await b.storage.set(key, items);
        return { item: items[at] };
      });
    },
    items_remove(args) {
      const b = need();
      const key = collectionKey(args);
      return serial(async () => {
        const items = await readList(b, key);
        const kept = items.filter((item) => !(item && String(item.id) === String(args.id)));
        if (kept.length !== items.length) await b.storage.set(key, kept);
        return { removed: kept.length !== items.length };
      });
    },
    items_clear(args) {
      const b = need();
      const key = collectionKey(args);
      return serial(async () => {
        const items = await readList(b, key);
        await b.storage.set(key, []);
        return { removed: items.length };
      });
    },
    async value_get(args) {
      const b = need();
      const value = await b.storage.get("openui:value:" + String(args.key ?? ""));
      return { value: value ?? (args.fallback === undefined ? null : args.fallback) };
    },
    async value_set(args) {
      const b = need();
      const value = args.value === undefined ? null : args.value;
      await b.storage.set("openui:value:" + String(args.key ?? ""), value);
      return { value };
    },
    async now() {
      const d = new Date();
      return {
        iso: d.toISOString(),
        date: d.toLocaleDateString(undefined, { weekday: "long", day: "numeric", month: "long", year: "numeric" }),
        time: d.toLocaleTimeString(),
        hour: d.getHours(),
        minute: d.getMinutes(),
        second: d.getSeconds(),
        timestamp: d.getTime(),
      };
    },
    async http_json(args) {
      const b = need();
      const options = { method: args.method || "GET" };
      if (args.body !== undefined && args.body !== null) {
        options.body = typeof args.body === "string" ? args.body : JSON.stringify(args.body);
        options.headers = { "Content-Type": "application/json" };
      }
      const answer = await b.fetch(String(args.url ?? ""), options);
      const status = answer && answer.status;
      const body = answer && typeof answer.body === "string" ? answer.body : answer && answer.text;
      try {
        return { status, data: JSON.parse(body) };
      } catch (_) {
        return { status, text: body ?? "" };
      }
    },
    async connector(args) {
      return need().connector(String(args.id ?? ""), String(args.tool ?? ""), args.args || {});
    },
    async ask_ai(args) {
      const answer = await need().ask(String(args.prompt ?? ""), args.system ? { system: args.system } : undefined);
      return { text: typeof answer === "string" ? answer : answer && answer.text ? answer.text : "" };
    },
  };

  return {
    names: Object.keys(tools),
    call(name, args) {
      const tool = Object.prototype.hasOwnProperty.call(tools, name) ? tools[name] : null;
      if (!tool) {
        return Promise.reject(new ToolNotFoundError(name, Object.keys(tools)));
      }
      return Promise.resolve().then(() => tool(args || {}));
    },
  };
}
