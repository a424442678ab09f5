#pragma once
// Records that the Store hands between the library, the commands, the page and a library server.

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "store/diff.hpp"
#include "store/files.hpp"
#include "store/windows.hpp"

namespace brelin {

// One app as the library lists it.
struct AppSummary {
    std::int64_t id = 0;
    std::string title;
    std::string prompt;
    std::int64_t use_count = 0;
    std::int64_t created_at = 0;
    std::int64_t last_used_at = 0;
    std::optional<std::string> language;
    bool public_ = false;
    bool downloaded = false;  // received from another person
    std::optional<std::string> category;
    std::optional<std::string> design_system;
    bool completed = false;

    friend bool operator==(const AppSummary&, const AppSummary&) = default;
};

// A request for one page of the library.
struct AppsQuery {
    std::string q;
    std::string kind;  // "downloaded", "mine", anything else for all
    std::string sort;  // "newest", "used", "name", anything else for last used
    std::optional<std::int64_t> limit;
    std::int64_t offset = 0;
    std::string category;  // empty for all
};

// One page of the library.
struct AppsPage {
    std::vector<AppSummary> apps;
    std::int64_t total = 0;  // apps matching the query
    std::int64_t all = 0;    // live apps of the owner
    std::optional<std::int64_t> next;
};

// An app handed back to be opened.
struct CachedApp {
    std::int64_t id = 0;
    std::string title;
    std::string html;
    Windows windows;
};

// An app's current (or a chosen version's) title, request chain and page.
struct AppContent {
    std::string title;
    std::string prompt;
    std::string html;
    std::int64_t version = 0;
};

// Title and request chain of an app.
struct AppMeta {
    std::string title;
    std::string prompt;
};

// One version of an app.
struct VersionSummary {
    std::int64_t id = 0;
    std::int64_t version = 0;
    std::string kind;
    std::string request;
    std::string title;
    std::int64_t html_bytes = 0;
    std::int64_t lines_added = 0;
    std::int64_t lines_removed = 0;
    std::string provider;
    std::string model;
    std::optional<std::int64_t> restored_from;
    std::int64_t created_at = 0;
    bool current = false;
};

// An app's versions, newest first, with its title and request chain.
struct VersionList {
    std::int64_t app_id = 0;
    std::string title;
    std::string prompt;
    std::vector<VersionSummary> versions;
};

// A shared folder of the person's computer.
struct Folder {
    std::string name;
    std::string path;

    friend bool operator==(const Folder&, const Folder&) = default;
};

// A short description of an app for the model and the App library connector.
struct AppInfo {
    std::int64_t id = 0;
    std::string title;
    std::string prompt;
    std::int64_t html_bytes = 0;
    std::int64_t use_count = 0;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::int64_t last_used_at = 0;
    std::int64_t versions = 0;
};

// An app id with a revision stamp (of its card, or of its picture).
struct AppRev {
    std::int64_t id = 0;
    std::string rev;

    friend bool operator==(const AppRev&, const AppRev&) = default;
};

// An app id with its picture.
struct AppThumb {
    std::int64_t id = 0;
    std::string data;
};

// What deleting an app's current version did.
struct DeleteOutcome {
    std::int64_t app_id = 0;
    std::optional<std::int64_t> version_id;  // row id of the version deleted, if there was one
    std::string title;                       // the app's title before the deletion
    std::optional<std::int64_t> promoted;    // the version that became current; none when the app went

    friend bool operator==(const DeleteOutcome&, const DeleteOutcome&) = default;
};

// A deleted app, or a deleted version of a live app, that can still be restored.
struct DeletedItem {
    std::int64_t app_id = 0;
    std::optional<std::int64_t> version_id;  // none for a whole app
    std::optional<std::int64_t> version;
    std::int64_t versions = 0;  // a deleted app's version rows, deleted ones included; 0 for a version
    std::string title;
    std::string prompt;  // the request chain
    std::int64_t deleted_at = 0;

    friend bool operator==(const DeletedItem&, const DeletedItem&) = default;
};

// A saved app scored as an answer to a request (0 to 1).
struct Ranked : AppSummary {
    float score = 0.0f;
};

// What answering one request cost.
struct PromptCost {
    std::int64_t ms = 0;
    std::int64_t tokens = 0;  // input, output, cache read and cache write together
    std::optional<std::string> model;

    friend bool operator==(const PromptCost&, const PromptCost&) = default;
};

// A conversation's first request with its follow-ups (oldest first) and, per request text, its cost.
struct PromptThread {
    std::string text;
    std::vector<std::string> follow_ups;
    std::map<std::string, PromptCost> costs;  // ordered by the texts' bytes

    friend bool operator==(const PromptThread&, const PromptThread&) = default;
};

// Written to a library server: every key in field order, absent values as null.
// {"limit", "offset", "q", "category", "kind", "sort"}.
nlohmann::ordered_json apps_query_to_json(const AppsQuery& query);
// {"app_id", "title", "prompt", "versions"}, each version {"id", "version", "kind", "request", "title",
// "html_bytes", "lines_added", "lines_removed", "provider", "model", "restored_from", "created_at",
// "current"}.
nlohmann::ordered_json version_list_json(const VersionList& list);

}  // namespace brelin
