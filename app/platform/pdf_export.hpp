#pragma once
// Printing a page or a web address to a PDF file ("Print to File", no dialog) and photographing a page to a
// PNG, in the one hidden "pdf-export" window. The window has a web context of its own (ephemeral, sandboxed,
// none of our schemes), so nothing it loads reaches the program or its pages; it may navigate to "http",
// "https", "data" and "about" addresses, and to a "file" address only when that is its own temporary page.
//
// Main thread only; the outcome is reported once, on the main thread, and the hidden window and the
// temporary page are gone by then.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/desktop/pdf_request.hpp"

namespace brelin {

class WebViews;

// A page written for the hidden window: "brelin-pdf-<uuid>.html" in the system's temporary folder, made
// exclusively with mode 0600 (no link followed, nothing else at its path), removed when this goes.
class SourcePage {
  public:
    ~SourcePage();
    SourcePage(const SourcePage&) = delete;
    SourcePage& operator=(const SourcePage&) = delete;
    const std::filesystem::path& path() const { return path_; }
    const std::string& address() const { return address_; }  // its "file:" address

  private:
    friend std::expected<std::unique_ptr<SourcePage>, std::string> write_pdf_source_page(std::string_view);
    SourcePage(std::filesystem::path path, std::string address)
        : path_(std::move(path)), address_(std::move(address)) {}
    std::filesystem::path path_;
    std::string address_;
};

// Writes the page; "Could not prepare the PDF: <system error text>" when it cannot.
std::expected<std::unique_ptr<SourcePage>, std::string> write_pdf_source_page(std::string_view html);

using PdfDone = std::function<void(std::expected<void, std::string>)>;
using PictureDone = std::function<void(std::expected<std::string, std::string>)>;

// Builds the hidden window (replacing an earlier one), loads the source, waits for the page to finish
// loading and settle, prints it to `request.output`, and reports: success, or "Could not prepare the PDF:
// …", "Making the PDF took too long." (past the limit), "The PDF could not be made[: …]" or "The PDF could
// not be written there.".
void start_pdf_export(WebViews& views, PdfRequest request, PdfDone done, RenderTimings timings = {});

// The same for a picture: the view is `width`·`scale` × `height`·`scale` device pixels at zoom `scale` (the
// page still lays out in `width` × `height` CSS pixels); reports the PNG bytes, or "Could not prepare the
// PDF: …", "Taking the picture took too long.", "The picture could not be taken[: …]".
void start_picture(WebViews& views, PictureRequest request, PictureDone done, RenderTimings timings = {});

// The same from a worker: carried to the main thread and waited for.
std::expected<void, std::string> make_pdf_blocking(std::function<WebViews*()> views, PdfRequest request);
std::expected<std::string, std::string> take_picture_blocking(std::function<WebViews*()> views,
                                                             PictureRequest request);

}  // namespace brelin
