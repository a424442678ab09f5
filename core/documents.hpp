#pragma once
// The plain text of a file from its name and bytes: Word, PowerPoint and OpenDocument files (their XML read
// as a stream), PDF files (through the helper of core/pdf_text.hpp) and anything that reads as text.
//
// Blocking and CPU-bound: callers run it on the pool for blocking work. Touches no disk and no network; a
// failure leaves nothing behind. Thread-safe.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace brelin {

inline constexpr std::uint64_t kMaxDocumentBytes = 67'108'864;          // 64 MiB
inline constexpr std::uint64_t kMaxDocumentPartBytes = 268'435'456;     // one ZIP part
inline constexpr std::uint64_t kMaxDocumentTotalBytes = 1'073'741'824;  // every part of one file

enum class DocumentFailure {
    not_text,    // neither a supported document nor readable as text
    too_large,   // more than 64 MiB
    empty,       // no text, or white space only
    unreadable,  // damaged, a part missing, bad XML, a DOCTYPE, a locked PDF, a bomb
};

// "too_large", "empty", "unreadable" (the codes the page translates); "not_text" for the other.
std::string_view document_failure_code(DocumentFailure failure);

std::expected<std::string, DocumentFailure> extract_document_text(std::string_view name,
                                                                  std::string_view data);

}  // namespace brelin
