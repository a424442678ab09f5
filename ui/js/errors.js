// Reports the page's uncaught errors and unhandled rejections to the back end's error reports.
import { call } from "./core/api.js";

function report(message, context) {
  const text = String(message ?? "");
  if (!text || /ResizeObserver loop/.test(text)) return;
  call("report_error", { kind: "ui", message: text, stack: null, context }).catch(() => {});
}

window.addEventListener("error", (e) => {
  const where = e.filename ? [e.filename, e.lineno, e.colno].join(":") : "";
  report(e.message || (e.error && e.error.message), where);
});

window.addEventListener("unhandledrejection", (e) => {
  const reason = e.reason;
  report(reason && typeof reason === "object" && "message" in reason ? reason.message : reason, "unhandled promise rejection");
});
