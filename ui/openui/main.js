// The OpenUI renderer ("_openui.js"): finds the program an OpenUI app page carries, parses and evaluates it
// with OpenUI lang-core, draws it with the component library, keeps its state, runs its queries and actions
// through the page API, and reports its errors once each so that automatic repair can fix them. A page
// marked as streaming shows the program so far, as the host page posts it, and runs nothing.
import {
  createParser, createQueryManager, createStore, createStreamingParser, evaluate, evaluateRoot, isElementNode,
  isReactiveAssign, parseStructuredRules, stripReactiveAssign, validate,
} from "@openuidev/lang-core";
import { DRAW, library } from "./library.js";
import { makeTools } from "./tools.js";
import STYLE from "./openui.css";

const hosted = window.parent && window.parent !== window;
const api = () => (hosted && window.brelin && window.brelin.__runtime ? window.brelin : null);

// ---- errors, once each ----
const reported = new Set();
function report(message) {
  if (reported.has(message)) return;
  reported.add(message);
  const b = api();
  if (b) b.reportError(new Error(message), "OpenUI");
  else console.error("[OpenUI] " + message);
}

function parserError(e) {
  const parts = [];
  if (e.statementId) parts.push("Statement `" + e.statementId + "`");
  if (e.component) parts.push("(" + e.component + ")");
  parts.push((e.code ? e.code + ": " : "") + e.message);
  if (e.hint) parts.push("Hint: " + e.hint);
  return parts.join(" ");
}

function start() {
  const source = document.getElementById("openui-src");
  if (!source || window.__openui) return;
  const program = source.textContent.replace(/<\\\/script/gi, "</script");
  const style = document.createElement("style");
  style.id = "openui-style";
  style.textContent = STYLE;
  document.head.append(style);
  const root = document.createElement("div");
  root.id = "openui-root";
  document.body.append(root);
  const streaming = !!document.querySelector('meta[name="openui-stream"]');
  const handle = { source: program, result: null, store: null, queries: null, streaming };
  window.__openui = handle;
  if (streaming) startStreaming(handle, root);
  else startApp(handle, root);
}

// ---- drawing ----
function makeDrawer(root, rt) {
  return function draw(tree) {
    rt.forms = [];
    const nodes = (value, depth = 1) => {
      const out = [];
      for (const item of Array.isArray(value) ? value.flat(Infinity) : [value]) {
        if (item === null || item === undefined || item === false) continue;
        if (isElementNode(item)) {
          const node = drawNode(item, depth);
          if (node) out.push(node);
        } else if (typeof item !== "object") out.push(document.createTextNode(String(item)));
      }
      return out;
    };
    const drawNode = (element, depth) => {
      const fn = DRAW.get(element.typeName);
      if (!fn) return null;
      try {
        return fn(element.props || {}, Object.assign(rt, { nodes: (v) => nodes(v, depth + 1) }), depth);
      } catch (error) {
        if (!rt.streaming) report(element.typeName + " could not be drawn: " + (error && error.message));
        return null;
      }
    };
    root.replaceChildren(...(tree ? nodes(tree, 0) : []));
  };
}

function baseRuntime(streaming) {
  return {
    streaming,
    locale: undefined,
    loading: false,
    tabs: new Map(),
    forms: [],
    currentForm: null,
    browse: (address) => {
      if (streaming) return;
      const b = api();
      if (b) b.browse(String(address)).catch(() => {});
    },
    value: (bound) => bound,
    bind: () => {},
    act: () => {},
    form: (name, make) => make(),
  };
}

function startStreaming(handle, root) {
  const parser = createStreamingParser(library.toJSONSchema(), "Stack");
  const store = createStore();
  const rt = baseRuntime(true);
  const ctx = { getState: (name) => store.get(name), resolveRef: () => null };
  rt.value = (bound) => (isReactiveAssign(bound) ? store.get(bound.target) : bound);
  rt.bind = (node, p) => setField(node, rt.value(p.value));
  const draw = makeDrawer(root, rt);
  const show = (code) => {
    let result;
    try {
      result = parser.set(code, false);
    } catch (_) {
      return; // not readable yet: the next piece may be
    }
    handle.source = code;
    handle.result = result;
    try {
      store.initialize(result.stateDeclarations || {}, store.getSnapshot());
      draw(evaluateRoot(result, { ctx, library, store, errors: [] }));
    } catch (_) {}
  };
  handle.store = store;
  if (handle.source.trim()) show(handle.source);
  window.addEventListener("message", (event) => {
    if (event.source !== window.parent) return;
    const m = event.data;
    if (m && m.__moxalt === "openui-stream" && typeof m.code === "string") show(m.code);
  });
}

function setField(node, value) {
  if (node.type === "checkbox") node.checked = !!value;
  else if (value !== undefined && value !== null && node.value !== String(value)) node.value = String(value);
}

function fieldValue(node) {
  if (node.type === "checkbox") return node.checked;
  if (node.type === "number" || node.type === "range") return node.value === "" ? "" : Number(node.value);
  return node.value;
}

function startApp(handle, root) {
  let result;
  try {
    result = createParser(library.toJSONSchema(), "Stack").parse(handle.source);
    // The parser reads an unfinished program leniently; a saved app must be whole.
    if (result.meta.incomplete) throw new Error("the program stops in the middle of a statement");
  } catch (error) {
    report("parse-failed: the OpenUI program could not be parsed (" + (error && error.message) + ").");
    return;
  }
  handle.result = result;
  for (const e of result.meta.errors || []) {
    if (e.severity === "warning" || e.code === "no-root") continue;
    report(parserError(e));
  }
  if (result.meta.unresolved && result.meta.unresolved.length) {
    report("unresolved: these names are used but never defined: " + result.meta.unresolved.join(", "));
  }
  if (!result.root && !result.rootExpression) {
    report("no-root: nothing to show: the program has no `root = Stack(...)` statement");
  }

  const store = createStore();
  const defaults = result.stateDeclarations || {};
  store.initialize(defaults, {});
  const tools = makeTools(api);
  const queries = createQueryManager({ callTool: (name, args) => tools.call(name, args) });
  handle.store = store;
  handle.queries = queries;
  const ctx = {
    getState: (name) => store.get(name),
    resolveRef: (name) => {
      const mutation = queries.getMutationResult(name);
      return mutation ? mutation : queries.getResult(name);
    },
  };
  const toolName = (ast) => {
    try {
      return String(evaluate(ast, ctx));
    } catch (_) {
      return "";
    }
  };
  queries.registerMutations(result.mutationStatements.map((m) => ({ statementId: m.statementId, toolName: toolName(m.toolAST) })));

  const rt = baseRuntime(false);
  rt.value = (bound) => (isReactiveAssign(bound) ? store.get(bound.target) : bound);
  rt.bind = (node, p) => {
    const bound = p.value;
    setField(node, rt.value(bound));
    const form = rt.currentForm;
    if (form && p.rules) form.fields.push({ node, rules: p.rules });
    if (form && node.name) form.named.push(node);
    const eventName = node.tagName === "SELECT" || node.type === "checkbox" ? "change" : "input";
    node.addEventListener(eventName, () => {
      const error = node.parentNode && node.closest(".vq-field")?.querySelector(".ou-field-error");
      if (error) error.remove();
      if (isReactiveAssign(bound)) store.set(bound.target, fieldValue(node));
    });
  };
  rt.form = (name, make) => {
    const form = { name, fields: [], named: [] };
    const outer = rt.currentForm;
    rt.currentForm = form;
    try {
      const node = make();
      node.addEventListener("submit", (event) => event.preventDefault());
      node.ouForm = form;
      return node;
    } finally {
      rt.currentForm = outer;
    }
  };
  rt.act = (plan, label, button, primary) => runAction(plan, label, button, primary);

  function formOf(button) {
    const node = button && button.closest("form.ou-form");
    return node ? node.ouForm : null;
  }

  function checkForm(form) {
    let ok = true;
    for (const { node, rules } of form.fields) {
      const message = validate(fieldValue(node), parseStructuredRules(rules));
      const box = node.closest(".vq-field") || node.parentNode;
      box.querySelector(".ou-field-error")?.remove();
      if (message) {
        ok = false;
        const note = document.createElement("div");
        note.className = "vq-err ou-field-error";
        note.textContent = message;
        box.append(note);
      }
    }
    return ok;
  }

  function ask(message, context, form) {
    const fields = {};
    if (form) for (const node of form.named) if (fieldValue(node) !== "" && fieldValue(node) !== false) fields[node.name] = fieldValue(node);
    const extra = {};
    if (context !== undefined && context !== null && context !== "") extra.context = context;
    if (Object.keys(fields).length) extra.fields = fields;
    let text = message || "Continue";
    if (Object.keys(extra).length) text += "\n\n(From the interface: " + JSON.stringify(extra) + ")";
    const b = api();
    if (b) return b.answer(text).catch(() => {});
    return undefined;
  }

  async function runAction(plan, label, button, primary) {
    const form = formOf(button);
    const steps = plan && Array.isArray(plan.steps) ? plan.steps : null;
    if (!steps) {
      if (form && primary && !checkForm(form)) return;
      await ask(label, undefined, form);
      return;
    }
    const checks = steps.some((s) => s.type === "continue_conversation" || (s.type === "run" && s.refType === "mutation"));
    if (form && primary && checks && !checkForm(form)) return;
    if (button) button.disabled = true;
    try {
      for (const step of steps) {
        if (step.type === "run" && step.refType === "mutation") {
          const statement = result.mutationStatements.find((m) => m.statementId === step.statementId);
          const args = statement && statement.argsAST ? stripReactiveAssign(evaluate(statement.argsAST, ctx), ctx) : {};
          const ok = await queries.fireMutation(step.statementId, args || {});
          // The query manager reports the failure with the others; the steps after it do not run.
          if (!ok) break;
        } else if (step.type === "run") {
          queries.invalidate([step.statementId]);
        } else if (step.type === "set") {
          store.set(step.target, evaluate(step.valueAST, ctx));
        } else if (step.type === "reset") {
          for (const target of step.targets) store.set(target, defaults[target] ?? null);
        } else if (step.type === "continue_conversation") {
          await ask(step.message || label, step.context, form);
        } else if (step.type === "open_url") {
          rt.browse(step.url);
        }
      }
    } finally {
      if (button) button.disabled = false;
    }
  }

  const draw = makeDrawer(root, rt);
  let scheduled = false;
  const redraw = () => {
    if (scheduled) return;
    scheduled = true;
    queueMicrotask(() => {
      scheduled = false;
      const errors = [];
      let tree = null;
      try {
        queries.evaluateStatements(result.queryStatements, ctx);
        rt.loading = queries.isAnyLoading();
        tree = evaluateRoot(result, { ctx, library, store, errors });
      } catch (error) {
        report("Evaluating the program failed: " + (error && error.message));
      }
      for (const e of errors) report(parserError(e));
      for (const e of queries.getSnapshot().__openui_errors || []) {
        if (e.code === "tool-not-found") {
          report('Query tool "' + (e.toolName || "") + '" not found Hint: Available tools: ' + tools.names.join(", "));
        } else report(parserError(e));
      }
      // Drawing again replaces the fields: the one being typed in keeps its focus and caret.
      const focused = document.activeElement;
      const focusName = focused && root.contains(focused) ? focused.name : "";
      let caret = null;
      try {
        caret = focusName ? [focused.selectionStart, focused.selectionEnd] : null;
      } catch (_) {}
      draw(tree);
      if (focusName) {
        const again = root.querySelector(`[name="${CSS.escape(focusName)}"]`);
        if (again) {
          again.focus();
          try {
            if (caret && caret[0] !== null) again.setSelectionRange(caret[0], caret[1]);
          } catch (_) {}
        }
      }
    });
  };
  store.subscribe(redraw);
  queries.subscribe(redraw);
  queries.activate();
  redraw();
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start, { once: true });
else start();
