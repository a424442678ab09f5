// An app's errors in the real WebKitGTK web view: app pages served by the widget scheme (the runtime and
// its companions put into their heads) in frames of the host page. Each page throws, or reports an error,
// on a known line of its own text; the "error" message the runtime sends names that line, wherever the
// page's head is (in the page, made for it, on one line with the app's code), and names none for an error
// inside the runtime's own code.
//
// ctest runs each test in a process of its own.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <regex>
#include <string>

#include "app/platform/tests/frame_host.hpp"
#include "app/platform/tests/main_loop.hpp"
#include "app/platform/tests/page_script.hpp"
#include "core/json.hpp"

namespace brelin {
namespace {

struct Case {
    const char* name;
    // "/*here*/" marks where the error is made; none when the error is not on a line of the app's.
    const char* page;
};

const Case kCases[] = {
    {"a script in the head", R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>head</title>
<script>
const first = 1;
/*here*/ throw new Error("thrown in the head");
</script>
</head>
<body><p>x</p></body>
</html>)HTML"},
    {"a script in the body", R"HTML(<!doctype html>
<html>
<head>
<title>body</title>
<style>p { color: red; }</style>
</head>
<body>
<p>one</p>
<p>two</p>
<script>
function fail() {
  /*here*/ throw new Error("thrown in the body");
}
fail();
</script>
</body>
</html>)HTML"},
    {"a page without a head", R"HTML(<html>
<body>
<p>no head</p>
<script>
/*here*/ throw new Error("thrown without a head");
</script>
</body>
</html>)HTML"},
    {"a page without a document", R"HTML(<p>a fragment</p>
<script>

/*here*/ throw new Error("thrown in a fragment");
</script>)HTML"},
    {"a head tag over two lines", R"HTML(<!doctype html>
<html>
<head
  data-kind="split">
<title>split</title>
</head>
<body>
<script>
/*here*/ throw new Error("thrown after a split head tag");
</script>
</body>
</html>)HTML"},
    {"code on the line of the head tag", R"HTML(<!doctype html>
<html><head><script>/*here*/ throw new Error("thrown beside the head tag")</script>
<title>beside</title></head>
<body></body></html>)HTML"},
    {"a page on one line",
     R"HTML(<!doctype html><html><head><title>one</title></head><body><script>/*here*/ throw new Error("thrown on one line")</script></body></html>)HTML"},
    {"a page with carriage returns",
     "<!doctype html>\r\n<html>\r<head>\r\n<title>returns</title>\r</head>\r\n<body>\r<script>\r\n"
     "/*here*/ throw new Error(\"thrown after carriage returns\");\r\n</script></body></html>"},
    {"an error in the runtime's code", R"HTML(<!doctype html>
<html>
<head><title>runtime</title></head>
<body>
<script>
brelin.writeFile("a.txt", Object.create(null));
</script>
</body>
</html>)HTML"},
    {"a reported error", R"HTML(<!doctype html>
<html>
<head><title>reported</title></head>
<body>
<script>
const made = 2;
/*here*/ brelin.reportError(new Error("reported by the app"), "check");
</script>
</body>
</html>)HTML"},
    {"a reported error made by the runtime", R"HTML(<!doctype html>
<html>
<head><title>reported</title></head>
<body>
<script>
try {
  /*here*/ brelin.writeFile("a.txt", Object.create(null));
} catch (error) {
  brelin.reportError(error, "write");
}
</script>
</body>
</html>)HTML"},
};

// The line of the page that holds "/*here*/", 0 when none does. The web engine counts lines by line feeds
// alone, a carriage return before one or on its own ending none.
int marked_line(const std::string& page) {
    const std::size_t at = page.find("/*here*/");
    if (at == std::string::npos) return 0;
    return 1 +
           static_cast<int>(std::count(page.begin(), page.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

// The line an error message names: " (line N)" at its end, or the line of the position after " @"; 0 when
// it names none.
int named_line(const std::string& message) {
    std::smatch found;
    if (std::regex_search(message, found, std::regex(R"( \(line (\d+)\)$)"))) return std::stoi(found[1]);
    const std::size_t at = message.find(" @");
    const std::string stack = at == std::string::npos ? "" : message.substr(at);
    if (std::regex_search(stack, found, std::regex(R"(:(\d+):\d+\)?$)"))) return std::stoi(found[1]);
    return 0;
}

TEST(AppErrors, AnErrorNamesTheLineOfTheAppsOwnText) {
    if (!g_getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
    FrameHost host;
    ASSERT_EQ(host.start(R"JS(
      window.__errors = [];
      addEventListener("message", (e) => {
        if (e.data && e.data.__moxalt === "error") window.__errors.push(String(e.data.message));
      });)JS"),
              "");
    auto errors = [&] {
        return Json::parse(evaluate(host.view, "JSON.stringify(window.__errors)").value_or("[]"));
    };
    int task = 0;
    for (const Case& c : kCases) {
        host.load(++task, c.page, c.name);
        ASSERT_TRUE(run_until([&] { return errors().size() >= static_cast<std::size_t>(task); }))
            << c.name << ": no error came";
        const std::string message = errors()[static_cast<std::size_t>(task - 1)].get<std::string>();
        EXPECT_EQ(named_line(message), marked_line(c.page)) << c.name << ": " << message;
    }
    EXPECT_EQ(errors().size(), std::size(kCases)) << errors().dump();
}

}  // namespace
}  // namespace brelin
