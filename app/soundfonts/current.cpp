#include "app/soundfonts/current.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app/pages/assets.hpp"
#include "app/state/config_change.hpp"
#include "app/state/state.hpp"
#include "base/siphash.hpp"
#include "base/try.hpp"
#include "core/soundfonts/folder.hpp"

namespace brelin {
namespace {

struct ScriptAddresses {
    std::string synth;
    std::string worklet;
};

std::string script_address(std::string_view name) {
    auto bytes = AssetStore(embedded_assets()).lookup("/frame/" + std::string(name));
    return fmt::format("/{}?v={}", name, script_hash_tag(bytes.value_or("")));
}

// Made once: the scripts are part of the program and never change while it runs.
const ScriptAddresses& script_addresses() {
    static const ScriptAddresses addresses{script_address("_synth.js"), script_address("_synth_worklet.js")};
    return addresses;
}

}  // namespace

std::optional<std::string> configured_soundfont(AppState& state) {
    return state.config.lock()->soundfont;
}

std::expected<void, std::string> set_configured_soundfont(AppState& state,
                                                          std::optional<std::string_view> id) {
    return change_config(state, [&](Config& config) {
        if (!id || *id == soundfonts::kBuiltinId) {
            config.soundfont.reset();
        } else {
            config.soundfont = std::string(*id);
        }
    });
}

std::string soundfont_version_tag(const std::filesystem::path& dir, std::string_view id) {
    if (id == soundfonts::kBuiltinId) return "b1";
    struct stat info {};
    if (::stat(soundfonts::soundfont_path(dir, id).c_str(), &info) != 0) return "";
    return fmt::format("{}-{}", static_cast<std::uint64_t>(info.st_size),
                       static_cast<std::int64_t>(info.st_mtime));
}

std::string script_hash_tag(std::string_view bytes) {
    std::string tagged(bytes);
    tagged += '\xff';
    return fmt::format("{:016x}", siphash13(tagged));
}

std::expected<OrderedJson, std::string> current_soundfont_info(AppState& state) {
    const std::filesystem::path dir = soundfonts::soundfonts_dir();
    const std::string id = soundfonts::current_soundfont_id(dir, configured_soundfont(state));
    auto found = TRY(soundfonts::find_soundfont(dir, id));
    const soundfonts::Entry& entry = found.entry;
    const ScriptAddresses& scripts = script_addresses();
    OrderedJson info = OrderedJson::object();
    info["id"] = id;
    info["url"] = fmt::format("/_soundfont/{}?v={}", id, soundfont_version_tag(dir, id));
    info["synth"] = scripts.synth;
    info["worklet"] = scripts.worklet;
    info["name"] = entry.name;
    info["author"] = entry.author;
    info["license"] = entry.license;
    info["license_url"] = entry.license_url ? OrderedJson(*entry.license_url) : OrderedJson(nullptr);
    info["homepage"] = entry.homepage ? OrderedJson(*entry.homepage) : OrderedJson(nullptr);
    return info;
}

}  // namespace brelin
