#pragma once
// Printing a page or a web address to a PDF file in a hidden web view ("Print to File", no dialog). Main
// thread only; the outcome is reported once, on the main thread, and the hidden window is gone by then.

#include <expected>
#include <functional>
#include <string>

#include "app/pdf/pdf_request.hpp"

namespace brelin {

class WebViews;

using PdfDone = std::function<void(std::expected<void, std::string>)>;

// Builds the hidden window (replacing an earlier one), loads the source, waits for the page to finish
// loading and settle, prints it to `request.output`, and reports: success, or "Could not prepare the PDF:
// …", "Making the PDF took too long." (past the limit), "The PDF could not be made[: …]" or "The PDF could
// not be written there.".
void start_pdf_export(WebViews& views, PdfRequest request, PdfDone done);

// The same from a worker: carried to the main thread and waited for.
std::expected<void, std::string> make_pdf_blocking(std::function<WebViews*()> views, PdfRequest request);

}  // namespace brelin
