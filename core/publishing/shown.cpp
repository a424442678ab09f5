/*
 * Turns the record of what a page showed into JSON text and back, and ties it to one exact page
 * through a key made from the page's content. Reading accepts objects with named fields as well as
 * plain arrays, while writing produces objects only. A caller reads the record, passes each new
 * entry to add_shown with the page's content key, and stores the text again when that answers
 * true. shown_for_page later hands the entries out only if the page still has the same key.
 */
#include "core/publishing/shown.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "core/json.hpp"

namespace brelin::publish {
namespace {

// The fields of one entry after its kind, read from an object (by name) or an array (by place).
class EntryFields {
  public:
    // Keeps a reference to the entry, which must outlive this object.
    EntryFields(const Json& entry, bool array) : entry_(entry), array_(array) {}

    // Places count from zero after the kind: in ["folder","Trips","sea/a.png"] place 1 is
    // "sea/a.png", element 2 of the array. A missing field gives null in both forms.
    const Json* at(std::size_t place, const char* name) const {
        if (array_) return place + 1 < entry_.size() ? &entry_[place + 1] : nullptr;
        auto found = entry_.find(name);
        return found == entry_.end() ? nullptr : &*found;
    }
    // A missing field and one of another type both give none; an empty string is accepted.
    std::optional<std::string> text(std::size_t place, const char* name) const {
        const Json* v = at(place, name);
        if (!v || !v->is_string()) return std::nullopt;
        return v->get<std::string>();
    }

  private:
    const Json& entry_;
    bool array_;
};

std::optional<Shown> read_entry(const Json& entry) {
    const bool array = entry.is_array();
    if (!array && !entry.is_object()) return std::nullopt;
    const Json* kind =
        array ? (entry.empty() ? nullptr : &entry[0]) : (entry.contains("kind") ? &entry["kind"] : nullptr);
    // get_ref below needs a string, so the type is settled first.
    if (!kind || !kind->is_string()) return std::nullopt;
    const std::string& k = kind->get_ref<const std::string&>();
    const EntryFields fields(entry, array);
    if (k == "file") {
        const Json* id = fields.at(0, "id");
        if (!id || !id->is_number_integer()) return std::nullopt;
        // The JSON library holds large positive numbers as unsigned. One above INT64_MAX, such as
        // 9223372036854775808, would turn negative in the conversion below, so it is refused.
        if (id->is_number_unsigned() && id->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return ShownFile{id->get<std::int64_t>()};
    }
    if (k == "folder") {
        auto folder = fields.text(0, "folder");
        auto path = fields.text(1, "path");
        if (!folder || !path) return std::nullopt;
        return ShownFolder{std::move(*folder), std::move(*path)};
    }
    if (k == "web") {
        auto url = fields.text(0, "url");
        if (!url) return std::nullopt;
        return ShownWeb{std::move(*url)};
    }
    // An unknown kind is a failure, and read_record then gives up the whole record.
    return std::nullopt;
}

// Takes [version, entries] with exactly two elements, or an object that has both names; other
// members of the object are ignored.
std::optional<ShownRecord> read_record(const Json& value) {
    const Json* version = nullptr;
    const Json* shown = nullptr;
    if (value.is_array() && value.size() == 2) {
        version = &value[0];
        shown = &value[1];
    } else if (value.is_object() && value.contains("version") && value.contains("shown")) {
        version = &value["version"];
        shown = &value["shown"];
    } else {
        return std::nullopt;
    }
    if (!version->is_string() || !shown->is_array()) return std::nullopt;
    ShownRecord record{version->get<std::string>(), {}};
    for (const Json& entry : *shown) {
        auto read = read_entry(entry);
        if (!read) return std::nullopt;  // one bad entry makes the whole record unreadable
        record.shown.push_back(std::move(*read));
    }
    return record;
}

}  // namespace

std::string shown_key(std::int64_t app_id) {
    return fmt::format("app-shown:{}", app_id);
}

// The length is added so that two pages of different length never share a key, even if their
// hashes agree.
std::string content_key(std::string_view page) {
    return fmt::format("{}-{}", fnv1a_hex(page), page.size());
}

bool is_image_mime(std::optional<std::string_view> mime) {
    if (!mime) return false;
    std::string_view m = *mime;
    // Only the front is trimmed, since nothing after the sixth character is looked at: "
    // IMAGE/png" passes.
    while (!m.empty() && std::string_view(" \t\r\n\f\v").find(m.front()) != std::string_view::npos)
        m.remove_prefix(1);
    if (m.size() < 6) return false;
    std::string head(m.substr(0, 6));
    for (char& c : head)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return head == "image/";
}

ShownRecord read_shown_record(std::optional<std::string_view> stored) {
    // An unset key, text that is no JSON and a record of the wrong shape all end as the empty
    // record, whose empty version matches no page.
    if (!stored) return {};
    auto value = parse_json(*stored);
    if (!value) return {};
    return read_record(*value).value_or(ShownRecord{});
}

std::string shown_record_text(const ShownRecord& record) {
    // The ordered type keeps fields in the order they are added, so equal records give equal text.
    OrderedJson list = OrderedJson::array();
    for (const Shown& entry : record.shown) {
        std::visit(
            [&](const auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, ShownFile>) {
                    list.push_back(OrderedJson{{"kind", "file"}, {"id", e.id}});
                } else if constexpr (std::is_same_v<T, ShownFolder>) {
                    list.push_back(OrderedJson{{"kind", "folder"}, {"folder", e.folder}, {"path", e.path}});
                } else {
                    // The last branch takes whatever is left, today ShownWeb. A new alternative in
                    // Shown needs its own branch here and its own kind in read_entry.
                    list.push_back(OrderedJson{{"kind", "web"}, {"url", e.url}});
                }
            },
            entry);
    }
    return to_json_text(OrderedJson{{"version", record.version}, {"shown", std::move(list)}});
}

std::vector<Shown> shown_for_page(const ShownRecord& record, std::string_view page) {
    // The empty test comes first, which spares hashing the page when there is nothing to hand out.
    if (record.version.empty() || record.version != content_key(page)) return {};
    return record.shown;
}

bool add_shown(ShownRecord& record, std::string_view version, Shown entry) {
    bool changed = false;
    // Entries of another page version say nothing about this one, so they are dropped before the
    // new entry is compared.
    if (record.version != version) {
        record.version = std::string(version);
        record.shown.clear();
        changed = true;
    }
    // Right after a restart the list is empty, so this exit and the next are reached only with an
    // unchanged record and answer false.
    for (const Shown& s : record.shown)
        if (s == entry) return changed;
    if (record.shown.size() >= kMaxShown) return changed;
    record.shown.push_back(std::move(entry));
    return true;
}

}  // namespace brelin::publish
