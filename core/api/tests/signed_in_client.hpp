#pragma once
// A loopback fake server and a client of it holding a session the fake issued.

#include <memory>
#include <string>

#include "core/api/api_client.hpp"
#include "core/api/tests/fake_server.hpp"

namespace brelin::api::testing {

struct SignedInClient {
    FakeApiServer server;
    std::string token = server.issue_token();
    std::shared_ptr<ApiClient> client = *connect_api_server(server.base_url(), token);

    std::string last_body() const { return server.calls().back().body; }
};

}  // namespace brelin::api::testing
