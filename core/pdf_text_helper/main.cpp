// brelin-pdf-text: reads a PDF on standard input and writes its text, page after page, on standard output.
// Exit status 0 with the text; 2 when the input is too large, 3 when it is no readable PDF, 4 when it is
// locked. Runs in a process of its own so that a fault in the PDF library never reaches Brelin.

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kMaxInput = 64u << 20;

bool write_all(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(1, text.data() + done, text.size() - done);
        if (wrote <= 0) return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

}  // namespace

int main() {
    // The same limits the caller sets, in case it could not.
    const rlimit memory{2ull << 30, 2ull << 30};
    const rlimit cpu{30, 30};
    ::setrlimit(RLIMIT_AS, &memory);
    ::setrlimit(RLIMIT_CPU, &cpu);
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);

    std::vector<char> input;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(0, buffer, sizeof buffer);
        if (got < 0) return 3;
        if (got == 0) break;
        input.insert(input.end(), buffer, buffer + got);
        if (input.size() > kMaxInput) return 2;
    }
    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(input.data(), static_cast<int>(input.size())));
    if (!document) return 3;
    if (document->is_locked()) return 4;
    const int pages = document->pages();
    for (int i = 0; i < pages; ++i) {
        std::unique_ptr<poppler::page> page(document->create_page(i));
        if (!page) continue;
        const poppler::byte_array utf8 = page->text().to_utf8();
        std::string text(utf8.begin(), utf8.end());
        text += "\n\n";
        if (!write_all(text)) return 3;
    }
    return 0;
}
