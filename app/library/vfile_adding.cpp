#include "app/library/vfile_adding.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>

#include "app/state/state.hpp"
#include "base/file.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/documents.hpp"
#include "core/upload_picture.hpp"
#include "core/zip_archive.hpp"
#include "store/store.hpp"

namespace brelin {

namespace fs = std::filesystem;

namespace {

std::string failure(std::string_view name, std::string_view reason) {
    return std::string(name) + ": " + std::string(reason);
}

void count(AddReport& report, const std::expected<MaybeCreated<VFile>, std::string>& stored,
           std::string_view name) {
    if (!stored)
        report.failed.push_back(failure(name, stored.error()));
    else if (stored->created)
        ++report.added;
    else
        ++report.duplicates;
}

// An archive entry's path as parts, or none when it must be left out: absolute, leaving the archive's root,
// holding a NUL, or with a part that is hidden (".git", ".DS_Store") or "__MACOSX".
std::optional<std::vector<std::string>> entry_parts(std::string_view raw) {
    if (raw.empty() || raw.front() == '/' || raw.front() == '\\') return std::nullopt;
    if (raw.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= raw.size()) {
        std::size_t end = raw.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = raw.size();
        const std::string_view part = raw.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        // A drive letter ("C:") makes the path absolute elsewhere.
        if (parts.empty() && part.size() == 2 && part[1] == ':') return std::nullopt;
        std::string text = utf8_lossy(part);
        if (text.starts_with('.') || text == "__MACOSX") return std::nullopt;
        parts.push_back(std::move(text));
    }
    if (parts.empty()) return std::nullopt;
    return parts;
}

std::string join_parts(const std::vector<std::string>& parts, std::size_t count) {
    std::string joined;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) joined += '/';
        joined += parts[i];
    }
    return joined;
}

// Folder ids by their path inside an archive, made on demand and at most `max` of them.
class FolderMap {
  public:
    FolderMap(Store& store, std::int64_t root, std::int64_t max) : store_(store), max_(max) {
        ids_[""] = root;
    }

    // Whether the first `count` parts have a folder or may get one within the bound.
    bool fits(const std::vector<std::string>& parts, std::size_t count) const {
        std::int64_t missing = 0;
        for (std::size_t k = 1; k <= count; ++k)
            if (!ids_.contains(join_parts(parts, k))) ++missing;
        return made_ + missing <= max_;
    }

    std::expected<std::int64_t, std::string> folder_for(const std::vector<std::string>& parts,
                                                        std::size_t count) {
        std::int64_t parent = ids_.at("");
        for (std::size_t k = 1; k <= count; ++k) {
            const std::string path = join_parts(parts, k);
            if (auto known = ids_.find(path); known != ids_.end()) {
                parent = known->second;
                continue;
            }
            auto made = store_.vfolder_create(parent, parts[k - 1]);
            if (!made) return std::unexpected(made.error().text());
            ++made_;
            parent = made->record.id;
            ids_[path] = parent;
        }
        return parent;
    }

  private:
    Store& store_;
    std::int64_t max_;
    std::int64_t made_ = 0;
    std::map<std::string, std::int64_t> ids_;
};

}  // namespace

std::uint64_t upload_limit(const AppState& state) {
    if (state.api) {
        const std::uint64_t server = state.api->services().max_upload;
        if (server > 0) return server;
    }
    return kLocalUploadLimit;
}

std::optional<std::uint64_t> raw_body_cap(std::string_view command, const AppState& state) {
    if (command == "extract_text") return kMaxDocumentBytes;
    if (command == "vfile_drop") return std::max(upload_limit(state), kPicturePreLimit);
    if (command == "vfile_drop_zip") return kMaxZipBytes;
    return std::nullopt;
}

nlohmann::ordered_json add_report_to_json(const AddReport& report) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["added"] = report.added;
    json["duplicates"] = report.duplicates;
    json["failed"] = report.failed;
    if (report.skipped) json["skipped"] = *report.skipped;
    if (report.folder) json["folder"] = *report.folder;
    return json;
}

AddReport add_local_files(Store& store, std::uint64_t limit, const std::vector<fs::path>& paths,
                          std::optional<std::int64_t> folder) {
    AddReport report;
    for (const fs::path& path : paths) {
        const std::string name = utf8_lossy(path.filename().native());
        const bool raw = is_camera_raw(name);
        const std::uint64_t bound = raw || is_shrinkable_picture(name) ? kPicturePreLimit : limit;
        if (!raw) {
            if (auto refused = check_upload_kind(name)) {
                report.failed.push_back(failure(name, *refused));
                continue;
            }
        }
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            report.failed.push_back(failure(name, errno_text(errno)));
            continue;
        }
        if (!S_ISDIR(info.st_mode)) {
            if (auto refused = size_limit_error(static_cast<std::uint64_t>(info.st_size), bound)) {
                report.failed.push_back(failure(name, *refused));
                continue;
            }
        }
        auto file = read_file_limited(path);
        if (!file) {
            report.failed.push_back(failure(name, file.error()));
            continue;
        }
        std::error_code error;
        const fs::path full = fs::absolute(path, error);
        auto stored = store_upload(store, limit,
                                   Upload{name, folder, std::move(file->bytes),
                                          utf8_lossy((error ? path : full).native()), file->modified_at});
        count(report, stored, name);
    }
    return report;
}

std::string zip_folder_name(std::string_view archive_name) {
    const std::size_t dot = archive_name.rfind('.');
    std::string name(trim_white(dot == std::string_view::npos ? archive_name : archive_name.substr(0, dot)));
    return name.empty() ? std::string("Unzipped") : name;
}

std::expected<AddReport, std::string> add_zip(Store& store, std::uint64_t limit, std::string_view bytes,
                                              std::string_view archive_name,
                                              std::optional<std::int64_t> folder,
                                              const ImportLimits& limits) {
    auto zip = ZipArchive::open(bytes);
    if (!zip) return std::unexpected(std::string("This is not a zip file, or it is damaged."));

    struct Item {
        std::uint64_t index;
        std::vector<std::string> parts;
        bool is_folder;
        std::uint64_t size;
        std::optional<std::int64_t> modified_at;
    };
    std::vector<Item> items;
    for (std::uint64_t i = 0; i < (*zip)->count(); ++i) {
        auto entry = (*zip)->entry(i);
        if (!entry) continue;
        auto parts = entry_parts(entry->raw_name);
        if (!parts) continue;
        const bool is_folder = entry->raw_name.ends_with('/') || entry->raw_name.ends_with('\\');
        items.push_back({i, std::move(*parts), is_folder, entry->size, entry->modified_at});
    }
    // The archive's own top folder is not made again inside the folder named after the archive.
    const bool one_top = !items.empty() && std::all_of(items.begin(), items.end(), [&](const Item& item) {
        return (item.is_folder || item.parts.size() > 1) && item.parts.front() == items.front().parts.front();
    });
    if (one_top) {
        for (Item& item : items) item.parts.erase(item.parts.begin());
        std::erase_if(items, [](const Item& item) { return item.parts.empty(); });
    }

    auto receiving = store.vfolder_create(folder, zip_folder_name(archive_name));
    if (!receiving) return std::unexpected(receiving.error().text());
    AddReport report;
    report.skipped = 0;
    report.folder = receiving->record.id;
    FolderMap folders(store, receiving->record.id, limits.max_folders);
    std::int64_t attempted = 0;
    std::uint64_t total = 0;
    for (const Item& item : items) {
        if (item.is_folder) {
            if (!folders.fits(item.parts, item.parts.size())) continue;
            TRY(folders.folder_for(item.parts, item.parts.size()));
            continue;
        }
        const std::string& name = item.parts.back();
        const std::size_t depth = item.parts.size() - 1;
        if (check_upload_kind(name) || attempted >= limits.max_files || !folders.fits(item.parts, depth)) {
            ++*report.skipped;
            continue;
        }
        ++attempted;
        const std::string path = join_parts(item.parts, item.parts.size());
        if (auto refused = size_limit_error(item.size, limit)) {
            report.failed.push_back(failure(path, *refused));
            continue;
        }
        // Read to the limit and one byte more, whatever size the entry claims.
        auto content = (*zip)->read(item.index, limit);
        if (!content) {
            report.failed.push_back(failure(path, content.error()));
            continue;
        }
        if (auto refused = size_limit_error(content->size(), limit)) {
            report.failed.push_back(failure(path, *refused));
            continue;
        }
        total += content->size();
        if (total > limits.max_total) {
            report.failed.push_back(failure(path, "The zip unpacks to too much."));
            continue;
        }
        auto target = folders.folder_for(item.parts, depth);
        if (!target) {
            report.failed.push_back(failure(path, target.error()));
            continue;
        }
        auto stored = store_upload(
            store, limit, Upload{name, *target, std::move(*content), std::nullopt, item.modified_at});
        count(report, stored, path);
    }
    return report;
}

std::expected<AddReport, std::string> import_folder_tree(Store& store, std::uint64_t limit,
                                                         const fs::path& chosen,
                                                         std::optional<std::int64_t> folder,
                                                         const ImportLimits& limits) {
    fs::path named = chosen;
    if (!named.has_filename() && named.has_parent_path()) named = named.parent_path();
    std::string name = utf8_lossy(named.filename().native());
    if (name.empty() || name == "/") name = "Imported";
    auto receiving = store.vfolder_create(folder, name);
    if (!receiving) return std::unexpected(receiving.error().text());

    AddReport report;
    report.skipped = 0;
    report.folder = receiving->record.id;
    // Folders still to read with their stored folder; none when the bound on folders left it unmade.
    std::vector<std::pair<fs::path, std::optional<std::int64_t>>> stack{{chosen, receiving->record.id}};
    std::vector<std::pair<std::int64_t, fs::path>> collected;
    std::int64_t folders_made = 0;
    while (!stack.empty()) {
        auto [path, stored] = std::move(stack.back());
        stack.pop_back();
        std::vector<fs::directory_entry> entries;
        std::error_code error;
        for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error))
            entries.push_back(*it);
        if (error)
            return std::unexpected("Could not read " + utf8_lossy(path.native()) + ": " + error.message());
        std::sort(entries.begin(), entries.end(),
                  [](const fs::directory_entry& a, const fs::directory_entry& b) {
                      return a.path().filename().native() < b.path().filename().native();
                  });
        for (const fs::directory_entry& entry : entries) {
            const std::string entry_name = utf8_lossy(entry.path().filename().native());
            if (entry_name.starts_with('.')) continue;
            std::error_code status_error;
            const fs::file_status status = entry.symlink_status(status_error);
            // Links are never followed: a link to a folder above would make the walk endless.
            if (status_error || fs::is_symlink(status)) continue;
            if (fs::is_directory(status)) {
                std::optional<std::int64_t> child;
                if (stored && folders_made < limits.max_folders) {
                    auto made = store.vfolder_create(*stored, entry_name);
                    if (!made) return std::unexpected(made.error().text());
                    ++folders_made;
                    child = made->record.id;
                }
                stack.emplace_back(entry.path(), child);
                continue;
            }
            if (!stored || check_upload_kind(entry_name) ||
                static_cast<std::int64_t>(collected.size()) >= limits.max_files) {
                ++*report.skipped;
                continue;
            }
            collected.emplace_back(*stored, entry.path());
        }
    }

    // One add per stored folder, the groups in the order their first file came.
    std::vector<std::int64_t> order;
    std::map<std::int64_t, std::vector<fs::path>> groups;
    for (auto& [target, path] : collected) {
        if (!groups.contains(target)) order.push_back(target);
        groups[target].push_back(std::move(path));
    }
    for (std::int64_t target : order) {
        AddReport part = add_local_files(store, limit, groups[target], target);
        report.added += part.added;
        report.duplicates += part.duplicates;
        report.failed.insert(report.failed.end(), part.failed.begin(), part.failed.end());
    }
    return report;
}

}  // namespace brelin
