#include "core/llm/sse.hpp"

#include <fmt/format.h>

#include <cstring>

#include "base/unicode.hpp"
#include "core/json_string.hpp"

namespace brelin::llm {
namespace {

bool is_ascii(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        if ((eight_bytes(s.data() + i) & 0x8080808080808080ULL) != 0) return false;
    }
    for (; i < s.size(); ++i) {
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    }
    return true;
}

void append_lossy(std::string& out, std::string_view piece) {
    if (valid_utf8(piece)) {
        out.append(piece);
    } else {
        out.append(utf8_lossy(piece));
    }
}

// One block (without its closing blank line) into an event; false when it has neither name nor data.
bool parse_block(std::string_view block, SseEvent& event) {
    event.event.clear();
    event.data.clear();
    while (!block.empty()) {
        const auto nl = block.find('\n');
        const std::string_view line = block.substr(0, nl);
        block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
        if (line.starts_with("data:")) {
            std::string_view rest = line.substr(5);
            if (rest.starts_with(' ')) rest.remove_prefix(1);
            if (!event.data.empty()) event.data.push_back('\n');
            append_lossy(event.data, rest);
        } else if (line.starts_with("event:")) {
            // The name is trimmed of Unicode white space once decoded (in ASCII the same as ASCII white
            // space).
            const std::string_view name = line.substr(6);
            if (is_ascii(name)) {
                event.event.assign(trim_ascii_white(name));
            } else {
                event.event = std::string(trim_white(utf8_lossy(name)));
            }
        }
    }
    return !event.data.empty() || !event.event.empty();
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
    const auto read_block = [&](std::string_view block) {
        if (count == events.size()) events.emplace_back();
        if (parse_block(block, events[count])) ++count;
    };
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
            read_block(std::string_view(pending).substr(0, pending.size() - 2));
            pending.clear();
        }
    }
    for (;;) {
        const auto blank = received.find("\n\n");
        if (blank == std::string_view::npos) break;
        read_block(received.substr(0, blank));
        received.remove_prefix(blank + 2);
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
