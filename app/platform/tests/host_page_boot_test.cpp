// The embedded host page boots in the real WebKitGTK web view against the real IPC entry and dispatcher, as
// the program shows it: a fresh local library with no model asks to connect one, and the page's second
// request for the session token is refused.
//
// ctest runs each test in a process of its own.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app_context.hpp"
#include "app/assets.hpp"
#include "app/ipc/ipc_entry.hpp"
#include "app/platform/tests/main_loop.hpp"
#include "app/platform/tests/page_script.hpp"
#include "app/platform/tests/real_entry.hpp"
#include "app/platform/web_views.hpp"
#include "core/json.hpp"

namespace brelin {
namespace {

// What the page shows once its boot has settled: the caption's markup, or "" while it is still booting.
constexpr const char* kBootState = R"JS((() => {
  const app = document.getElementById("app");
  const caption = document.getElementById("caption");
  if (!app || app.classList.contains("booting") || !caption || caption.hidden) return "";
  return caption.querySelector(".text").innerHTML;
})())JS";

TEST(HostPageBoot, TheEmbeddedPageBootsAgainstTheRealEntry) {
    if (!g_getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    static AssetStore assets(embedded_assets());
    RealEntry real;
    ASSERT_TRUE(real.ready());

    static std::vector<std::string> commands;
    static std::vector<std::string> token_answers;
    static std::function<void(IpcRequest, IpcReply)> entry;
    entry = [&](IpcRequest request, IpcReply reply) {
        // The page's own error reports carry their text: shown when the boot does not settle.
        commands.push_back(request.command == "report_error" ? "report_error " + request.body
                                                             : request.command);
        bool token_call = request.command == "get_session_token";
        real.call(std::move(request), [token_call, reply](IpcAnswer answer) {
            if (token_call) token_answers.push_back(answer ? *answer : "error: " + answer.error());
            reply(std::move(answer));
        });
    };
    auto made =
        WebViews::make(assets, [](IpcRequest r, IpcReply reply) { entry(std::move(r), std::move(reply)); });
    ASSERT_TRUE(made.has_value()) << made.error();
    WebViews& views = **made;
    real.app->services.web_views = &views;
    WindowSpec spec;
    spec.label = std::string(kMainWindow.label);
    spec.url = std::string(kHostPageOrigin) + "/" + std::string(kMainWindow.page);
    ASSERT_NE(views.create(spec), nullptr);
    WebKitWebView* view = views.view(kMainWindow.label);
    ASSERT_NE(view, nullptr);

    std::string caption;
    ASSERT_TRUE(run_until([&] {
        caption = evaluate(view, kBootState).value_or("");
        return !caption.empty();
    })) << "the page never settled; commands seen: "
        << ::testing::PrintToString(commands) << "; page: "
        << evaluate(view,
                    "JSON.stringify({app: document.getElementById('app')?.className, "
                    "caption: document.getElementById('caption')?.outerHTML?.slice(0, 300), "
                    "body: document.body?.innerText?.slice(0, 300)})")
               .value_or("(no value)");
    EXPECT_EQ(caption, "Type <code>/model-login</code> to connect a model.");
    ASSERT_FALSE(token_answers.empty());
    EXPECT_EQ(token_answers.front(), R"("the-token")");
    EXPECT_NE(std::find(commands.begin(), commands.end(), "get_status"), commands.end());

    // A reload is a new page asking for the token again: it is refused, and the page says so.
    webkit_web_view_reload(view);
    std::string body;
    EXPECT_TRUE(run_until([&] {
        body = evaluate(view, "document.body ? document.body.textContent.trim() : ''").value_or("");
        return body == "Please restart Brelin.";
    })) << body;
    ASSERT_GE(token_answers.size(), 2u);
    EXPECT_EQ(token_answers[1], "error: token already issued");

    views.destroy(kMainWindow.label);
}

}  // namespace
}  // namespace brelin
