#pragma once
// set_citations: the model hands over the complete list of the sources the app cites ([1], [2], …). The list
// is checked and normalised here; the turn keeps it until there is an app to store it with.
//
// Pure functions; any thread.

#include <cstddef>
#include <expected>
#include <string>

#include "core/json.hpp"

namespace brelin::grants {

// The checked list, sorted by id, as the JSON text kept with the app, and how many citations it holds.
struct CitationList {
    std::string json;
    std::size_t count = 0;
};

// Reads the call's "citations"; the text for the model names the first citation that fails a check.
std::expected<CitationList, std::string> read_citations(const Json& input);

}  // namespace brelin::grants
