#include "core/openui/openui_page.hpp"

#include <gtest/gtest.h>

namespace brelin {
namespace {

TEST(OpenUiPage, IsTheShellAroundTheTrimmedProgram) {
    EXPECT_EQ(
        openui_page("Todo", "\n  root = Stack([])  \n"),
        "<!doctype html>\n<html><head><title>Todo</title></head>\n<body>\n"
        "<script type=\"text/openui\" id=\"openui-src\">\nroot = Stack([])\n</script>\n</body></html>\n");
    EXPECT_EQ(kOpenUiSourceTag.size(), 43u);
}

TEST(OpenUiPage, EscapesTheTitleAndEveryScriptEndInAnyCase) {
    const std::string page =
        openui_page("<b>A & B</b>", "t = \"</SCRIPT>\" u = \"</script\" v = \"</ScRiPt x\"");
    EXPECT_NE(page.find("<title>&lt;b&gt;A &amp; B&lt;/b&gt;</title>"), std::string::npos);
    EXPECT_NE(page.find("t = \"<\\/script>\" u = \"<\\/script\" v = \"<\\/script x\""), std::string::npos);
    // The only script end left is the shell's own.
    EXPECT_EQ(page.find("</script"), page.rfind("</script"));
}

}  // namespace
}  // namespace brelin
