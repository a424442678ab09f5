#pragma once
// The downloads of models and voices now running: model id to the download's cancel flag. Both kinds share
// it, so an id runs at most once (the soundfonts have a registry of their own). Thread-safe; the lock is held
// only for the look-up or change itself.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace brelin::speech {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class DownloadRegistry {
  public:
    // A fresh flag for the id, or none when a download of it already runs.
    CancelFlag start(std::string_view id);
    // The download of the id has ended.
    void finish(std::string_view id);
    // Sets the id's flag; false when no download of it runs.
    bool cancel(std::string_view id);
    bool running(std::string_view id) const;
    std::vector<std::string> ids() const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_ = make_impl();
    static std::shared_ptr<Impl> make_impl();
};

// The one registry of the process.
DownloadRegistry& download_registry();

// A download's place in a registry, taken by `enter` and given back when it goes (or at `leave`), however the
// download ends: a task torn down mid-way leaves no id behind that would refuse the next download.
class RunningDownload {
  public:
    // The id's place, or none when a download of it already runs.
    static std::optional<RunningDownload> enter(DownloadRegistry& registry, std::string id);
    RunningDownload(RunningDownload&& other) noexcept;
    RunningDownload& operator=(RunningDownload&&) = delete;
    RunningDownload(const RunningDownload&) = delete;
    RunningDownload& operator=(const RunningDownload&) = delete;
    ~RunningDownload() { leave(); }

    const CancelFlag& cancel_flag() const { return cancel_; }
    // Gives the place back now; the rest of the download no longer counts as running.
    void leave();

  private:
    RunningDownload(DownloadRegistry& registry, std::string id, CancelFlag cancel)
        : registry_(&registry), id_(std::move(id)), cancel_(std::move(cancel)) {}

    DownloadRegistry* registry_;
    std::string id_;
    CancelFlag cancel_;
};

// The payload of a download's progress event ("soundfont://progress", "speech://progress"): {"id", "done",
// "total"}, the total null when not known.
OrderedJson download_progress_json(std::string_view id, std::uint64_t done,
                                   std::optional<std::uint64_t> total);

}  // namespace brelin::speech
