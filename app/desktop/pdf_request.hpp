#pragma once
// What a PDF or a picture is made of: a page (HTML text) or a web address rendered in a hidden window and
// printed to a file (1280 × 900 logical pixels) or photographed (the picture's size). The platform layer does
// the rendering (app/platform/pdf_export.hpp); commands and the agent's exporter ask for it through the
// desktop shell.

#include <chrono>
#include <cstdint>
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

// A picture of a page: `width` × `height` CSS pixels at `scale` device pixels per CSS pixel.
struct PictureRequest {
    std::string page;   // HTML
    std::string title;  // the hidden window's title
    std::uint32_t width = 1280, height = 900;
    double scale = 2;
};

// The label of the one hidden window that renders PDFs and pictures: a second one replaces the first one's
// window.
inline constexpr std::string_view kPdfWindowLabel = "pdf-export";
inline constexpr int kPdfWindowWidth = 1280, kPdfWindowHeight = 900;

// How long a PDF or a picture may take from the moment its window is built, and the pause after the page has
// loaded (for its fonts and layout to settle) before it is printed or photographed. Tests shorten them.
struct RenderTimings {
    std::chrono::milliseconds settle{600};
    std::chrono::milliseconds limit{60'000};
};

inline constexpr std::string_view kPdfPrepareFailed = "Could not prepare the PDF: ";
inline constexpr std::string_view kPdfTooLong = "Making the PDF took too long.";
inline constexpr std::string_view kPdfNotMade = "The PDF could not be made.";
inline constexpr std::string_view kPdfFailed = "The PDF could not be made: ";
inline constexpr std::string_view kPdfNotWritten = "The PDF could not be written there.";
inline constexpr std::string_view kPictureTooLong = "Taking the picture took too long.";
inline constexpr std::string_view kPictureNotTaken = "The picture could not be taken.";
inline constexpr std::string_view kPictureFailed = "The picture could not be taken: ";
inline constexpr std::string_view kPictureEmpty = "The picture came back empty.";

}  // namespace brelin
