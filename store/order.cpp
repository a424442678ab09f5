#include "store/order.hpp"

#include "base/unicode.hpp"

namespace brelin {
namespace {

std::string lower_name(std::string_view name) {
    return unicode_lower(name).value_or(utf8_lossy(name));
}

}  // namespace

std::weak_ordering vfile_order(const VFile& a, const VFile& b, std::string_view key, bool descending) {
    std::weak_ordering by_key = std::weak_ordering::equivalent;
    std::string name_a = lower_name(a.name);
    std::string name_b = lower_name(b.name);
    if (key == "type") {
        by_key = a.mime <=> b.mime;  // std::string compares bytes as unsigned char
    } else if (key == "size") {
        by_key = a.size <=> b.size;
    } else if (key == "folder") {
        by_key = a.folder_id <=> b.folder_id;  // none (the root) before any folder
    } else if (key == "modified") {
        by_key =
            a.original_modified_at.value_or(a.updated_at) <=> b.original_modified_at.value_or(b.updated_at);
    } else {
        by_key = name_a <=> name_b;
    }
    if (descending) by_key = 0 <=> by_key;
    if (by_key != 0) return by_key;
    if (auto c = name_a <=> name_b; c != 0) return c;
    return a.id <=> b.id;
}

std::weak_ordering lowercase_char_cmp(std::string_view a, std::string_view b) {
    std::u32string la, lb;
    for (char32_t c : utf8_decode(a)) la += lower_char(c);
    for (char32_t c : utf8_decode(b)) lb += lower_char(c);
    return la <=> lb;
}

std::weak_ordering app_order(const AppSummary& a, const AppSummary& b, std::string_view key) {
    if (a.downloaded != b.downloaded)
        return a.downloaded ? std::weak_ordering::greater : std::weak_ordering::less;
    std::weak_ordering by_key = std::weak_ordering::equivalent;
    if (key == "newest") {
        by_key = b.created_at <=> a.created_at;
    } else if (key == "used") {
        by_key = b.use_count <=> a.use_count;
        if (by_key == 0) by_key = b.last_used_at <=> a.last_used_at;
    } else if (key == "name") {
        by_key = lowercase_char_cmp(a.title, b.title);
    } else {
        by_key = b.last_used_at <=> a.last_used_at;
    }
    if (by_key != 0) return by_key;
    return b.id <=> a.id;
}

}  // namespace brelin
