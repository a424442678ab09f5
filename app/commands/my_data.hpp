#pragma once
// "Download my data" (the command is registered by register_my_data_commands). The writing itself is here
// too, for the benchmarks: it runs without a dialog.
//
// Thread-safe; blocking (server calls, the Store's export, file writes).

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace brelin {

class Store;
namespace api {
class ApiClient;
}

// Writes the archive of the person's data at `target`: from the server's account data and library when
// `client` is given, else from the local `store`. The error is the cause alone (the command puts "Could not
// save your data: " before it); `target` is left as it was then.
std::expected<void, std::string> write_my_data(const std::filesystem::path& target,
                                               const std::shared_ptr<api::ApiClient>& client, Store& store);

}  // namespace brelin
