#pragma once
// Server-sent events: the reader that turns a streamed body into events, whatever the chunking.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace brelin::llm {

struct SseEvent {
    std::string event;  // the last "event:" line's name; empty when there was none
    std::string data;   // the "data:" lines joined with "\n"
    bool operator==(const SseEvent&) const = default;
};

// An event may not grow past this many bytes: a server that never ends its event fails the call instead of
// filling memory.
inline constexpr std::size_t kMaxSseEventBytes = 32 * 1024 * 1024;

// The bytes received but not yet parsed; one per streamed response.
class SseBuffer {
  public:
    std::size_t pending_bytes() const { return bytes_.size(); }

  private:
    friend std::expected<void, std::string> parse_sse_events(SseBuffer&, std::string_view,
                                                             std::vector<SseEvent>&);
    std::string bytes_;  // the start of an event the pieces so far did not end; never holds a blank line
};

// Appends the received bytes (without carriage returns) and puts in `events`, in order, every complete event
// now in the buffer, in place of the events it held (whose storage it reuses, so pass the same vector each
// time); an incomplete event stays for the next call. Fails when one event passes kMaxSseEventBytes.
std::expected<void, std::string> parse_sse_events(SseBuffer& buffer, std::string_view received,
                                                  std::vector<SseEvent>& events);

// The same, returning the events.
std::expected<std::vector<SseEvent>, std::string> parse_sse_events(SseBuffer& buffer,
                                                                   std::string_view received);

}  // namespace brelin::llm
