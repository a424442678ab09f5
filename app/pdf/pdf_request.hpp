#pragma once
// What a PDF is made of: a page (HTML text) or a web address rendered in a hidden window of 1280 × 900
// logical pixels and printed to a file. The platform layer does the rendering (app/platform/pdf_export.hpp);
// commands ask for it through the desktop shell.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace brelin {

struct PdfRequest {
    enum class Source { page, address };
    Source kind = Source::page;
    std::string source;  // the page's HTML, or the web address
    std::string title;   // the hidden window's title
    std::filesystem::path output;
    bool landscape = true;
};

// The label of the one hidden window that renders PDFs: a second PDF replaces the first one's window.
inline constexpr std::string_view kPdfWindowLabel = "pdf-export";
inline constexpr int kPdfWindowWidth = 1280, kPdfWindowHeight = 900;
// How long a PDF may take from the moment its window is built, and the pause after the page has loaded
// (for its fonts and layout to settle) before it is printed.
inline constexpr std::chrono::seconds kPdfLimit{60};
inline constexpr std::chrono::milliseconds kPdfSettle{600};

inline constexpr std::string_view kPdfTooLong = "Making the PDF took too long.";
inline constexpr std::string_view kPdfNotMade = "The PDF could not be made.";
inline constexpr std::string_view kPdfNotWritten = "The PDF could not be written there.";

}  // namespace brelin
