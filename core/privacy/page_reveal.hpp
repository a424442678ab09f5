#pragma once
// Placeholders never reach the person's eyes as placeholders: task events get the real values back before
// the page sees them, and an app page that shows placeholders gets a small script with the values it needs,
// which swaps them on screen only (the app's code and data keep the placeholders).
//
// Thread-safe: the operations that touch the store take the privacy lock for their whole run, and only when
// the text holds a placeholder; they may touch SQLite and the vault, so never call them on the GTK main
// thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/privacy/privacy_state.hpp"

namespace brelin {

class VaultSealing;

// Whether the text holds something of a placeholder's form (known or not).
bool holds_placeholder(std::string_view text);

// Every string of the value with the store's known placeholders replaced by their display text; values under
// the key "id" (at any depth) and keys stay as they are; unknown tokens stay.
void restore_placeholders_in_json(OrderedJson& value, const PlaceholderStore& store);

// restore_placeholders_in_json on a task event's payload with the store of `path`, when the payload holds a
// placeholder and the store is ready (open, or its file exists: it is never created here). A store that will
// not open leaves the payload as it came.
void restore_event_placeholders(SharedPrivacy& privacy, const std::filesystem::path& path,
                                VaultSealing& vault, OrderedJson& payload);

// The script element that hands an app page the display texts of the known placeholders it holds:
// "<script>window.__vqReveal={...};</script>", keys in ascending order, every "<" written "\u003c" and
// U+2028 and U+2029 escaped, so no value can end or reopen the script element. None when the page holds no
// known placeholder, the store is not ready or will not open.
std::optional<std::string> reveal_values_script(SharedPrivacy& privacy, const std::filesystem::path& path,
                                                VaultSealing& vault, std::string_view html);

}  // namespace brelin
