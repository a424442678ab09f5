#include "app/platform/font_families.hpp"

#include <fontconfig/fontconfig.h>

#include <memory>
#include <string>

namespace brelin {
namespace {

struct PatternFree {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct ObjectSetFree {
    void operator()(FcObjectSet* s) const { FcObjectSetDestroy(s); }
};
struct FontSetFree {
    void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};

const FcChar8* fc_text(const std::string& text) {
    return reinterpret_cast<const FcChar8*>(text.c_str());
}

}  // namespace

bool font_family_installed(std::string_view family) {
    const std::string name(family);
    std::unique_ptr<FcPattern, PatternFree> pattern(FcPatternCreate());
    if (!pattern || !FcPatternAddString(pattern.get(), FC_FAMILY, fc_text(name))) return true;
    // A face of that name (fontconfig compares family names without regard to case or blanks).
    std::unique_ptr<FcObjectSet, ObjectSetFree> families(FcObjectSetBuild(FC_FAMILY, nullptr));
    std::unique_ptr<FcFontSet, FontSetFree> faces(FcFontList(nullptr, pattern.get(), families.get()));
    if (!faces || faces->nfont > 0) return true;
    // The configuration's rules as the engine applies them before matching: a family put before the name, or
    // bound to it firmly ("strong" or "same"), is one the engine would take in its place.
    if (!FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern)) return true;
    FcValue value;
    FcValueBinding binding;
    for (int i = 0; FcPatternGetWithBinding(pattern.get(), FC_FAMILY, i, &value, &binding) == FcResultMatch;
         ++i) {
        if (value.type != FcTypeString) return true;
        if (FcStrCmpIgnoreCase(value.u.s, fc_text(name)) == 0) continue;
        if (i == 0 || binding != FcValueBindingWeak) return true;
    }
    return false;
}

}  // namespace brelin
