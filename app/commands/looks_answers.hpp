#pragma once
// What the theme and design-system commands answer alike: a list of looks as the page reads it, and other
// people's public entries from the library server (an empty list or null without one).

#include <vector>

#include "app/commands/registry.hpp"
#include "core/api/looks_calls.hpp"

namespace brelin {

OrderedJson looks_list_answer(const std::vector<Json>& list);
// `public_themes`, `public_design_systems`: the server's list; an empty array on a local library.
CommandResult public_looks_list(const CommandCall& call, api::PublicKind kind);
// `public_theme`, `public_design_system`: one entry by its `id`, or null.
CommandResult public_looks_entry(const CommandCall& call, api::PublicKind kind);

}  // namespace brelin
