#include "core/llm/sse.hpp"

#include <fmt/format.h>

#include <cstring>

#include "base/unicode.hpp"

namespace brelin::llm {
namespace {

bool is_ascii(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

void append_lossy(std::string& out, std::string_view piece) {
    if (is_ascii(piece)) {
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
            // The name is trimmed of Unicode white space once decoded.
            event.event = std::string(trim_white(utf8_lossy(line.substr(6))));
        }
    }
    return !event.data.empty() || !event.event.empty();
}

}  // namespace

std::expected<void, std::string> parse_sse_events(SseBuffer& buffer, std::string_view received,
                                                  std::vector<SseEvent>& events) {
    std::string& bytes = buffer.bytes_;
    // Drop what earlier calls consumed before the buffer grows again.
    if (buffer.start_ > 0 && (buffer.start_ >= bytes.size() || buffer.start_ > 64 * 1024)) {
        bytes.erase(0, buffer.start_);
        buffer.scan_ -= buffer.start_;
        buffer.start_ = 0;
    }
    if (std::memchr(received.data(), '\r', received.size()) == nullptr) {
        bytes.append(received);
    } else {
        bytes.reserve(bytes.size() + received.size());
        for (char c : received) {
            if (c != '\r') bytes.push_back(c);
        }
    }
    for (;;) {
        // Resume one byte early: the previous call may have ended on the first of two line feeds.
        std::size_t from = buffer.scan_ > buffer.start_ ? buffer.scan_ - 1 : buffer.start_;
        const auto blank = bytes.find("\n\n", from);
        if (blank == std::string::npos) {
            buffer.scan_ = bytes.size();
            break;
        }
        const std::string_view block(bytes.data() + buffer.start_, blank - buffer.start_);
        buffer.start_ = blank + 2;
        buffer.scan_ = buffer.start_;
        SseEvent event;
        if (parse_block(block, event)) events.push_back(std::move(event));
    }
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
