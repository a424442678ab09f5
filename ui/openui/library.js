// The OpenUI component library: each component's arguments in their positional order (the keys of its
// schema, as the system prompt teaches them) and the function that draws it. Drawing makes DOM nodes and
// text nodes only: nothing from a program or its data is ever read as HTML.
import { z } from "zod/v4";
import { action, createLibrary, defineComponent, markReactive } from "@openuidev/lang-core";
import { barSlots, formatValue, gridValues, labelEvery, niceMax, pieSlices, shortLabel } from "./charts.js";

const text = z.string();
const opt = (schema) => schema.optional();
const anything = z.any();
const bound = () => {
  const schema = z.any().optional();
  markReactive(schema);
  return schema;
};
const layout = {
  direction: opt(text), gap: opt(text), align: opt(text), justify: opt(text), wrap: opt(z.any()),
};

const SVG = "http://www.w3.org/2000/svg";
const GAPS = { none: "0", xs: "4px", s: "8px", m: "12px", l: "16px", xl: "24px", "2xl": "32px" };
const ALIGN = { start: "flex-start", end: "flex-end", center: "center", stretch: "stretch", baseline: "baseline" };
const JUSTIFY = {
  start: "flex-start", end: "flex-end", center: "center", between: "space-between", around: "space-around",
  evenly: "space-evenly",
};

function el(tag, className, ...children) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function svg(tag, attributes, ...children) {
  const node = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, String(value));
  for (const child of children) if (child) node.append(child);
  return node;
}

function titled(node, title) {
  node.append(svg("title", {}, document.createTextNode(title)));
  return node;
}

function applyLayout(node, p, fallbackDirection) {
  node.style.display = "flex";
  node.style.flexDirection = (p.direction || fallbackDirection) === "row" ? "row" : "column";
  node.style.gap = GAPS[p.gap] || GAPS.m;
  if (ALIGN[p.align]) node.style.alignItems = ALIGN[p.align];
  if (JUSTIFY[p.justify]) node.style.justifyContent = JUSTIFY[p.justify];
  if (p.wrap) node.style.flexWrap = "wrap";
  return node;
}

const list = (value) => (Array.isArray(value) ? value : value === null || value === undefined ? [] : [value]);
const number = (value, locale) =>
  typeof value === "number" ? value.toLocaleString(locale) : value === null || value === undefined ? "" : String(value);

// ---- text with a little Markdown ----
function inline(line, rt) {
  const out = [];
  const pattern = /\*\*([^*]+)\*\*|\*([^*]+)\*|`([^`]+)`|\[([^\]]+)\]\(([^)\s]+)\)/g;
  let at = 0;
  for (const m of line.matchAll(pattern)) {
    if (m.index > at) out.push(line.slice(at, m.index));
    if (m[1] !== undefined) out.push(el("strong", "", m[1]));
    else if (m[2] !== undefined) out.push(el("em", "", m[2]));
    else if (m[3] !== undefined) out.push(el("code", "vq-mono", m[3]));
    else {
      const link = el("a", "", m[4]);
      const address = m[5];
      link.href = "#";
      link.title = address;
      link.addEventListener("click", (event) => {
        event.preventDefault();
        rt.browse(address);
      });
      out.push(link);
    }
    at = m.index + m[0].length;
  }
  if (at < line.length) out.push(line.slice(at));
  return out;
}

export function markdown(source, rt) {
  const box = el("div", "ou-text");
  let paragraph = [];
  let listNode = null;
  const endParagraph = () => {
    if (paragraph.length) box.append(el("p", "", inline(paragraph.join(" "), rt)));
    paragraph = [];
  };
  for (const raw of String(source ?? "").split(/\r?\n/)) {
    const line = raw.trim();
    if (!line) {
      endParagraph();
      listNode = null;
      continue;
    }
    const heading = /^(#{1,4})\s+(.*)$/.exec(line);
    const item = /^(?:([-*])|(\d+)\.)\s+(.*)$/.exec(line);
    if (heading) {
      endParagraph();
      listNode = null;
      box.append(el("h" + (heading[1].length + 2), "", inline(heading[2], rt)));
    } else if (item) {
      endParagraph();
      const tag = item[2] !== undefined ? "OL" : "UL";
      if (!listNode || listNode.tagName !== tag) {
        listNode = el(tag.toLowerCase());
        box.append(listNode);
      }
      listNode.append(el("li", "", inline(item[3], rt)));
    } else {
      listNode = null;
      paragraph.push(line);
    }
  }
  endParagraph();
  return box;
}

// ---- charts ----
const W = 640;
const M = { top: 12, right: 12, bottom: 36, left: 48 };

function chartFrame(p, rt, top) {
  const height = Number(p.height) > 0 ? Number(p.height) : 260;
  const root = svg("svg", { viewBox: `0 0 ${W} ${height}`, class: "ou-chart", role: "img" });
  const plotH = height - M.top - M.bottom;
  const plotW = W - M.left - M.right;
  for (const value of gridValues(top)) {
    const y = M.top + plotH - (value / top) * plotH;
    root.append(svg("line", { x1: M.left, x2: W - M.right, y1: y, y2: y, class: "ou-grid" }));
    const label = svg("text", { x: M.left - 6, y: y + 4, "text-anchor": "end", class: "ou-axis" });
    label.textContent = formatValue(value, rt.locale);
    root.append(label);
  }
  const labels = list(p.labels);
  const every = labelEvery(labels.length);
  const slot = plotW / Math.max(1, labels.length);
  labels.forEach((name, i) => {
    if (i % every) return;
    const label = svg("text", { x: M.left + slot * (i + 0.5), y: height - M.bottom + 16, "text-anchor": "middle",
      class: "ou-axis" });
    label.textContent = shortLabel(name);
    root.append(label);
  });
  if (p.xLabel) {
    const t = svg("text", { x: M.left + plotW / 2, y: height - 4, "text-anchor": "middle", class: "ou-axis-title" });
    t.textContent = String(p.xLabel);
    root.append(t);
  }
  if (p.yLabel) {
    const y = M.top + plotH / 2;
    const t = svg("text", { x: 12, y, transform: `rotate(-90 12 ${y})`, "text-anchor": "middle", class: "ou-axis-title" });
    t.textContent = String(p.yLabel);
    root.append(t);
  }
  return { root, height, plotH, plotW, slot, labels };
}

const seriesOf = (p) => list(p.series).map((s) => s?.props || s || {}).map((s) => ({
  name: String(s.category ?? ""), values: list(s.values).map((v) => Number(v) || 0),
}));

function legend(entries) {
  return el("div", "ou-legend", entries.map(([name, i]) =>
    el("span", "ou-legend-item", el("i", `ou-swatch ou-c${i % 6}`), name)));
}

function barChart(p, rt) {
  const series = seriesOf(p);
  const stacked = p.variant === "stacked";
  const n = Math.max(list(p.labels).length, ...series.map((s) => s.values.length), 0);
  let max = 0;
  for (let i = 0; i < n; i++) {
    const values = series.map((s) => Math.max(0, s.values[i] || 0));
    max = Math.max(max, stacked ? values.reduce((a, b) => a + b, 0) : Math.max(0, ...values));
  }
  const top = niceMax(max);
  const f = chartFrame(p, rt, top);
  const labels = f.labels;
  for (let i = 0; i < labels.length; i++) {
    const slots = barSlots(M.left + f.slot * i, f.slot, series.length, stacked);
    let base = 0;
    series.forEach((s, k) => {
      const value = Math.max(0, s.values[i] || 0);
      const h = (value / top) * f.plotH;
      const y = M.top + f.plotH - h - (stacked ? (base / top) * f.plotH : 0);
      base += stacked ? value : 0;
      f.root.append(titled(svg("rect", { x: slots[k].x, y, width: slots[k].w, height: h, rx: 2, class: `ou-c${k % 6}` }),
        `${labels[i]} · ${s.name}: ${formatValue(value, rt.locale)}`));
    });
  }
  return el("div", "ou-chart-box", f.root, series.length >= 2 ? legend(series.map((s, i) => [s.name, i])) : null);
}

function lineChart(p, rt) {
  const series = seriesOf(p);
  const top = niceMax(Math.max(0, ...series.flatMap((s) => s.values)));
  const f = chartFrame(p, rt, top);
  series.forEach((s, k) => {
    const points = s.values.slice(0, f.labels.length || s.values.length)
      .map((v, i) => [M.left + f.slot * (i + 0.5), M.top + f.plotH - (Math.max(0, v) / top) * f.plotH, v]);
    let d = "";
    points.forEach(([x, y], i) => {
      if (!i) d += `M${x} ${y}`;
      else if (p.variant === "step") d += `H${x}V${y}`;
      else d += `L${x} ${y}`;
    });
    f.root.append(svg("path", { d, class: `ou-line ou-s${k % 6}`, fill: "none", "stroke-width": 2.5,
      "stroke-linejoin": "round", "stroke-linecap": "round" }));
    if (points.length <= 40) {
      points.forEach(([x, y, v], i) => f.root.append(titled(svg("circle", { cx: x, cy: y, r: 3, class: `ou-c${k % 6}` }),
        `${f.labels[i] ?? ""} · ${s.name}: ${formatValue(v, rt.locale)}`)));
    }
  });
  return el("div", "ou-chart-box", f.root, series.length >= 2 ? legend(series.map((s, i) => [s.name, i])) : null);
}

function pieChart(p, rt) {
  const labels = list(p.labels).map(String);
  const slices = pieSlices(list(p.values));
  const root = svg("svg", { viewBox: "0 0 200 200", class: "ou-pie", role: "img" });
  const r = 90;
  const hole = p.variant === "donut" ? 54 : 0;
  const at = (angle, radius) => [100 + radius * Math.sin(angle), 100 - radius * Math.cos(angle)];
  slices.forEach((s, i) => {
    const tip = `${labels[i] ?? ""}: ${formatValue(s.value, rt.locale)} (${s.percent}%)`;
    if (s.end - s.start <= 0) return;
    let shape;
    if (s.end - s.start >= 2 * Math.PI - 1e-9) {
      shape = hole
        ? svg("path", { d: `M100 10a90 90 0 1 0 0.01 0ZM100 46a54 54 0 1 1 -0.01 0Z`, "fill-rule": "evenodd" })
        : svg("circle", { cx: 100, cy: 100, r });
    } else {
      const large = s.end - s.start > Math.PI ? 1 : 0;
      const [x1, y1] = at(s.start, r);
      const [x2, y2] = at(s.end, r);
      let d = `M${x1} ${y1}A${r} ${r} 0 ${large} 1 ${x2} ${y2}`;
      if (hole) {
        const [x3, y3] = at(s.end, hole);
        const [x4, y4] = at(s.start, hole);
        d += `L${x3} ${y3}A${hole} ${hole} 0 ${large} 0 ${x4} ${y4}Z`;
      } else d += "L100 100Z";
      shape = svg("path", { d });
    }
    shape.setAttribute("class", `ou-c${i % 6}`);
    root.append(titled(shape, tip));
  });
  return el("div", "ou-pie-box", root,
    el("div", "ou-legend", labels.map((name, i) =>
      el("span", "ou-legend-item", el("i", `ou-swatch ou-c${i % 6}`), `${name} ${slices[i]?.percent ?? 0}%`))));
}

// ---- inputs ----
function field(p, rt, make) {
  const node = make();
  node.name = String(p.name ?? "");
  rt.bind(node, p);
  return node;
}

function input(p, rt) {
  return field(p, rt, () => {
    const node = el("input", "vq-input");
    const types = ["text", "email", "password", "number", "url", "date", "time"];
    node.type = types.includes(p.type) ? p.type : "text";
    if (p.placeholder) node.placeholder = String(p.placeholder);
    return node;
  });
}

function button(p, rt) {
  const variant = p.variant === "secondary" ? "" : p.variant === "tertiary" ? "ghost" : "primary";
  const node = el("button", ["vq-btn", variant, p.type === "destructive" ? "danger" : ""].filter(Boolean).join(" "),
    String(p.label ?? ""));
  node.type = "button";
  node.addEventListener("click", () => rt.act(p.action, String(p.label ?? ""), node, variant === "primary"));
  return node;
}

// name, arguments in order, draw
const COMPONENTS = [
  ["Stack", { children: anything, ...layout }, (p, rt, depth) => {
    const node = el("div", depth === 0 ? "vq-app ou-stack" : "ou-stack", rt.nodes(p.children));
    if (depth === 0) {
      node.style.gap = GAPS[p.gap] || "16px";
      if (p.direction === "row") applyLayout(node, p, "column");
      return node;
    }
    return applyLayout(node, p, "column");
  }],
  ["Card", { children: anything, variant: opt(text), ...layout }, (p, rt) =>
    applyLayout(el("div", `vq-card ou-card ou-${p.variant === "sunk" || p.variant === "clear" ? p.variant : "card"}`,
      rt.nodes(p.children)), p, "column")],
  ["CardHeader", { title: anything, subtitle: opt(anything) }, (p) =>
    el("div", "ou-header", el("h2", "vq-title", String(p.title ?? "")), p.subtitle ? el("div", "vq-muted", String(p.subtitle)) : null)],
  ["Tabs", { items: anything }, (p, rt) => {
    const items = list(p.items).map((item) => item?.props || {});
    const bar = el("div", "ou-tabbar");
    const body = el("div", "ou-tab");
    const show = (index) => {
      bar.querySelectorAll("button").forEach((b, i) => b.classList.toggle("on", i === index));
      body.replaceChildren(...rt.nodes(items[index]?.content));
      rt.tabs.set(key, items[index]?.value ?? index);
    };
    const key = items.map((i) => i.value).join("\u0001");
    items.forEach((item, i) => {
      const tab = el("button", "vq-chip", String(item.trigger ?? item.value ?? ""));
      tab.type = "button";
      tab.addEventListener("click", () => show(i));
      bar.append(tab);
    });
    const chosen = items.findIndex((i) => i.value === rt.tabs.get(key));
    if (items.length) show(chosen >= 0 ? chosen : 0);
    return el("div", "ou-tabs", bar, body);
  }],
  ["TabItem", { value: anything, trigger: anything, content: anything }, (p, rt) => el("div", "", rt.nodes(p.content))],
  ["Separator", { orientation: opt(text) }, (p) => el("hr", p.orientation === "vertical" ? "ou-sep ou-vertical" : "ou-sep")],
  ["TextContent", { text: anything, size: opt(text) }, (p, rt) => {
    const node = markdown(p.text, rt);
    node.classList.add(`ou-size-${["small", "large", "small-heavy", "large-heavy"].includes(p.size) ? p.size : "default"}`);
    return node;
  }],
  ["Stat", { label: anything, value: anything, hint: opt(anything), trend: opt(text) }, (p, rt) =>
    el("div", "vq-card ou-stat", el("div", "vq-muted", String(p.label ?? "")),
      el("div", "vq-big", number(p.value, rt.locale),
        p.trend === "up" ? el("span", "ou-trend vq-ok", " ▲") : p.trend === "down" ? el("span", "ou-trend vq-err", " ▼")
          : p.trend === "flat" ? el("span", "ou-trend vq-muted", " ▶") : null),
      p.hint ? el("div", "vq-hint", String(p.hint)) : null)],
  ["Tag", { text: anything, variant: opt(text) }, (p) =>
    el("span", `vq-chip ou-tag ou-${["info", "success", "warning", "danger"].includes(p.variant) ? p.variant : "neutral"}`,
      String(p.text ?? ""))],
  ["Callout", { variant: opt(text), title: opt(anything), description: opt(anything), visible: bound() }, (p, rt) => {
    const node = el("div", `ou-callout ou-${p.variant || "info"}`, p.title ? el("strong", "", String(p.title)) : null,
      p.description ? markdown(p.description, rt) : null);
    if (rt.value(p.visible) === false) node.hidden = true;
    return node;
  }],
  ["Image", { src: anything, alt: opt(anything), width: opt(anything) }, (p) => {
    const src = typeof p.src === "string" ? p.src.trim() : "";
    if (!/^data:image\//i.test(src)) return el("div", "vq-hint", String(p.alt ?? ""));
    const img = el("img", "ou-image");
    img.src = src;
    img.alt = String(p.alt ?? "");
    if (p.width) img.style.width = typeof p.width === "number" ? p.width + "px" : String(p.width);
    return img;
  }],
  ["ListBlock", { items: anything, variant: opt(text) }, (p, rt) => {
    const items = list(p.items);
    if (!items.length) return el("div", "vq-empty", "Nothing here yet.");
    return el(p.variant === "number" ? "ol" : "ul", `vq-list ou-list ou-${p.variant === "number" ? "number" : "plain"}`,
      rt.nodes(items));
  }],
  ["ListItem", { title: anything, subtitle: opt(anything), actionLabel: opt(anything), action: action().optional() },
    (p, rt) => {
      const row = el("li", "ou-item", el("div", "vq-grow", el("div", "", String(p.title ?? "")),
        p.subtitle ? el("div", "vq-hint", String(p.subtitle)) : null));
      if (p.action && p.actionLabel) {
        const b = el("button", "vq-btn ghost", String(p.actionLabel));
        b.type = "button";
        b.addEventListener("click", () => rt.act(p.action, String(p.actionLabel), b, false));
        row.append(b);
      } else if (p.action) {
        row.classList.add("ou-clickable");
        row.addEventListener("click", () => rt.act(p.action, String(p.title ?? ""), null, false));
      }
      row.classList.add("vq-row");
      return row;
    }],
  ["Table", { columns: anything }, (p, rt) => {
    const columns = list(p.columns).map((c) => c?.props || {});
    const rows = Math.max(0, ...columns.map((c) => list(c.data).length));
    const head = el("tr", "", columns.map((c) => el("th", c.type === "number" ? "ou-num" : "", String(c.label ?? ""))));
    const body = el("tbody");
    for (let r = 0; r < rows; r++) {
      body.append(el("tr", "", columns.map((c) => {
        const value = list(c.data)[r];
        if (c.type === "number") return el("td", "ou-num", number(value, rt.locale));
        return el("td", "", value === null || value === undefined ? "" : typeof value === "object" ? JSON.stringify(value) : String(value));
      })));
    }
    const table = el("table", "vq-table", el("thead", "", head), body);
    if (rows) return el("div", "ou-table", table);
    return el("div", "ou-table", table, el("div", "vq-empty", rt.loading ? "Loading…" : "No rows."));
  }],
  ["Col", { label: anything, data: anything, type: opt(text) }, () => el("span")],
  ["BarChart", { labels: anything, series: anything, xLabel: opt(anything), yLabel: opt(anything), height: opt(anything),
    variant: opt(text) }, barChart],
  ["LineChart", { labels: anything, series: anything, xLabel: opt(anything), yLabel: opt(anything), height: opt(anything),
    variant: opt(text) }, lineChart],
  ["PieChart", { labels: anything, values: anything, variant: opt(text) }, pieChart],
  ["Series", { category: anything, values: anything }, () => el("span")],
  ["Button", { label: anything, action: action().optional(), variant: opt(text), type: opt(text), size: opt(text) }, button],
  ["Buttons", { buttons: anything, direction: opt(text) }, (p, rt) =>
    applyLayout(el("div", "ou-buttons", rt.nodes(p.buttons)), { direction: p.direction === "column" ? "column" : "row", gap: "s" })],
  ["Form", { name: anything, buttons: anything, fields: anything }, (p, rt) => rt.form(String(p.name ?? ""), () =>
    el("form", "ou-form vq-col", rt.nodes(p.fields), rt.nodes(p.buttons)))],
  ["FormControl", { label: anything, input: anything, hint: opt(anything) }, (p, rt) =>
    el("div", "vq-field", el("label", "", String(p.label ?? "")), rt.nodes(p.input), p.hint ? el("div", "vq-hint", String(p.hint)) : null)],
  ["Input", { name: anything, placeholder: opt(anything), type: opt(text), rules: opt(anything), value: bound() }, input],
  ["TextArea", { name: anything, placeholder: opt(anything), rows: opt(anything), rules: opt(anything), value: bound() },
    (p, rt) => field(p, rt, () => {
      const node = el("textarea", "vq-input");
      node.rows = Number(p.rows) > 0 ? Number(p.rows) : 4;
      if (p.placeholder) node.placeholder = String(p.placeholder);
      return node;
    })],
  ["Select", { name: anything, items: anything, placeholder: opt(anything), rules: opt(anything), value: bound() },
    (p, rt) => field(p, rt, () => {
      const node = el("select", "vq-input", el("option", "", String(p.placeholder ?? "Choose…")));
      node.firstChild.value = "";
      for (const item of list(p.items).map((i) => i?.props || {})) {
        const option = el("option", "", String(item.label ?? item.value ?? ""));
        option.value = String(item.value ?? "");
        node.append(option);
      }
      return node;
    })],
  ["SelectItem", { value: anything, label: opt(anything) }, () => el("span")],
  ["Checkbox", { name: anything, label: opt(anything), value: bound() }, (p, rt) => {
    const box = field(p, rt, () => {
      const node = el("input");
      node.type = "checkbox";
      return node;
    });
    return el("label", "vq-row ou-check", box, String(p.label ?? ""));
  }],
  ["Slider", { name: anything, min: opt(anything), max: opt(anything), step: opt(anything), label: opt(anything), value: bound() },
    (p, rt) => {
      const shown = el("span", "vq-mono");
      const range = field(p, rt, () => {
        const node = el("input", "vq-grow");
        node.type = "range";
        node.min = String(p.min ?? 0);
        node.max = String(p.max ?? 100);
        node.step = String(p.step ?? 1);
        return node;
      });
      const update = () => (shown.textContent = range.value);
      range.addEventListener("input", update);
      queueMicrotask(update);
      return el("div", "vq-row ou-slider", p.label ? el("span", "", String(p.label)) : null, range, shown);
    }],
];

export const DRAW = new Map(COMPONENTS.map(([name, , draw]) => [name, draw]));

export const library = createLibrary({
  components: COMPONENTS.map(([name, shape]) =>
    defineComponent({ name, props: z.object(shape), description: name, component: name })),
  root: "Stack",
});
