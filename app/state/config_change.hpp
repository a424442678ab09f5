#pragma once
// The one rule for writing config.toml: only `change_config` writes it after start-up. Under the lock of
// AppState.config it changes the value and rewrites the whole file while still holding the lock, so two
// saves never interleave, a save never writes an older copy over a newer one, and readers wait for the
// write. This is the only lock of AppState held across a disk wait; it is never held across a network call,
// a credential read or an await, and no other lock is taken inside it. Commands run off the GTK thread, so
// the wait blocks no window. The new value stays in memory even when the save fails ("Could not save
// settings: …").

#include <expected>
#include <optional>
#include <string>

#include "app/state/state.hpp"
#include "core/config.hpp"

namespace brelin {

template <typename Change>
std::expected<void, std::string> change_config(AppState& state, Change&& change) {
    auto config = state.config.lock();
    change(*config);
    return save_config(*config);
}

// The same for a change that may be refused on what it finds: `change` answers nothing to go on (having
// changed the value) or its refusal text, and a refused change leaves the value as it was and writes nothing.
template <typename Change>
std::expected<void, std::string> try_change_config(AppState& state, Change&& change) {
    auto config = state.config.lock();
    if (std::optional<std::string> refused = change(*config)) return std::unexpected(std::move(*refused));
    return save_config(*config);
}

}  // namespace brelin
