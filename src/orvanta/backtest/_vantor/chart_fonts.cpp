// Chinese text in the charts: the sans-serif list starts with an installed CJK font when
// there is one; without one, a chart whose texts need it warns once instead of drawing
// boxes without a word.
#include <Python.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "charts.h"
#include "orvanta/pycall.h"

namespace vantor {

namespace {

using namespace nb::literals;

// The charts' own sans-serif list: Chinese-capable fonts first, then general fallbacks.
const char* const kSansSerif[] = {"Noto Sans CJK SC", "Source Han Sans SC", "WenQuanYi Micro Hei",
                                  "SimHei",           "Arial Unicode MS",   "DejaVu Sans"};

// Families with Chinese glyphs, in order of preference (the list above first).
const char* const kCjkFamilies[] = {
    "Noto Sans CJK SC",  "Source Han Sans SC", "WenQuanYi Micro Hei", "SimHei",
    "Arial Unicode MS",  "Source Han Sans CN", "Noto Sans CJK TC",    "Noto Sans CJK JP",
    "WenQuanYi Zen Hei", "Microsoft YaHei",    "PingFang SC",         "Heiti SC",
    "Droid Sans Fallback", "Noto Serif CJK SC", "AR PL UMing CN",
};

// Whether the system's font files were already looked through in this process.
bool g_system_fonts_scanned = false;
// Whether the missing-font warning was already given in this process.
bool g_missing_font_warned = false;

// The first preferred CJK family matplotlib's font manager knows, or "".
std::string known_cjk_family(nb::handle font_manager) {
    nb::set names;
    for (nb::handle entry : font_manager.attr("ttflist")) names.add(entry.attr("name"));
    for (const char* family : kCjkFamilies) {
        if (orvanta::contains(names, nb::str(family))) return family;
    }
    return {};
}

// matplotlib caches the font list on disk; a font installed after that cache was written
// stays unknown until the cache is rebuilt. Adding the files the cache lacks makes it usable
// at once.
void add_uncached_system_fonts(nb::handle fm, nb::handle font_manager) {
    g_system_fonts_scanned = true;
    nb::set known;
    for (nb::handle entry : font_manager.attr("ttflist")) known.add(entry.attr("fname"));
    for (nb::handle path : fm.attr("findSystemFonts")()) {
        if (orvanta::contains(known, path)) continue;
        try {
            font_manager.attr("addfont")(path);
        } catch (const nb::python_error&) {
            // An unreadable font file is skipped, as matplotlib's own scan skips it.
        }
    }
}

// Whether `text` holds a character from the CJK blocks (U+2E80 and above in the BMP's
// East Asian ranges, or a supplementary-plane ideograph).
bool needs_cjk_font(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::uint32_t cp = lead;
        std::size_t len = 1;
        if (lead >= 0xF0) {
            len = 4;
            cp = lead & 0x07u;
        } else if (lead >= 0xE0) {
            len = 3;
            cp = lead & 0x0Fu;
        } else if (lead >= 0xC0) {
            len = 2;
            cp = lead & 0x1Fu;
        }
        for (std::size_t k = 1; k < len && i + k < text.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        if ((cp >= 0x2E80 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7AF) ||
            (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFF00 && cp <= 0xFFEF) ||
            (cp >= 0x20000 && cp <= 0x3FFFF))
            return true;
        i += len;
    }
    return false;
}

}  // namespace

std::string find_cjk_font() {
    nb::object fm = nb::module_::import_("matplotlib.font_manager");
    nb::object font_manager = fm.attr("fontManager");
    std::string family = known_cjk_family(font_manager);
    if (family.empty() && !g_system_fonts_scanned) {
        add_uncached_system_fonts(fm, font_manager);
        family = known_cjk_family(font_manager);
    }
    return family;
}

nb::list sans_serif_list(const std::string& cjk_family) {
    nb::list out;
    if (!cjk_family.empty()) out.append(nb::str(cjk_family.c_str()));
    for (const char* name : kSansSerif) {
        if (cjk_family != name) out.append(nb::str(name));
    }
    return out;
}

void warn_if_cjk_unavailable(bool has_cjk_font, const std::string& chart_text) {
    if (has_cjk_font || g_missing_font_warned || !needs_cjk_font(chart_text)) return;
    g_missing_font_warned = true;
    if (PyErr_WarnEx(PyExc_UserWarning,
                     "no font with Chinese characters is installed, so the charts draw Chinese "
                     "text as boxes; install one (Debian/Ubuntu: apt install fonts-noto-cjk) and "
                     "draw again",
                     1) != 0)
        throw nb::python_error();
}

QuietGlyphs::QuietGlyphs(bool has_cjk_font) {
    if (has_cjk_font) return;
    catcher_ = orvanta::import_attr("warnings", "catch_warnings")();
    catcher_.attr("__enter__")();
    orvanta::import_attr("warnings", "filterwarnings")(
        "ignore", "message"_a = "Glyph .* missing from font",
        "category"_a = nb::handle(PyExc_UserWarning));
}

QuietGlyphs::~QuietGlyphs() {
    if (!catcher_.is_valid()) return;
    try {
        catcher_.attr("__exit__")(nb::none(), nb::none(), nb::none());
    } catch (...) {
        // Restoring the warning filters cannot fail in a way worth reporting from here.
    }
}

}  // namespace vantor
