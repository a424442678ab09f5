/*
 * Tracks running downloads by id, each with a shared cancel flag. RunningDownload::enter claims an
 * id through start and gives it back through finish when it is left or destroyed, while cancel
 * only raises the flag for the download to notice. All access to the map goes through the one
 * mutex in Impl.
 */
#include "core/speech/download_registry.hpp"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

namespace brelin::speech {

struct DownloadRegistry::Impl {
    mutable std::mutex mutex;
    // The transparent comparison lets a string_view be looked up without building a string first.
    std::map<std::string, CancelFlag, std::less<>> flags;
};

std::shared_ptr<DownloadRegistry::Impl> DownloadRegistry::make_impl() {
    return std::make_shared<Impl>();
}

CancelFlag DownloadRegistry::start(std::string_view id) {
    std::lock_guard lock(impl_->mutex);
    // The check and the insertion share one lock, so of two simultaneous starts for an id exactly
    // one gets a flag.
    if (impl_->flags.contains(id)) return nullptr;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    impl_->flags.emplace(std::string(id), flag);
    return flag;
}

void DownloadRegistry::finish(std::string_view id) {
    std::lock_guard lock(impl_->mutex);
    // An unknown id is ignored. Erasing drops only the map's share of the flag; a download still
    // holding it can go on reading it.
    if (auto found = impl_->flags.find(id); found != impl_->flags.end()) impl_->flags.erase(found);
}

bool DownloadRegistry::cancel(std::string_view id) {
    std::lock_guard lock(impl_->mutex);
    auto found = impl_->flags.find(id);
    if (found == impl_->flags.end()) return false;
    // The entry stays in the map, so a cancelled id still counts as running, and start refuses it,
    // until finish is called.
    found->second->store(true);
    return true;
}

bool DownloadRegistry::running(std::string_view id) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->flags.contains(id);
}

std::vector<std::string> DownloadRegistry::ids() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> out;
    for (const auto& [id, flag] : impl_->flags) out.push_back(id);
    return out;
}

std::optional<RunningDownload> RunningDownload::enter(DownloadRegistry& registry, std::string id) {
    CancelFlag cancel = registry.start(id);
    if (!cancel) return std::nullopt;
    return RunningDownload(registry, std::move(id), std::move(cancel));
}

// Clearing the source's registry pointer leaves it nothing to give back, so destroying the
// moved-from object does not end the download.
RunningDownload::RunningDownload(RunningDownload&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      id_(std::move(other.id_)),
      cancel_(std::move(other.cancel_)) {}

void RunningDownload::leave() {
    // Works once: the pointer is cleared first, so the destructor after an explicit leave does
    // nothing and cannot remove a newer download of the same id.
    if (auto* registry = std::exchange(registry_, nullptr)) registry->finish(id_);
}

OrderedJson download_progress_json(std::string_view id, std::uint64_t done,
                                   std::optional<std::uint64_t> total) {
    OrderedJson payload = OrderedJson::object();
    payload["id"] = id;
    payload["done"] = done;
    payload["total"] = total ? OrderedJson(*total) : OrderedJson(nullptr);
    return payload;
}

DownloadRegistry& download_registry() {
    static DownloadRegistry registry;
    return registry;
}

}  // namespace brelin::speech
