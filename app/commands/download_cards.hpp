#pragma once
// What the commands of the cards of downloadable models share (soundfonts.cpp and speech.cpp): cancelling a
// running download, adding an entry by link once per link, and the answer of an add, [list, id]. Each card
// keeps its own texts, checks and list.

#include <expected>
#include <string>
#include <vector>

#include "app/commands/registry.hpp"
#include "core/speech/added_ids.hpp"
#include "core/speech/download_registry.hpp"

namespace brelin {

// `<card>_cancel` {id}: sets the running download's cancel flag (nothing when none runs) and answers null;
// the download's own command then ends with "Download cancelled.".
CommandResult cancel_download(speech::DownloadRegistry& downloads, const CommandCall& call);

// An add's answer: [the card's list, the id added or found].
OrderedJson list_and_id(OrderedJson list, std::string id);

// The id of the added entry whose link is `link`: the one listed already (nothing is written then), else a
// new id, whose entry `make(id)` gives is appended. `change` is the folder's read-change-write of its added
// list, under its lock.
template <class Entry, class Change, class Make>
std::expected<std::string, std::string> add_link_entry(Change&& change, const std::string& link,
                                                       Make&& make) {
    std::string id;
    auto changed = change([&](std::vector<Entry>& list) -> std::expected<void, std::string> {
        for (const Entry& entry : list) {
            if (entry.url == link) {
                id = entry.id;
                return std::unexpected(std::string());  // already listed: nothing to write
            }
        }
        id = speech::new_added_id();
        list.push_back(make(id));
        return {};
    });
    if (!changed && !changed.error().empty()) return std::unexpected(changed.error());
    return id;
}

}  // namespace brelin
