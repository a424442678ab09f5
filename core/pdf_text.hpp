#pragma once
// The text of a PDF, read by a helper program of ours on poppler-cpp ("brelin-pdf-text") in a process of its
// own: the PDF goes in on its standard input, the text comes out on its standard output. The helper starts
// through core/child_process with an empty environment (it reads untrusted bytes: no key of ours reaches it)
// and runs under limits of memory, processor time and wall time; a crash, a limit, a locked PDF or too much
// text is a failure and never touches this process. Thread-safe; each call starts its own helper.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace brelin {

struct PdfTextHelper {
    std::filesystem::path program;  // empty: the helper beside this program, else the one of the build
    std::uint64_t memory_bytes = 2ull << 30;
    std::uint32_t cpu_seconds = 30;
    std::chrono::milliseconds wall_time{60'000};
    std::uint64_t max_text_bytes = 256ull << 20;
};

// The helper used by document text extraction. Set once at start (tests set stand-ins); thread-safe.
void set_pdf_text_helper(PdfTextHelper helper);
PdfTextHelper pdf_text_helper();

// The helper's text, or why it gave none (for the log; callers answer "unreadable").
std::expected<std::string, std::string> extract_pdf_text(std::string_view pdf, const PdfTextHelper& helper);

}  // namespace brelin
