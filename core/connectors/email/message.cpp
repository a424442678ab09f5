/*
 * Turns raw mail bytes into the JSON a mail tool returns, with GMime doing the parsing.
 * read_message_result first refuses costly shapes, then parses, flattens the MIME tree into leaves
 * and picks one text and one HTML part; the other leaves become attachment entries. The HTML gets
 * its cid: pictures inlined before clean_html_fragment sees it. header_fields takes the shorter
 * path through parse_message and fields_of. The part pointers passed around are borrowed from the
 * message, which must outlive them.
 */
#include "core/connectors/email/message.hpp"

#include <gmime/gmime.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <vector>

#include "base/sealed.hpp"
#include "base/unicode.hpp"
#include "core/connectors/email/html_clean.hpp"

namespace brelin::mail {

namespace {

// Measured on the HTML before pictures are inlined; a larger body gives no body_html, though its
// text is still returned.
constexpr std::size_t kMaxHtml = 1500000;
constexpr std::size_t kMaxPicture = 3145728;
constexpr std::size_t kMaxPictures = 10485760;
constexpr std::size_t kMaxBoundaryLines = 50000;
constexpr std::size_t kMaxHeaderLines = 100000;

// Owns one GObject reference and drops it at the end of the scope. Copying is deleted because two
// owners would release the same reference twice.
template <typename T>
struct GObjectPtr {
    T* p = nullptr;
    explicit GObjectPtr(T* value) : p(value) {}
    ~GObjectPtr() {
        if (p) g_object_unref(p);
    }
    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;
    T* get() const { return p; }
};

// Takes ownership of a string allocated by GLib: it is copied, then freed with g_free. Do not pass
// a borrowed pointer such as the one g_mime_header_get_raw_value returns.
std::string take_gchar(char* text) {
    if (!text) return {};
    std::string out = utf8_lossy(text);
    g_free(text);
    return out;
}

// The raw value of a header's last occurrence, unfolded.
std::optional<std::string> last_header(GMimeObject* object, const char* name) {
    GMimeHeaderList* headers = g_mime_object_get_header_list(object);
    // Runs backwards, so the first match is the last occurrence when a header is repeated.
    for (int i = g_mime_header_list_get_count(headers) - 1; i >= 0; --i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        if (g_ascii_strcasecmp(g_mime_header_get_name(header), name) != 0) continue;
        const char* raw = g_mime_header_get_raw_value(header);
        return take_gchar(g_mime_utils_header_unfold(raw ? raw : ""));
    }
    return std::nullopt;
}

// Flattens groups into their members, in the order written: a group of x and y followed by z gives
// x, y, z. A missing or unparsable header gives an empty array.
Json addresses(GMimeObject* object, const char* name) {
    Json out = Json::array();
    auto raw = last_header(object, name);
    if (!raw) return out;
    InternetAddressList* list = internet_address_list_parse(nullptr, raw->c_str());
    if (!list) return out;
    std::vector<std::pair<InternetAddressList*, int>> stack{{list, 0}};
    while (!stack.empty()) {
        auto& [current, index] = stack.back();
        if (index >= internet_address_list_length(current)) {
            stack.pop_back();
            continue;
        }
        // The index moves on before a group is pushed, because emplace_back may reallocate the
        // stack and leave `current` and `index` dangling. Neither is used after the push.
        InternetAddress* address = internet_address_list_get_address(current, index++);
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            // At most eight lists are open at once; a group nested deeper is skipped with its
            // members. The member list belongs to the group, so just the outermost list is
            // released below.
            if (stack.size() < 8)
                stack.emplace_back(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), 0);
            continue;
        }
        const char* display = internet_address_get_name(address);
        const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
        out.push_back({{"address", utf8_lossy(addr ? addr : "")}, {"name", utf8_lossy(display ? display : "")}});
    }
    g_object_unref(list);
    return out;
}

// Keeps the sender's local time and appends its offset instead of converting to UTC. A missing or
// unreadable date gives null.
Json date_value(GMimeObject* object) {
    auto raw = last_header(object, "Date");
    if (!raw) return nullptr;
    GDateTime* date = g_mime_utils_header_decode_date(raw->c_str());
    if (!date) return nullptr;
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", g_date_time_get_year(date),
                                   g_date_time_get_month(date), g_date_time_get_day_of_month(date),
                                   g_date_time_get_hour(date), g_date_time_get_minute(date),
                                   g_date_time_get_second(date));
    // GLib gives the offset in microseconds; it has to be read before the date is released.
    long long minutes = g_date_time_get_utc_offset(date) / G_TIME_SPAN_MINUTE;
    g_date_time_unref(date);
    if (minutes == 0) return text + "Z";
    char sign = minutes < 0 ? '-' : '+';
    // The sign is already stored, so division and remainder work on a positive number: -330
    // becomes '-', 5 and 30, written "-05:30".
    if (minutes < 0) minutes = -minutes;
    return fmt::format("{}{}{:02}:{:02}", text, sign, minutes / 60, minutes % 60);
}

Json fields_of(GMimeObject* object) {
    Json out = Json::object();
    auto subject = last_header(object, "Subject");
    // The raw value still holds encoded words, which are decoded here. A missing subject gives an
    // empty string, not null.
    out["subject"] = subject ? take_gchar(g_mime_utils_header_decode_text(nullptr, subject->c_str())) : "";
    out["from"] = addresses(object, "From");
    out["to"] = addresses(object, "To");
    out["cc"] = addresses(object, "Cc");
    out["date"] = date_value(object);
    auto id = last_header(object, "Message-ID");
    std::string decoded = id ? take_gchar(g_mime_utils_decode_message_id(id->c_str())) : std::string();
    // An identifier that is absent and one that decodes to nothing both become null.
    out["message_id"] = decoded.empty() ? Json(nullptr) : Json(decoded);
    return out;
}

// The caller owns the returned message and must unref it; null means that nothing could be parsed.
// The local stream and parser references are dropped on return.
GMimeMessage* parse_message(std::string_view raw) {
    ensure_gmime();
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    return g_mime_parser_construct_message(parser.get(), nullptr);
}

bool type_is(GMimeObject* object, const char* type, const char* subtype) {
    GMimeContentType* content = g_mime_object_get_content_type(object);
    return content && g_mime_content_type_is_type(content, type, subtype);
}

// Tells a header that is really present from a value GMime fills in by default, such as the
// content type.
bool has_header(GMimeObject* object, const char* name) {
    return g_mime_header_list_contains(g_mime_object_get_header_list(object), name);
}

// Writing the wrapper to a stream undoes the transfer encoding, so the result is the file's bytes,
// not its Base64 text. They are copied out before the stream is released.
std::string decoded_bytes(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content) return {};
    GObjectPtr<GMimeStream> out(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, out.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

std::string part_text(GMimeObject* object) {
    if (!GMIME_IS_TEXT_PART(object)) return utf8_lossy(decoded_bytes(GMIME_PART(object)));
    return take_gchar(g_mime_text_part_get_text(GMIME_TEXT_PART(object)));
}

// The leaves in order; an attached message is one leaf.
std::vector<GMimeObject*> leaves(GMimeMessage* message) {
    std::vector<GMimeObject*> out;
    GMimeObject* root = g_mime_message_get_mime_part(message);
    if (!root) return out;
    std::vector<std::pair<GMimeObject*, int>> stack{{root, 0}};
    while (!stack.empty()) {
        // These are references into the stack. `index` is advanced before the emplace_back below,
        // which may move the entries, and neither name is used after it.
        auto& [object, index] = stack.back();
        // An attached message is not a multipart, so the walk does not enter it and its own parts
        // are not listed.
        if (!GMIME_IS_MULTIPART(object)) {
            out.push_back(object);
            stack.pop_back();
            continue;
        }
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        if (index >= g_mime_multipart_get_count(multipart)) {
            stack.pop_back();
            continue;
        }
        GMimeObject* child = g_mime_multipart_get_part(multipart, index++);
        stack.emplace_back(child, 0);
    }
    return out;
}

Json attachment_entry(GMimeObject* object) {
    Json entry = Json::object();
    const char* filename = nullptr;
    std::size_t size = 0;
    if (GMIME_IS_PART(object)) {
        filename = g_mime_part_get_filename(GMIME_PART(object));
        // Text is measured after conversion to UTF-8, so a Latin-1 "é" counts as two bytes; other
        // parts count their decoded bytes.
        size = GMIME_IS_TEXT_PART(object) ? part_text(object).size() : decoded_bytes(GMIME_PART(object)).size();
    } else if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
        if (disposition) filename = g_mime_content_disposition_get_parameter(disposition, "filename");
        // Falls back to the "name" parameter of the content type when the disposition carries no
        // filename.
        if (!filename) filename = g_mime_object_get_content_type_parameter(object, "name");
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (inner) {
            GObjectPtr<GMimeStream> out(g_mime_stream_mem_new());
            // An attached message has no decoded content of its own, so it is written out whole
            // and the length of that is its size.
            g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, out.get());
            size = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()))->len;
        }
    }
    entry["filename"] = filename && *filename ? utf8_lossy(filename) : "(unnamed)";
    Json content_type = nullptr;
    // Without this test a part that states no type would be listed with GMime's default; it gets
    // null instead.
    if (has_header(object, "Content-Type")) {
        GMimeContentType* type = g_mime_object_get_content_type(object);
        const char* major = g_mime_content_type_get_media_type(type);
        const char* minor = g_mime_content_type_get_media_subtype(type);
        content_type = minor && *minor ? fmt::format("{}/{}", major, minor) : utf8_lossy(major ? major : "");
    }
    entry["content_type"] = std::move(content_type);
    entry["size"] = size;
    return entry;
}

// Decides which parts may become data URLs. Other image types, SVG among them, are not inlined.
bool is_inline_picture_type(GMimeObject* object) {
    for (const char* subtype : {"png", "gif", "jpeg", "webp"}) {
        GMimeContentType* type = g_mime_object_get_content_type(object);
        if (type && std::string_view(g_mime_content_type_get_media_type(type)) == "image" &&
            std::string_view(g_mime_content_type_get_media_subtype(type)) == subtype)
            return true;
    }
    return false;
}

// Replaces "cid:{id}" references by data URLs of the message's own pictures, in one pass whose output stays
// within the HTML's size plus the Base64 of the picture total.
std::string inline_pictures(std::string_view html, const std::vector<GMimeObject*>& parts) {
    struct Picture {
        std::string id;
        std::string url;
    };
    std::vector<Picture> pictures;
    std::size_t total = 0;
    for (GMimeObject* object : parts) {
        if (!GMIME_IS_PART(object) || !is_inline_picture_type(object)) continue;
        const char* id = g_mime_object_get_content_id(object);
        if (!id || !*id || !has_header(object, "Content-ID")) continue;
        std::string bytes = decoded_bytes(GMIME_PART(object));
        // An oversized picture is skipped and the loop goes on, so a later, smaller one can still
        // fit: after three of 3,145,728 bytes, 1,048,576 remain.
        if (bytes.size() > kMaxPicture || total + bytes.size() > kMaxPictures) continue;
        total += bytes.size();
        GMimeContentType* type = g_mime_object_get_content_type(object);
        pictures.push_back(
            {id, fmt::format("data:{}/{};base64,{}", g_mime_content_type_get_media_type(type),
                             g_mime_content_type_get_media_subtype(type),
                             base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                     bytes.size())))});
    }
    if (pictures.empty()) return std::string(html);
    // Base64 turns 3 bytes into 4 and rounds up; the division rounds down, so 4 is added:
    // 10,485,760 bytes give 3,495,253 * 4 + 4 = 13,981,016.
    const std::size_t budget = kMaxHtml + kMaxPictures / 3 * 4 + 4;
    std::string out;
    std::size_t at = 0;
    for (std::size_t found = html.find("cid:"); found != std::string_view::npos; found = html.find("cid:", at)) {
        out.append(html.substr(at, found - at));
        at = found;
        const Picture* match = nullptr;
        for (const Picture& p : pictures)
            if (html.substr(found + 4, p.id.size()) == p.id) {
                match = &p;
                break;
            }
        // One picture may be referenced many times, each time adding its whole URL. Counting the
        // HTML still to be copied keeps the finished text within the budget; a reference that no
        // longer fits stays as it was.
        if (match && out.size() + match->url.size() + (html.size() - found) <= budget) {
            out += match->url;
            at = found + 4 + match->id.size();
        } else {
            out += "cid:";
            // Steps past the four characters just copied, so the next search cannot find the same
            // reference again.
            at = found + 4;
        }
    }
    out.append(html.substr(at));
    return out;
}

// Shapes that make the MIME parser take minutes or gigabytes are refused before it runs.
// Header lines are those of the message's head and of every part's head (after a line beginning with "--",
// up to the next empty line).
bool too_hostile(std::string_view raw) {
    std::size_t boundary_lines = 0;
    std::size_t header_lines = 0;
    bool in_head = true;
    for (std::size_t at = 0; at < raw.size();) {
        std::size_t lf = raw.find('\n', at);
        std::string_view line = raw.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
        if (line.starts_with("--")) {
            if (++boundary_lines > kMaxBoundaryLines) return true;
            in_head = true;
        } else if (line.empty() || line == "\r") {
            // The first empty line ends a head, and body lines are then free until the next "--"
            // line. "\r" is what is left of an empty CR LF line.
            in_head = false;
        } else if (in_head && ++header_lines > kMaxHeaderLines) {
            return true;
        }
        if (lf == std::string_view::npos) break;
        at = lf + 1;
    }
    return false;
}

}  // namespace

void ensure_gmime() {
    // Runs g_mime_init once, even with several threads arriving together. parse_message calls this
    // first because GMime must be initialized before use.
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

std::optional<Json> header_fields(std::string_view raw) {
    GMimeMessage* message = parse_message(raw);
    if (!message) return std::nullopt;
    Json out = fields_of(GMIME_OBJECT(message));
    g_object_unref(message);
    return out;
}

// Stands in for header_fields when there is nothing to parse. Here from and to are empty strings
// where fields_of gives arrays, and there is no cc, so a reader must accept both shapes.
Json unparsed_header_fields() {
    return Json{{"subject", ""}, {"from", ""}, {"to", ""}, {"date", nullptr}};
}

std::expected<Json, std::string> read_message_result(const std::optional<std::string>& body,
                                                     const std::string& folder, std::uint32_t uid,
                                                     std::size_t max_chars, FetchedFlags flags) {
    if (!body) return std::unexpected("The server returned no message body.");
    if (too_hostile(*body)) return std::unexpected("The message could not be read.");
    GMimeMessage* message = parse_message(*body);
    if (!message) return std::unexpected("The message could not be read.");
    // Releases the message on each later return; `parts`, text_part and html_part point into it.
    GObjectPtr<GMimeMessage> owner(message);
    Json out = fields_of(GMIME_OBJECT(message));
    std::vector<GMimeObject*> parts = leaves(message);
    GMimeObject* text_part = nullptr;
    GMimeObject* html_part = nullptr;
    for (GMimeObject* object : parts) {
        if (!GMIME_IS_TEXT_PART(object)) continue;
        // A text file sent as an attachment must not become the body, so it is left for the
        // attachment list.
        if (GMIME_IS_PART(object) && g_mime_part_is_attachment(GMIME_PART(object))) continue;
        // The first part of each type wins. A second text/plain part matches neither branch and is
        // listed as an attachment.
        if (!text_part && type_is(object, "text", "plain")) text_part = object;
        else if (!html_part && type_is(object, "text", "html")) html_part = object;
    }
    std::string html = html_part ? part_text(html_part) : std::string();
    // The plain part is preferred; HTML is rendered to text just when there is none, and a message
    // with neither gets an empty body.
    std::string text = text_part ? part_text(text_part) : html_part ? html_to_text(html) : std::string();
    // max_chars counts decoded characters, not bytes, so a cut does not split one. A text of
    // exactly max_chars is not truncated.
    std::size_t chars = utf8_decode(text).size();
    out["truncated"] = chars > max_chars;
    out["body"] = chars > max_chars ? first_chars(text, max_chars) : text;
    Json attachments = Json::array();
    for (GMimeObject* object : parts)
        if (object != text_part && object != html_part) attachments.push_back(attachment_entry(object));
    out["attachments"] = std::move(attachments);
    Json body_html = nullptr;
    std::size_t blocked = 0;
    if (html_part && html.size() <= kMaxHtml) {
        // Pictures go in first because the cleaner accepts data: sources, and running it last
        // means the inserted URLs pass through it too. If it gives none, body_html stays null and
        // the blocked count 0.
        if (auto cleaned = clean_html_fragment(inline_pictures(html, parts))) {
            body_html = std::move(cleaned->html);
            blocked = cleaned->remote_images_blocked;
        }
    }
    out["body_html"] = std::move(body_html);
    out["remote_images_blocked"] = blocked;
    out["uid"] = uid;
    out["folder"] = folder;
    out["seen"] = flags.seen;
    out["flagged"] = flags.flagged;
    out["answered"] = flags.answered;
    return out;
}

}  // namespace brelin::mail
