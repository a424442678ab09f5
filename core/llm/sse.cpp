#include "core/llm/sse.hpp"

#include <fmt/format.h>

#include <cstring>

#include "base/unicode.hpp"
#include "core/json_string.hpp"

namespace brelin::llm {
namespace {

bool is_ascii(std::string_view s) {
    // Four words at a time: a data line is most of the stream, and almost always plain ASCII.
    std::size_t i = 0;
    for (; i + 32 <= s.size(); i += 32) {
        const char* p = s.data() + i;
        const std::uint64_t any =
            eight_bytes(p) | eight_bytes(p + 8) | eight_bytes(p + 16) | eight_bytes(p + 24);
        if ((any & 0x8080808080808080ULL) != 0) return false;
    }
    for (; i + 8 <= s.size(); i += 8) {
        if ((eight_bytes(s.data() + i) & 0x8080808080808080ULL) != 0) return false;
    }
    for (; i < s.size(); ++i) {
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    }
    return true;
}

void append_lossy(std::string& out, std::string_view piece) {
    if (is_ascii(piece) || valid_utf8(piece)) {
        out.append(piece);
    } else {
        out.append(utf8_lossy(piece));
    }
}

// One line of an event (without its line feed) into the event.
void read_line(std::string_view line, SseEvent& event) {
    if (line.starts_with("data:")) {
        std::string_view rest = line.substr(5);
        if (rest.starts_with(' ')) rest.remove_prefix(1);
        if (!event.data.empty()) event.data.push_back('\n');
        append_lossy(event.data, rest);
    } else if (line.starts_with("event:")) {
        // The name is trimmed of Unicode white space once decoded (in ASCII the same as ASCII white space).
        const std::string_view name = line.substr(6);
        if (is_ascii(name)) {
            event.event.assign(trim_ascii_white(name));
        } else {
            event.event = std::string(trim_white(utf8_lossy(name)));
        }
    }
}

// Reads the events of whole blocks (text that ends with a blank line) line by line, in one pass, into
// `events` from `count` on, reusing their strings: a blank line ends an event, which counts when it has a
// name or data.
void read_events(std::string_view blocks, std::vector<SseEvent>& events, std::size_t& count) {
    SseEvent* event = nullptr;  // the event being read; none before its first line
    std::size_t at = 0;
    while (at < blocks.size()) {
        const auto end = static_cast<std::size_t>(
            static_cast<const char*>(std::memchr(blocks.data() + at, '\n', blocks.size() - at)) -
            blocks.data());
        if (end == at) {
            if (event != nullptr && (!event->data.empty() || !event->event.empty())) ++count;
            event = nullptr;
        } else {
            if (event == nullptr) {
                if (count == events.size()) events.emplace_back();
                event = &events[count];
                event->event.clear();
                event->data.clear();
            }
            read_line(blocks.substr(at, end - at), *event);
        }
        at = end + 1;
    }
}

}  // namespace

std::expected<void, std::string> parse_sse_events(SseBuffer& buffer, std::string_view received,
                                                  std::vector<SseEvent>& events) {
    std::string without_returns;
    if (std::memchr(received.data(), '\r', received.size()) != nullptr) {
        without_returns.reserve(received.size());
        for (char c : received) {
            if (c != '\r') without_returns.push_back(c);
        }
        received = without_returns;
    }
    // The events' strings are reused from call to call: a stream brings tens of thousands of events.
    std::size_t count = 0;
    // Only an event cut by the piece's end is copied: the rest is read where it arrived.
    std::string& pending = buffer.bytes_;
    if (!pending.empty()) {
        // The blank line that ends the pending event may begin in it.
        std::size_t end = std::string_view::npos;
        if (pending.back() == '\n' && received.starts_with('\n')) {
            end = 1;
        } else if (auto blank = received.find("\n\n"); blank != std::string_view::npos) {
            end = blank + 2;
        }
        if (end == std::string_view::npos) {
            pending.append(received);
            received = {};
        } else {
            pending.append(received.substr(0, end));
            received.remove_prefix(end);
            read_events(pending, events, count);
            pending.clear();
        }
    }
    // The piece's events up to its last blank line; an event its end cut is not read until it is whole.
    if (const auto last = received.rfind("\n\n"); last != std::string_view::npos) {
        read_events(received.substr(0, last + 2), events, count);
        received.remove_prefix(last + 2);
    }
    events.resize(count);
    pending.append(received);
    if (buffer.pending_bytes() > kMaxSseEventBytes) {
        return std::unexpected(fmt::format("The stream sent an event larger than {} MiB; reading stopped.",
                                           kMaxSseEventBytes / (1024 * 1024)));
    }
    return {};
}

std::expected<std::vector<SseEvent>, std::string> parse_sse_events(SseBuffer& buffer,
                                                                   std::string_view received) {
    std::vector<SseEvent> events;
    if (auto ok = parse_sse_events(buffer, received, events); !ok)
        return std::unexpected(std::move(ok.error()));
    return events;
}

}  // namespace brelin::llm
