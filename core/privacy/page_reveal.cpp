/*
 * Turns placeholder tokens back into display text in two ways: in place inside a JSON payload, or
 * as a script element mapping tokens to texts while the HTML itself stays untouched. Both routes
 * search for the token form before locking, so text without one costs no store access. Under the
 * lock, the store's path is set before the readiness test and the opening, and lookups come last.
 * Failure at any of these steps ends the call with nothing replaced or returned.
 */
#include "core/privacy/page_reveal.hpp"

#include <re2/re2.h>

#include <map>
#include <nlohmann/json.hpp>

#include "core/privacy/detectors.hpp"
#include "core/privacy/privacy_store.hpp"
#include "core/privacy/scrubbing.hpp"

namespace brelin {

bool holds_placeholder(std::string_view text) {
    return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), placeholder_pattern());
}

namespace {

// JSON text safe inside a script element of an HTML page.
std::string script_safe(std::string_view json) {
    std::string out;
    out.reserve(json.size() + 16);
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
                   (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
            // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9; the index skips two here and
            // the loop steps past the third.
            out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

void restore_placeholders_in_json(OrderedJson& value, const PlaceholderStore& store) {
    if (value.is_string()) {
        std::string& text = value.get_ref<std::string&>();
        if (holds_placeholder(text)) text = reveal_with_store(store, text);
    } else if (value.is_array()) {
        for (OrderedJson& item : value) restore_placeholders_in_json(item, store);
    } else if (value.is_object()) {
        // An "id" key shields its whole subtree, not just a string directly under it.
        for (auto& [key, item] : value.items())
            if (key != "id") restore_placeholders_in_json(item, store);
    }
}

void restore_event_placeholders(SharedPrivacy& privacy, const std::filesystem::path& path,
                                VaultSealing& vault, OrderedJson& payload) {
    // Most events hold no placeholder: they pass without the lock.
    if (!holds_placeholder(to_json_text(payload))) return;
    auto held = privacy.lock();
    set_privacy_db_path(held, path);
    if (!privacy_store_ready(held)) return;
    auto store = open_privacy_store(held, vault);
    if (!store) return;
    restore_placeholders_in_json(payload, **store);
    save_after_use(**store);
}

std::optional<std::string> reveal_values_script(SharedPrivacy& privacy, const std::filesystem::path& path,
                                                VaultSealing& vault, std::string_view html) {
    const std::vector<TextSpan> spans = find_placeholders(html);
    if (spans.empty()) return std::nullopt;
    std::map<std::string, std::string> values;
    {
        // The lock lasts until this block closes; the script is built afterwards from the
        // collected strings.
        auto held = privacy.lock();
        set_privacy_db_path(held, path);
        if (!privacy_store_ready(held)) return std::nullopt;
        auto store = open_privacy_store(held, vault);
        if (!store) return std::nullopt;
        for (const TextSpan& span : spans) {
            std::string token(html.substr(span.start, span.end - span.start));
            // Unknown tokens are not recorded, so a repeated one is looked up again.
            if (values.contains(token)) continue;
            if (std::optional<std::string> display = placeholder_display(**store, token))
                values.emplace(std::move(token), std::move(*display));
        }
        save_after_use(**store);
    }
    if (values.empty()) return std::nullopt;
    Json object = Json::object();
    for (auto& [token, display] : values) object[token] = std::move(display);
    return "<script>window.__vqReveal=" + script_safe(to_json_text(object)) + ";</script>";
}

}  // namespace brelin
