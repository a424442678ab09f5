#pragma once
// A command test app whose gallery is a loopback fake Brelin server: either the library stays on this
// computer and the fake is the web-app service (with or without a web session), or the library itself lives
// on the fake (signed in or not). A recording screen and scripted dialogs as in AppFileApp.

#include <memory>
#include <string>

#include "app/account/web_app_client.hpp"
#include "app/tests/app_file_fixture.hpp"
#include "core/api/api_client.hpp"
#include "core/api/tests/fake_server.hpp"

namespace brelin::testing {

// The health answer of a server that pages its gallery and keeps ratings.
inline constexpr std::string_view kGalleryHealth =
    R"({"name":"moxalt-server","version":"1.4.0","protocol":2,"public_pages":true,"ratings":true})";

struct GalleryServer {
    enum class Library { local_signed_in, local_signed_out, server_signed_in, server_signed_out };

    explicit GalleryServer(Library where, std::string_view health = kGalleryHealth) {
        server.set_health(api::testing::Reply::json(200, std::string(health)));
        token = server.issue_token();
        const bool signed_in = where == Library::local_signed_in || where == Library::server_signed_in;
        client = api::connect_api_server(server.base_url(), signed_in ? token : "").value();
        if (where == Library::local_signed_in || where == Library::local_signed_out) {
            app = std::make_unique<AppFileApp>();
            app->state->services.web_app->set(client);
        } else {
            app = std::make_unique<AppFileApp>(TestApp::Options{.library_server = client});
            // A signed-out server library still has the web-app service for what needs no library session.
            web = api::connect_api_server(server.base_url(), "").value();
            app->state->services.web_app->set(web);
            if (signed_in) app->state->user.set(AuthUser{"u-1", "ada@example.com", "Ada", Role::User});
        }
    }

    Answer call(const std::string& name, OrderedJson args = OrderedJson::object()) {
        return app->call_with_token(name, std::move(args));
    }

    api::testing::FakeApiServer server;
    std::string token;
    std::shared_ptr<api::ApiClient> client;  // the library's or the web-app service's
    std::shared_ptr<api::ApiClient> web;     // the web-app service's beside a server library
    std::unique_ptr<AppFileApp> app;
};

}  // namespace brelin::testing
