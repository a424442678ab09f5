/*
 * Turns a JSON array of citations into one compact JSON text. Items are read one at a time, in the
 * order given, into an id and an ordered object; the first one that fails ends the call with its
 * message. Sorting and the check for repeated ids need every id, so they come after the last item
 * has been read. No state is kept between calls.
 */
#include "core/grants/citations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "base/unicode.hpp"

namespace brelin::grants {
namespace {

// The text fields of a stored citation, in their order.
constexpr std::string_view kTextFields[] = {"title",    "url",     "publisher", "published",
                                            "accessed", "locator", "quote",     "claim"};

// The id stands beside the object so that sorting and comparing need not read it back out of the
// JSON.
struct Citation {
    std::uint64_t id = 0;
    OrderedJson stored;
};

std::expected<Citation, std::string> read_citation(const Json& item, std::size_t k) {
    const Json none;
    // A missing key and an item that is no object both give the null `none`, so an item such as 5
    // simply fails the `id` check below.
    auto field = [&](std::string_view key) -> const Json& {
        auto it = item.is_object() ? item.find(key) : item.end();
        return it == item.end() ? none : *it;
    };
    const Json& id = field("id");
    // The parser stores non-negative whole numbers as unsigned, and a very large one read as
    // signed could turn negative, so each kind has its own test. 2.0 is a floating-point number
    // and is refused.
    if (!id.is_number_integer() ||
        (id.is_number_unsigned() ? id.get<std::uint64_t>() == 0 : id.get<std::int64_t>() <= 0))
        return std::unexpected(fmt::format("Citation {}: `id` must be a whole number from 1.", k));
    Citation citation{id.get<std::uint64_t>(), OrderedJson::object()};
    citation.stored["id"] = citation.id;
    for (std::string_view key : kTextFields) {
        const Json& value = field(key);
        if (value.is_null()) continue;
        if (!value.is_string())
            return std::unexpected(fmt::format("Citation {}: `{}` must be a string.", k, key));
        // Blank text is left out just like null, which makes a blank `title` or `claim` fail the
        // required check below.
        if (std::string_view text = trim_white(value.get_ref<const std::string&>()); !text.empty())
            citation.stored[std::string(key)] = text;
    }
    for (std::string_view key : {"title", "claim"})
        if (!citation.stored.contains(std::string(key)))
            return std::unexpected(fmt::format("Citation {}: `{}` is required.", k, key));
    const Json& authors = field("authors");
    if (!authors.is_null()) {
        if (!authors.is_array())
            return std::unexpected(fmt::format("Citation {}: `authors` must be an array of strings.", k));
        std::vector<std::string> names;
        for (const Json& author : authors) {
            if (!author.is_string())
                return std::unexpected(fmt::format("Citation {}: `authors` must be strings.", k));
            if (std::string_view name = trim_white(author.get_ref<const std::string&>()); !name.empty())
                names.emplace_back(name);
        }
        // With only blank names, as in [" "], the key is left out rather than stored as an empty
        // array.
        if (!names.empty()) citation.stored["authors"] = std::move(names);
    }
    return citation;
}

}  // namespace

std::expected<CitationList, std::string> read_citations(const Json& input) {
    auto it = input.is_object() ? input.find("citations") : input.end();
    if (it == input.end() || !it->is_array() || it->empty())
        return std::unexpected(std::string("`citations` must be a non-empty array."));
    std::vector<Citation> citations;
    for (std::size_t k = 0; k < it->size(); ++k) {
        auto citation = read_citation((*it)[k], k + 1);
        if (!citation) return std::unexpected(std::move(citation.error()));
        citations.push_back(std::move(*citation));
    }
    // Sorting puts equal ids side by side, so comparing neighbours finds any repeat: 2, 1, 2
    // becomes 1, 2, 2.
    std::ranges::stable_sort(citations, {}, &Citation::id);
    for (std::size_t i = 1; i < citations.size(); ++i)
        if (citations[i].id == citations[i - 1].id)
            return std::unexpected(fmt::format("Two citations have the id {}.", citations[i].id));
    OrderedJson list = OrderedJson::array();
    for (Citation& citation : citations) list.push_back(std::move(citation.stored));
    // The `replace` handler writes U+FFFD for invalid UTF-8, where the default handler would
    // throw.
    return CitationList{list.dump(-1, ' ', false, OrderedJson::error_handler_t::replace), citations.size()};
}

}  // namespace brelin::grants
