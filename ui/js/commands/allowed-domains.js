// The /allowed-domains card: the web sites whose requests and pages apps may open without asking (the person
// allowed them for good on an approval card), each with a Remove button that makes it ask again.
import { call } from "../core/api.js";
import { errText, L } from "../core/i18n.js";
import { button, heading, make, showOverlay } from "../overlays.js";
import { flash } from "../stage/layout.js";
import { provide } from "./registry.js";

/** Opens the card over the library's allowed hosts (from get_settings; revoke_host answers the same view). */
export async function cmdAllowedDomains() {
  const view = await call("get_settings");
  return showOverlay("allowed-domains", (root, close, signal) => {
    root.classList.add("allowed-domains");
    root.append(heading(L("settings.domains.heading")), make("p", "card-sub", L("settings.domains.sub")));
    const list = make("ul", "domains-list");
    const draw = (hosts) => {
      list.replaceChildren();
      if (!hosts.length) list.append(make("li", "domains-empty", L("settings.domains.none")));
      for (const host of hosts) {
        const row = make("li", "domains-row");
        const remove = button(L("common.remove"), "domains-remove");
        remove.setAttribute("aria-label", L("settings.domains.remove", { host }));
        remove.addEventListener(
          "click",
          async () => {
            try {
              const next = await call("revoke_host", { host });
              draw(next.allowed_hosts || []);
              flash(L("settings.domains.removed", { host }));
            } catch (e) {
              flash(errText(e), true);
            }
          },
          { signal },
        );
        row.append(make("span", "domains-host", host), remove);
        list.append(row);
      }
    };
    draw(view.allowed_hosts || []);
    const actions = make("div", "card-actions");
    const done = button(L("common.done"), "primary");
    done.addEventListener("click", () => close(null), { signal });
    actions.append(done);
    root.append(list, actions);
    done.focus({ preventScroll: true });
    return { onEnter: () => close(null) };
  });
}

provide("/allowed-domains", cmdAllowedDomains);
