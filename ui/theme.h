// The main window's one fixed dark theme: its colours, its five fonts and the interface language.
// Everything the window paints takes its colours and fonts from here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

typedef struct _PangoFontDescription PangoFontDescription;

namespace quorvin::Theme {

// A colour as red, green, blue and alpha, each 0 to 1, in sRGB.
struct Color {
    double r = 0.0;
    double g = 0.0;
    double b = 0.0;
    double a = 1.0;
    bool operator==(const Color&) const = default;
};

inline constexpr Color ColorWindowBg{0.118, 0.118, 0.180, 1.0};
inline constexpr Color ColorContentBg{0.170, 0.170, 0.235, 1.0};
inline constexpr Color ColorCard{0.212, 0.212, 0.286, 1.0};
inline constexpr Color ColorBorder{0.280, 0.280, 0.360, 1.0};
inline constexpr Color ColorAccent{1.000, 0.176, 0.333, 1.0};
inline constexpr Color ColorAccentHover{1.000, 0.280, 0.420, 1.0};
inline constexpr Color ColorTextPrimary{1.000, 1.000, 1.000, 1.0};
inline constexpr Color ColorTextSecondary{0.533, 0.533, 0.667, 1.0};
inline constexpr Color ColorTextMuted{0.400, 0.400, 0.500, 1.0};
inline constexpr Color ColorSuccess{0.153, 0.620, 0.365, 1.0};
inline constexpr Color ColorSuccessHover{0.180, 0.700, 0.410, 1.0};
inline constexpr Color ColorDanger{0.906, 0.298, 0.235, 1.0};
inline constexpr Color ColorWarning{0.945, 0.769, 0.059, 1.0};
inline constexpr Color ColorHover{0.160, 0.160, 0.230, 1.0};
inline constexpr Color ColorSelected{0.200, 0.200, 0.280, 1.0};
inline constexpr Color ColorInputBg{0.150, 0.150, 0.210, 1.0};
inline constexpr Color ColorControlBorder{0.320, 0.320, 0.400, 1.0};
inline constexpr Color ColorFooterBg{0.086, 0.086, 0.122, 1.0};
inline constexpr Color ColorFlagRed{0.890, 0.110, 0.110, 1.0};
inline constexpr Color ColorFlagBlue{0.000, 0.110, 0.420, 1.0};
// The disc behind an avatar when the caller has no colour of its own. (Cairo has one colour
// space, so the "plain RGB" and sRGB forms of a colour are the same here.)
inline constexpr Color ColorAvatarFallback{0.15, 0.15, 0.18, 1.0};

// Overlays.
inline constexpr Color ColorDimLayer{0.0, 0.0, 0.0, 0.5};      // under a dialog
inline constexpr Color ColorMenuShadow{0.0, 0.0, 0.0, 0.4};    // drop-down menu shadow
inline constexpr Color ColorCountdownTrack{0.3, 0.3, 0.3, 1.0};  // a dialog's countdown bar

inline constexpr Color withAlpha(Color c, double a) { return {c.r, c.g, c.b, a}; }

// The interface language: every user-visible text is a Turkish/English pair chosen by it.
enum Lang : int32_t { LangTurkish = 0, LangEnglish = 1 };
// The text of the pair for `lang`: English only for exactly 1, Turkish otherwise.
inline const char* L(int32_t lang, const char* turkish, const char* english) {
    return lang == LangEnglish ? english : turkish;
}

enum class Weight { Regular, SemiBold, Bold };

// One font of the theme: the face the program registers, and what stands in for it when that
// face is missing (the system font, or the system's monospaced font, of the same size and weight).
struct FontFace {
    const char* postScriptName;
    const char* family;
    Weight weight;
    double size;
    bool monospace;
};

// A resolved font. Cheap to copy; each call of a theme font builds a new one.
class Font {
public:
    explicit Font(const FontFace& face);
    // The system font of that size and weight, whatever is installed.
    static Font system(double size, Weight weight, bool monospace = false);

    PangoFontDescription* description() const { return desc_.get(); }
    double size() const { return size_; }
    // True when the registered face was missing and the system font stands in.
    bool isFallback() const { return fallback_; }
    // The family the font asks for ("Inter", "Sans", ...).
    std::string family() const;

private:
    Font() = default;
    std::shared_ptr<PangoFontDescription> desc_;
    double size_ = 0.0;
    bool fallback_ = false;
};

Font FontTitleFont();    // "Inter-Bold" 24: page titles
Font FontHeadingFont();  // "Inter-SemiBold" 16: card headings, names, sidebar wordmark
Font FontBodyFont();     // "Inter-Regular" 14: body text, fields, buttons, menus
Font FontSmallFont();    // "Inter-Regular" 12: small text, status bar, captions
Font FontCodeFont();     // "JetBrainsMono-Bold" 26: own code and the partner-code field

// Whether fontconfig knows a face of that PostScript name. Answers are kept; forgetFonts()
// drops them after fonts were registered.
bool faceAvailable(const char* postScriptName);
void forgetFonts();
// Replaces the availability check (null restores fontconfig's). Tests only.
void setFaceAvailabilityForTesting(std::function<bool(const char* postScriptName)> check);

}  // namespace quorvin::Theme
