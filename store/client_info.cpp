#include "store/client_info.hpp"

#include <sys/utsname.h>

#include <mutex>

namespace brelin {
namespace {

struct Cell {
    std::mutex mutex;
    std::optional<ClientInfo> info;
};

Cell& cell() {
    static Cell c;
    return c;
}

}  // namespace

void set_client_info(std::string os) {
    Cell& c = cell();
    std::lock_guard lock(c.mutex);
    if (!c.info) c.info = ClientInfo{std::string(kAppVersion), std::move(os)};
}

std::optional<ClientInfo> client_info() {
    Cell& c = cell();
    std::lock_guard lock(c.mutex);
    return c.info;
}

std::string platform_text() {
    struct utsname name {};
    if (uname(&name) != 0 || name.machine[0] == '\0') return "linux unknown";
    return std::string("linux ") + name.machine;
}

}  // namespace brelin
