/*
 * Turns a file's bytes into plain text, with the extension in its name choosing the way. Word and
 * OpenDocument files need one XML part of their ZIP, a presentation is put together from many
 * parts in slide order, a PDF goes to the helper, and the rest is decoded as text. XmlEvents feeds
 * xml_to_text, whose single loop serves three XML vocabularies through the XmlTextRules tables,
 * while one PartReader per file carries the running byte count. Each successful path ends in
 * final_check, so white space alone comes out as a failure.
 */
#include "core/documents.hpp"

#include <libxml/xmlreader.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "core/pdf_text.hpp"
#include "core/zip_archive.hpp"
#include "store/files.hpp"

namespace brelin {

namespace {

using Names = std::initializer_list<std::string_view>;

bool among(std::string_view name, Names names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// "w:t" gives "t". The rules match on this part alone, so a document may bind its namespaces to
// any prefix, and elements of different namespaces that share a local name are treated alike.
std::string_view local_part(std::string_view name) {
    const std::size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// A stream of XML events over libxml2's reader: no DTD loaded, no entity expanded, no network, libxml2's
// default limits. A document type declaration counts as an error.
class XmlEvents {
  public:
    // `empty` is kept apart from `start` because libxml2 reports no end event for a self-closed
    // element: code that counts depth must not count it, or the depth would never come back down.
    enum class Kind { start, end, empty, text, cdata, done, error };

    explicit XmlEvents(std::string_view xml) {
        // libxml2's global state has to be set up before several threads parse at once; the first
        // XmlEvents of the process does it and the others wait for it.
        static std::once_flag once;
        std::call_once(once, [] { xmlInitParser(); });
        // libxml2 takes the size as an int, so it is clamped to keep it from turning negative.
        // Parts that come through PartReader end at 256 MiB, far below the clamp, and so are never
        // shortened by it.
        reader_ =
            xmlReaderForMemory(xml.data(), static_cast<int>(std::min<std::size_t>(xml.size(), INT32_MAX)),
                               nullptr, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        // The empty handler swallows the parser's messages. A parse error then shows itself only
        // as a negative result of the read in next().
        if (reader_ != nullptr)
            xmlTextReaderSetStructuredErrorHandler(
                reader_, [](void*, xmlErrorPtr) {}, nullptr);
    }
    ~XmlEvents() {
        if (reader_ != nullptr) xmlFreeTextReader(reader_);
    }
    XmlEvents(const XmlEvents&) = delete;
    XmlEvents& operator=(const XmlEvents&) = delete;

    // Advances to the next event a caller cares about. Comments, processing instructions and other
    // node types are passed over inside the loop. A reader that could not be created reports
    // `error` here, before the accessors, which do not check for null, can be reached.
    Kind next() {
        if (reader_ == nullptr) return Kind::error;
        for (;;) {
            const int read = xmlTextReaderRead(reader_);
            if (read < 0) return Kind::error;
            if (read == 0) return Kind::done;
            switch (xmlTextReaderNodeType(reader_)) {
                case XML_READER_TYPE_ELEMENT:
                    return xmlTextReaderIsEmptyElement(reader_) == 1 ? Kind::empty : Kind::start;
                case XML_READER_TYPE_END_ELEMENT:
                    return Kind::end;
                case XML_READER_TYPE_TEXT:
                case XML_READER_TYPE_WHITESPACE:
                case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
                    return Kind::text;
                case XML_READER_TYPE_CDATA:
                    return Kind::cdata;
                case XML_READER_TYPE_DOCUMENT_TYPE:
                // Entities are not substituted, so a reference to one would arrive as a node of
                // its own and stops the reading. The predefined ones, such as that for an
                // ampersand, are already resolved inside the text.
                case XML_READER_TYPE_ENTITY_REFERENCE:
                    return Kind::error;
                default:
                    continue;
            }
        }
    }

    std::string_view local_name() const {
        const xmlChar* name = xmlTextReaderConstName(reader_);
        return name ? local_part(reinterpret_cast<const char*>(name)) : std::string_view();
    }
    // Reads the node the reader stands on, which is an attribute while attribute() is walking. The
    // view points into the reader's memory and may die with the next move, so callers copy it at
    // once.
    std::string_view value() const {
        const xmlChar* value = xmlTextReaderConstValue(reader_);
        return value ? std::string_view(reinterpret_cast<const char*>(value)) : std::string_view();
    }
    // The value of the attribute whose name (as written, or its local part) matches.
    std::optional<std::string> attribute(std::string_view wanted, bool by_local_name) {
        std::optional<std::string> found;
        if (xmlTextReaderMoveToFirstAttribute(reader_) != 1) return found;
        do {
            const xmlChar* raw = xmlTextReaderConstName(reader_);
            // In a do-while loop `continue` jumps to the condition, so a nameless attribute still
            // moves the reader on to the next one.
            if (raw == nullptr) continue;
            std::string_view name(reinterpret_cast<const char*>(raw));
            if ((by_local_name ? local_part(name) : name) == wanted) {
                found = std::string(value());
                break;
            }
        } while (xmlTextReaderMoveToNextAttribute(reader_) == 1);
        // The reader has to return from the attribute to its element; otherwise a following
        // local_name() would give the attribute's name.
        xmlTextReaderMoveToElement(reader_);
        return found;
    }

  private:
    xmlTextReaderPtr reader_ = nullptr;
};

// What xml_to_text needs to know of one format, all by local name. Text counts only inside
// `containers`; the end of one of `paragraphs` breaks the line; a `skipped` element is dropped
// with everything in it. The Names members merely point at arrays, which for the constants below
// live as long as the constants. Assigning a braced list to such a member later would leave it
// dangling.
struct XmlTextRules {
    Names containers, paragraphs;
    std::string_view cell, row, tab, line_break;
    Names skipped;
    std::string_view spaces;  // empty: none
};

// Word keeps visible text in "t" elements, so field instructions and the white space between
// elements fall away. "tabs" is skipped because its "tab" children define tab stops and would
// otherwise be written as tab characters.
const XmlTextRules kWordRules{{"t"}, {"p"}, "tc", "tr", "tab", "br", {"tabs"}, ""};
// OpenDocument puts text straight into "p" and "h", so these are containers and paragraphs at
// once. The skipped elements hold deleted text and comments, whose own paragraphs would otherwise
// mix into the body.
const XmlTextRules kOpenDocumentRules{
    {"p", "h"}, {"p", "h"}, "table-cell", "table-row", "tab", "line-break", {"tracked-changes", "annotation"},
    "s"};
// The tab stops in "tabLst" are left out as in Word, and so are "fld" fields, which hold generated
// text such as the slide number.
const XmlTextRules kSlideRules{{"t"}, {"p"}, "tc", "tr", "tab", "br", {"tabLst", "fld"}, ""};

void trim_spaces_end(std::string& text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
}

// Walks the events once and keeps three depths: open containers, open cells, and the nesting
// inside a skipped element. A table row with the cells "a" and "b" becomes "a", tab, "b", tab,
// newline; normalize_lines later removes the tab at the end. An XML error discards the text
// gathered so far and gives nullopt.
std::optional<std::string> xml_to_text(std::string_view xml, const XmlTextRules& rules) {
    XmlEvents events(xml);
    std::string out;
    int containers = 0, skipping = 0, cells = 0;
    for (;;) {
        switch (events.next()) {
            case XmlEvents::Kind::start: {
                const std::string_view name = events.local_name();
                if (skipping > 0) {
                    // Inside a skipped element only the depth is counted, whatever the names are,
                    // so that the matching end is found even when an element of the same name is
                    // nested in it.
                    ++skipping;
                } else if (among(name, rules.skipped)) {
                    skipping = 1;
                } else {
                    if (among(name, rules.containers)) ++containers;
                    if (name == rules.cell) ++cells;
                }
                break;
            }
            case XmlEvents::Kind::end: {
                const std::string_view name = events.local_name();
                if (skipping > 0) {
                    // This also consumes the end of the skipped element itself. Its start touched
                    // neither `containers` nor `cells`, so its end must not either.
                    --skipping;
                    break;
                }
                if (among(name, rules.containers)) containers = std::max(0, containers - 1);
                if (among(name, rules.paragraphs)) {
                    // Within a cell, paragraphs are joined by a space so that a table row stays on
                    // one line; the space after the last one is trimmed when the cell ends.
                    out += cells > 0 ? ' ' : '\n';
                } else if (name == rules.cell) {
                    cells = std::max(0, cells - 1);
                    trim_spaces_end(out);
                    out += '\t';
                } else if (name == rules.row) {
                    out += '\n';
                }
                break;
            }
            case XmlEvents::Kind::empty: {
                // A self-closed element has no end event, so `skipping` stays as it is. What its
                // end would have written, a newline or a tab, is written here instead.
                if (skipping > 0) break;
                const std::string_view name = events.local_name();
                if (name == rules.tab) {
                    out += '\t';
                } else if (name == rules.line_break || among(name, rules.paragraphs)) {
                    out += '\n';
                } else if (name == rules.cell) {
                    out += '\t';
                } else if (!rules.spaces.empty() && name == rules.spaces) {
                    // The element stands for one space unless its "c" attribute gives a count: "3"
                    // gives three. A value that is not wholly a number, or overflows an int,
                    // leaves the count at one.
                    int count = 1;
                    if (auto c = events.attribute("c", true)) {
                        int parsed = 0;
                        auto [end, error] = std::from_chars(c->data(), c->data() + c->size(), parsed);
                        if (error == std::errc() && end == c->data() + c->size()) count = parsed;
                    }
                    // The count comes from the document, so it is held to 0 to 100. That keeps a
                    // huge number from filling memory and a negative one from becoming a huge
                    // size_t.
                    out.append(static_cast<std::size_t>(std::clamp(count, 0, 100)), ' ');
                }
                break;
            }
            case XmlEvents::Kind::text:
            case XmlEvents::Kind::cdata:
                if (skipping == 0 && containers > 0) out += events.value();
                break;
            case XmlEvents::Kind::done:
                return out;
            case XmlEvents::Kind::error:
                return std::nullopt;
        }
    }
}

// Reads ZIP parts within the bounds of one file: 256 MiB a part, 1 GiB together (entries may overlap, so one
// bomb could otherwise be read again and again).
class PartReader {
  public:
    // `absent` lets the caller carry on without an optional part, while `failed` means the whole
    // file has to be given up.
    enum class Status { ok, absent, failed };

    // Keeps only a reference, so the archive must outlive the reader. Use one PartReader for a
    // whole file: a second one would start the total from zero again.
    explicit PartReader(const ZipArchive& zip) : zip_(zip) {}

    // Copies nothing into `out` unless the result is `ok`. An entry that is listed but cannot be
    // read counts as `absent`. Reading the same part twice adds its size twice, because the total
    // bounds the work done and not the number of distinct parts. Bytes that are not UTF-8 fail
    // before any XML parsing.
    Status read(std::string_view name, std::string& out) {
        auto index = zip_.find(name);
        if (!index) return Status::absent;
        auto bytes = zip_.read(*index, kMaxDocumentPartBytes);
        if (!bytes) return Status::absent;
        if (bytes->size() > kMaxDocumentPartBytes) return Status::failed;
        total_ += bytes->size();
        if (total_ > kMaxDocumentTotalBytes) return Status::failed;
        if (!valid_utf8(*bytes)) return Status::failed;
        out = std::move(*bytes);
        return Status::ok;
    }

  private:
    const ZipArchive& zip_;
    std::uint64_t total_ = 0;
};

// The text without white space at its end (Unicode White_Space; a bad sequence counts as text).
std::string_view trim_white_end(std::string_view text) {
    const std::string_view both = trim_white(text);
    if (both.empty()) return {};
    // trim_white's result ends where the text without its trailing space ends.
    return text.substr(0, static_cast<std::size_t>(both.data() - text.data()) + both.size());
}

// Trims the end of each line and folds a run of blank lines into a single one; blank lines at the
// start and end vanish. For example "a", two blank lines, then "b " gives "a", one blank line,
// "b". Indentation at the start of a line stays.
std::string normalize_lines(std::string_view text) {
    std::string out;
    bool dropped = false;
    std::size_t start = 0;
    // `<=` lets the loop handle the piece after the last newline, even if empty. At the end of the
    // text `end` equals the size, so `start` becomes size + 1 and the loop stops.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = trim_white_end(text.substr(start, end - start));
        if (line.empty()) {
            dropped = true;
        } else {
            if (!out.empty()) out += dropped ? "\n\n" : "\n";
            out += line;
            dropped = false;
        }
        start = end + 1;
    }
    return out;
}

// Only tests for white space; the text itself is returned untrimmed.
std::expected<std::string, DocumentFailure> final_check(std::string text) {
    if (trim_white(text).empty()) return std::unexpected(DocumentFailure::empty);
    return text;
}

std::expected<std::string, DocumentFailure> read_one_part(std::string_view data, std::string_view part,
                                                          const XmlTextRules& rules) {
    auto zip = ZipArchive::open(data);
    if (!zip) return std::unexpected(DocumentFailure::unreadable);
    PartReader parts(**zip);
    std::string xml;
    // These formats have their body in a single part, so a missing one is as fatal as a damaged
    // one.
    if (parts.read(part, xml) != PartReader::Status::ok) return std::unexpected(DocumentFailure::unreadable);
    auto text = xml_to_text(xml, rules);
    if (!text) return std::unexpected(DocumentFailure::unreadable);
    return final_check(normalize_lines(*text));
}

struct Relationship {
    std::string id, target;
};

// Collects the Id and Target pairs of a ".rels" part in document order. Bad XML is no failure
// here: the pairs found before the error are kept, and the caller treats a missing pair as a
// missing link.
std::vector<Relationship> relationships(std::string_view xml) {
    std::vector<Relationship> found;
    XmlEvents events(xml);
    for (;;) {
        const XmlEvents::Kind kind = events.next();
        if (kind == XmlEvents::Kind::done || kind == XmlEvents::Kind::error) return found;
        if ((kind == XmlEvents::Kind::start || kind == XmlEvents::Kind::empty) &&
            events.local_name() == "Relationship") {
            auto id = events.attribute("Id", false);
            auto target = events.attribute("Target", false);
            if (id && target) found.push_back({utf8_lossy(*id), utf8_lossy(*target)});
        }
    }
}

// Turns a relationship target into a ZIP entry name. A leading "/" means the root of the package;
// otherwise the target is relative to the folder `base`. With "ppt/slides" and
// "../notesSlides/notesSlide1.xml" the ".." removes "slides", which gives
// "ppt/notesSlides/notesSlide1.xml". A ".." beyond the root is ignored. The segments are views
// into both arguments, valid until they are joined.
std::string resolve_part(std::string_view base, std::string_view target) {
    if (target.starts_with('/')) return std::string(target.substr(1));
    std::vector<std::string_view> segments;
    auto add = [&segments](std::string_view path, bool is_target) {
        std::size_t start = 0;
        while (start <= path.size()) {
            std::size_t end = path.find('/', start);
            if (end == std::string_view::npos) end = path.size();
            const std::string_view segment = path.substr(start, end - start);
            if (is_target && segment == "..") {
                if (!segments.empty()) segments.pop_back();
            } else if (!segment.empty() && !(is_target && segment == ".")) {
                segments.push_back(segment);
            }
            start = end + 1;
        }
    };
    add(base, false);
    add(target, true);
    std::string joined;
    for (std::string_view segment : segments) {
        if (!joined.empty()) joined += '/';
        joined += segment;
    }
    return joined;
}

// The slide parts by their number in the name: "ppt/slides/slide<n>.xml".
std::vector<std::string> slides_by_number(const ZipArchive& zip) {
    std::vector<std::pair<std::uint32_t, std::string>> numbered;
    for (std::uint64_t i = 0; i < zip.count(); ++i) {
        auto entry = zip.entry(i);
        if (!entry) continue;
        const std::string_view name = entry->raw_name;
        constexpr std::string_view prefix = "ppt/slides/slide", suffix = ".xml";
        if (!name.starts_with(prefix) || !name.ends_with(suffix) ||
            name.size() <= prefix.size() + suffix.size())
            continue;
        std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        if (digits.starts_with('+')) digits.remove_prefix(1);
        std::uint32_t number = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        // The whole middle of the name must be a number that fits 32 bits, so a name such as
        // "slide1a.xml" is passed over.
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) continue;
        numbered.emplace_back(number, std::string(name));
    }
    std::sort(numbered.begin(), numbered.end());
    std::vector<std::string> slides;
    for (auto& [number, name] : numbered) slides.push_back(std::move(name));
    return slides;
}

// Takes the slide order from the presentation part, whose "sldId" elements point through
// relationship ids to the slide parts, then appends each slide's text and its notes. Absent slides
// and notes are skipped, while a failed read or bad slide XML ends the whole file as unreadable.
// Each slide read adds a heading, so the result is `empty` only when no slide could be read.
std::expected<std::string, DocumentFailure> read_presentation(std::string_view data) {
    auto opened = ZipArchive::open(data);
    if (!opened) return std::unexpected(DocumentFailure::unreadable);
    const ZipArchive& zip = **opened;
    PartReader parts(zip);
    std::string presentation, presentation_rels;
    const auto has_presentation = parts.read("ppt/presentation.xml", presentation);
    const auto has_rels = parts.read("ppt/_rels/presentation.xml.rels", presentation_rels);
    if (has_presentation == PartReader::Status::failed || has_rels == PartReader::Status::failed)
        return std::unexpected(DocumentFailure::unreadable);

    std::vector<std::string> slides;
    if (has_presentation == PartReader::Status::ok && has_rels == PartReader::Status::ok) {
        const std::vector<Relationship> rels = relationships(presentation_rels);
        XmlEvents events(presentation);
        for (;;) {
            const XmlEvents::Kind kind = events.next();
            if (kind == XmlEvents::Kind::done || kind == XmlEvents::Kind::error) break;
            if ((kind != XmlEvents::Kind::start && kind != XmlEvents::Kind::empty) ||
                events.local_name() != "sldId")
                continue;
            // Matched with its prefix, because a "sldId" also has a plain "id" attribute, which a
            // match by local name could take instead.
            auto id = events.attribute("r:id", false);
            if (!id) continue;
            auto rel =
                std::find_if(rels.begin(), rels.end(), [&](const Relationship& r) { return r.id == *id; });
            if (rel != rels.end()) slides.push_back(resolve_part("ppt", rel->target));
        }
    }
    // Also reached when the presentation or its relationships are absent, or when none of the ids
    // could be resolved.
    if (slides.empty()) slides = slides_by_number(zip);

    std::string out;
    std::size_t number = 0;
    for (const std::string& slide : slides) {
        // Counted before the read, so an absent slide leaves a gap and the later headings keep
        // their position in the presentation.
        ++number;
        std::string xml;
        const auto status = parts.read(slide, xml);
        if (status == PartReader::Status::absent) continue;
        if (status == PartReader::Status::failed) return std::unexpected(DocumentFailure::unreadable);
        auto text = xml_to_text(xml, kSlideRules);
        if (!text) return std::unexpected(DocumentFailure::unreadable);
        out += "\n\n--- Slide " + std::to_string(number) + " ---\n";
        out += *text;

        const std::size_t slash = slide.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : slide.substr(0, slash);
        const std::string file = slash == std::string::npos ? slide : slide.substr(slash + 1);
        std::string rels_xml;
        // The relationships of "ppt/slides/slide1.xml" lie in "ppt/slides/_rels/slide1.xml.rels".
        const auto rels_status = parts.read(folder + "/_rels/" + file + ".rels", rels_xml);
        if (rels_status == PartReader::Status::failed) return std::unexpected(DocumentFailure::unreadable);
        if (rels_status == PartReader::Status::absent) continue;
        const std::vector<Relationship> rels = relationships(rels_xml);
        auto notes_rel = std::find_if(rels.begin(), rels.end(), [](const Relationship& r) {
            return r.target.find("notesSlide") != std::string::npos;
        });
        if (notes_rel == rels.end()) continue;
        std::string notes_xml;
        const auto notes_status = parts.read(resolve_part(folder, notes_rel->target), notes_xml);
        if (notes_status == PartReader::Status::failed) return std::unexpected(DocumentFailure::unreadable);
        if (notes_status == PartReader::Status::absent) continue;
        auto notes = xml_to_text(notes_xml, kSlideRules);
        if (!notes) return std::unexpected(DocumentFailure::unreadable);
        if (!trim_white(*notes).empty()) out += "\nNotes:\n" + *notes;
    }
    return final_check(normalize_lines(out));
}

// Joins the bytes into 16-bit units in the given order, then combines surrogate pairs. D83D DE00
// gives 10000 + (3D << 10) + 200 = 1F600, all in hexadecimal. A surrogate without its partner
// becomes U+FFFD, and an odd last byte is dropped. The caller has already removed the byte order
// mark.
std::string utf16_text(std::string_view data, bool little) {
    std::u16string units;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        const auto a = static_cast<unsigned char>(data[i]), b = static_cast<unsigned char>(data[i + 1]);
        units.push_back(static_cast<char16_t>(little ? (a | b << 8) : (a << 8 | b)));
    }
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            utf8_append(out,
                        0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            utf8_append(out, 0xFFFD);
        } else {
            utf8_append(out, unit);
        }
    }
    return out;
}

// Whether the bytes are valid UTF-8 but for one multi-byte sequence cut off at the very end.
bool cut_off_at_end(std::string_view data) {
    // Steps back from the end to the last lead byte, at most three bytes, since a cut-off sequence
    // lacks at least one of its four. For a tail of E2 82, the 82 is a continuation byte and E2
    // announces three bytes where two are left, so the sequence is cut off and the bytes before it
    // must be valid.
    for (std::size_t tail = 1; tail <= 3 && tail <= data.size(); ++tail) {
        const auto lead = static_cast<unsigned char>(data[data.size() - tail]);
        const std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
        if (length == 0) {
            if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: the lead lies further back
            return false;
        }
        // The last sequence is complete, so the bytes are invalid for some other reason.
        if (length <= tail) return false;
        return valid_utf8(data.substr(0, data.size() - tail));
    }
    return false;
}

// Decides the encoding: a byte order mark wins, then valid UTF-8, then UTF-8 cut off at its end,
// and Latin-1 for what is left. The binary test comes before the last three because Latin-1
// accepts any byte and would turn every file into text. Line ends and blank lines stay as they
// are, unlike in the other formats.
std::expected<std::string, DocumentFailure> read_text(std::string_view data) {
    if (data.starts_with("\xEF\xBB\xBF")) return final_check(utf8_lossy(data.substr(3)));
    if (data.size() >= 2 && data.starts_with("\xFF\xFE"))
        return final_check(utf16_text(data.substr(2), true));
    if (data.size() >= 2 && data.starts_with("\xFE\xFF"))
        return final_check(utf16_text(data.substr(2), false));
    const std::string_view head = data.substr(0, 8192);
    std::size_t controls = 0;
    for (const char c : head) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0) return std::unexpected(DocumentFailure::not_text);
        // Tab, newline, form feed, carriage return and escape are usual in text and are not
        // counted.
        if (byte < 32 && byte != 9 && byte != 10 && byte != 12 && byte != 13 && byte != 27) ++controls;
    }
    // More than one control byte in a hundred means binary. In a full head of 8192 bytes 81 pass
    // and 82 do not; in fewer than 100 bytes a single one is enough.
    if (controls * 100 > head.size()) return std::unexpected(DocumentFailure::not_text);
    if (valid_utf8(data)) return final_check(std::string(data));
    if (cut_off_at_end(data)) {
        const bool non_ascii = std::any_of(data.begin(), data.end(),
                                           [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
        // The cut-off sequence itself is non-ASCII; the valid part before it must hold some too.
        std::size_t tail = 1;
        while (tail < data.size() && (static_cast<unsigned char>(data[data.size() - tail]) & 0xC0) == 0x80)
            ++tail;
        const std::string_view before = data.substr(0, data.size() - tail);
        // Tells cut-off UTF-8 from Latin-1 that ends in an accented letter. "café" in Latin-1 ends
        // in E9, which looks like the start of a three-byte sequence, but "caf" before it is plain
        // ASCII, so the text is read as Latin-1.
        const bool before_non_ascii = std::any_of(
            before.begin(), before.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
        if (non_ascii && before_non_ascii) return final_check(utf8_lossy(data));
    }
    std::string latin1;
    latin1.reserve(data.size() + data.size() / 4);
    for (const char c : data) utf8_append(latin1, static_cast<unsigned char>(c));
    return final_check(std::move(latin1));
}

}  // namespace

std::string_view document_failure_code(DocumentFailure failure) {
    switch (failure) {
        case DocumentFailure::too_large:
            return "too_large";
        case DocumentFailure::empty:
            return "empty";
        case DocumentFailure::unreadable:
            return "unreadable";
        case DocumentFailure::not_text:
            break;
    }
    return "not_text";
}

// Only the extension decides, not the content: a damaged "docx" is unreadable and is never tried
// as text. A name without a dot, or with an extension not listed here, goes to read_text.
std::expected<std::string, DocumentFailure> extract_document_text(std::string_view name,
                                                                  std::string_view data) {
    if (data.size() > kMaxDocumentBytes) return std::unexpected(DocumentFailure::too_large);
    // ASCII letters only are lowered here; extension_lower would also fold other letters.
    std::string ext;
    if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos) {
        ext = name.substr(dot + 1);
        for (char& c : ext)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (among(ext, {"docx", "docm", "dotx", "dotm"}))
        return read_one_part(data, "word/document.xml", kWordRules);
    if (among(ext, {"odt", "ods", "odp", "ott", "ots", "otp"}))
        return read_one_part(data, "content.xml", kOpenDocumentRules);
    if (among(ext, {"pptx", "pptm", "potx", "ppsx"})) return read_presentation(data);
    if (ext == "pdf") {
        auto text = extract_pdf_text(data, pdf_text_helper());
        if (!text) {
            // The helper's reason goes to the log alone; the caller sees just `unreadable`.
            log_background("a PDF could not be read: " + text.error());
            return std::unexpected(DocumentFailure::unreadable);
        }
        return final_check(normalize_lines(*text));
    }
    return read_text(data);
}

}  // namespace brelin
