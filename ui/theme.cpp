/*
 * Resolves the theme's fonts into Pango descriptions, using a generic family when a face is not
 * installed. Each Font built from a FontFace asks faceAvailable, which answers from the test
 * override if one is set, else from a cache filled by fontconfig queries. One mutex guards the
 * override and the cache. Fonts already built keep their description, so after forgetFonts only
 * newly built ones see a changed answer.
 */
#include "ui/theme.h"

#include <fontconfig/fontconfig.h>
#include <pango/pango.h>

#include <map>
#include <mutex>

namespace quorvin::Theme {

namespace {

struct FaceCache {
    std::mutex mutex;
    std::map<std::string, bool> known;
    // Empty means that fontconfig decides.
    std::function<bool(const char*)> override;
};

FaceCache& faceCache() {
    static FaceCache c;
    return c;
}

bool fontconfigHasFace(const char* postScriptName) {
    FcPattern* pattern = FcPatternCreate();
    if (!pattern) return false;
    FcPatternAddString(pattern, FC_POSTSCRIPT_NAME, reinterpret_cast<const FcChar8*>(postScriptName));
    // The family is requested only because a listing needs some property; just the number of
    // matches is used. A failed allocation counts as "not found".
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, static_cast<char*>(nullptr));
    FcFontSet* fonts = objects ? FcFontList(nullptr, pattern, objects) : nullptr;
    const bool found = fonts && fonts->nfont > 0;
    if (fonts) FcFontSetDestroy(fonts);
    if (objects) FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    return found;
}

PangoWeight pangoWeight(Weight w) {
    switch (w) {
        case Weight::Bold: return PANGO_WEIGHT_BOLD;
        case Weight::SemiBold: return PANGO_WEIGHT_SEMIBOLD;
        case Weight::Regular: break;
    }
    return PANGO_WEIGHT_NORMAL;
}

std::shared_ptr<PangoFontDescription> makeDescription(const char* family, Weight weight, double size) {
    PangoFontDescription* d = pango_font_description_new();
    pango_font_description_set_family(d, family);
    pango_font_description_set_weight(d, pangoWeight(weight));
    // Layouts run at 72 dpi, so a size in points is a size in pixels at scale 1.
    pango_font_description_set_size(d, static_cast<int>(size * PANGO_SCALE + 0.5));
    // The deleter goes with the pointer, so copies of a Font share one description and the last
    // one frees it.
    return {d, pango_font_description_free};
}

}  // namespace

bool faceAvailable(const char* postScriptName) {
    FaceCache& c = faceCache();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Runs with the mutex held, so the override must not call back into faceAvailable or the two
    // setters below. Its answers are not cached, so they cannot outlive it.
    if (c.override) return c.override(postScriptName);
    auto it = c.known.find(postScriptName);
    if (it != c.known.end()) return it->second;
    const bool found = fontconfigHasFace(postScriptName);
    // Misses are kept too, so a face registered later stays unavailable until forgetFonts runs.
    c.known.emplace(postScriptName, found);
    return found;
}

void forgetFonts() {
    FaceCache& c = faceCache();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.known.clear();
}

void setFaceAvailabilityForTesting(std::function<bool(const char*)> check) {
    FaceCache& c = faceCache();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.override = std::move(check);
}

Font::Font(const FontFace& face) : size_(face.size) {
    if (faceAvailable(face.postScriptName)) {
        desc_ = makeDescription(face.family, face.weight, face.size);
    } else {
        // Only the family changes; weight and size still come from the face.
        fallback_ = true;
        desc_ = makeDescription(face.monospace ? "Monospace" : "Sans", face.weight, face.size);
    }
}

Font Font::system(double size, Weight weight, bool monospace) {
    Font f;
    // fallback_ stays false, because the system font was asked for and replaces nothing.
    f.size_ = size;
    f.desc_ = makeDescription(monospace ? "Monospace" : "Sans", weight, size);
    return f;
}

std::string Font::family() const {
    const char* f = desc_ ? pango_font_description_get_family(desc_.get()) : nullptr;
    return f ? f : "";
}

// The first name is the one looked up, the second the family Pango is asked for, so both must
// describe the same face.
Font FontTitleFont() { return Font({"Inter-Bold", "Inter", Weight::Bold, 24, false}); }
Font FontHeadingFont() { return Font({"Inter-SemiBold", "Inter", Weight::SemiBold, 16, false}); }
Font FontBodyFont() { return Font({"Inter-Regular", "Inter", Weight::Regular, 14, false}); }
Font FontSmallFont() { return Font({"Inter-Regular", "Inter", Weight::Regular, 12, false}); }
Font FontCodeFont() { return Font({"JetBrainsMono-Bold", "JetBrains Mono", Weight::Bold, 26, true}); }

}  // namespace quorvin::Theme
