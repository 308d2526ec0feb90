// Fitting a matplotlib table into the axes it was drawn in, measured with the figure's own
// renderer. The wide charts lay the figure out first (constrained layout), so the axes have
// their final size; the tall charts only widen and heighten their panels afterwards (the fixed
// margins), so a table that fits here fits there.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "charts.h"
#include "orvanta/args.h"

namespace vantor {

namespace {

using namespace nb::literals;

// Line height of a text as a multiple of its font size, with room above and below.
constexpr double kLineHeight = 1.35;
// Rows may get this much lower than their styled height before their text needs a smaller
// font (the styled height leaves this much air around one line).
constexpr double kRowSlack = 0.8;

class TableFit {
   public:
    TableFit(nb::handle ax, nb::handle table) : cells_(nb::borrow<nb::dict>(table.attr("get_celld")())) {
        nb::object fig = ax.attr("figure");
        nb::object engine = fig.attr("get_layout_engine")();
        if (!engine.is_none()) engine.attr("execute")(fig);
        renderer_ = fig.attr("canvas").attr("get_renderer")();
        dpi_ = nb::cast<double>(fig.attr("dpi"));
        nb::object box = ax.attr("get_window_extent")();
        width_ = nb::cast<double>(box.attr("width"));
        height_ = nb::cast<double>(box.attr("height"));
    }

    bool usable() const { return width_ > 0 && height_ > 0 && nb::len(cells_) > 0; }

    // Wraps every cell of `row` (or every body row for row -1) whose text is wider than its
    // column at `separator`, as few lines as fit; a piece still too wide shrinks the font of
    // those cells.
    void wrap(long row, const char* separator) {
        std::vector<nb::object> chosen;
        for (auto [key, cell] : cells_) {
            const long r = nb::cast<long>(key[0]);
            if (row >= 0 ? r == row : r > 0) chosen.push_back(nb::borrow(cell));
        }
        double scale = 1.0;
        std::vector<nb::object> wrapped;
        for (const nb::object& cell : chosen) {
            const std::string text = text_of(cell);
            if (width_of(text, cell) <= room(cell)) continue;
            const std::vector<std::string> pieces = split(text, separator);
            for (const std::string& piece : pieces)
                scale = std::min(scale, room(cell) / width_of(piece, cell));
            cell.attr("get_text")().attr("set_text")(fill_lines(pieces, separator, cell));
            wrapped.push_back(cell);
        }
        for (const nb::object& cell : wrapped) {
            double fontsize = nb::cast<double>(cell.attr("get_fontsize")());
            if (scale < 1.0) {
                fontsize *= scale * 0.97;
                cell.attr("set_fontsize")(fontsize);
            }
            const std::string text = text_of(cell);
            const auto lines = static_cast<double>(std::count(text.begin(), text.end(), '\n') + 1);
            const double needed = lines * fontsize * kLineHeight * dpi_ / 72.0 / height_;
            if (needed > nb::cast<double>(cell.attr("get_height")())) cell.attr("set_height")(needed);
        }
    }

    // Lowers every row (and, past the slack, shrinks the font) so all fit inside the axes.
    // Wrapped cells were given just the height of their lines, so their font shrinks with
    // their row.
    void fit_rows() {
        std::map<long, double> row_height;
        for (auto [key, cell] : cells_) {
            double& h = row_height[nb::cast<long>(key[0])];
            h = std::max(h, nb::cast<double>(cell.attr("get_height")()));
        }
        double total = 0.0;
        for (const auto& [row, h] : row_height) total += h;
        if (total <= 1.0) return;
        const double factor = 1.0 / total;
        for (auto [key, cell] : cells_) {
            cell.attr("set_height")(nb::cast<double>(cell.attr("get_height")()) * factor);
            const bool wrapped = text_of(cell).find('\n') != std::string::npos;
            const double font_factor = std::min(1.0, wrapped ? factor : factor / kRowSlack);
            if (font_factor < 1.0)
                cell.attr("set_fontsize")(nb::cast<double>(cell.attr("get_fontsize")()) *
                                          font_factor);
        }
    }

   private:
    static std::string text_of(nb::handle cell) {
        return std::string(orvanta::utf8(cell.attr("get_text")().attr("get_text")()));
    }

    double width_of(const std::string& text, nb::handle cell) const {
        nb::tuple whd = nb::borrow<nb::tuple>(renderer_.attr("get_text_width_height_descent")(
            text, cell.attr("get_text")().attr("get_fontproperties")(), "ismath"_a = false));
        return nb::cast<double>(whd[0]);
    }

    // The text width a cell offers: its width less the padding on both sides.
    double room(nb::handle cell) const {
        const double pad = nb::cast<double>(cell.attr("PAD"));
        return nb::cast<double>(cell.attr("get_width")()) * width_ * (1.0 - 2.0 * pad);
    }

    static std::vector<std::string> split(const std::string& text, const std::string& separator) {
        std::vector<std::string> pieces;
        std::size_t start = 0;
        while (true) {
            const std::size_t end = text.find(separator, start);
            pieces.push_back(text.substr(start, end - start));
            if (end == std::string::npos) break;
            start = end + separator.size();
        }
        return pieces;
    }

    // Greedy fill: each line takes pieces while it still fits the cell.
    std::string fill_lines(const std::vector<std::string>& pieces, const std::string& separator,
                           nb::handle cell) const {
        std::string out;
        std::string line;
        for (const std::string& piece : pieces) {
            const std::string longer = line.empty() ? piece : line + separator + piece;
            if (line.empty() || width_of(longer, cell) <= room(cell)) {
                line = longer;
                continue;
            }
            out += line + "\n";
            line = piece;
        }
        return out + line;
    }

    nb::dict cells_;
    nb::object renderer_;
    double dpi_ = 72.0;
    double width_ = 0.0;
    double height_ = 0.0;
};

}  // namespace

void fit_table_to_axes(nb::handle ax, nb::handle table, const char* body_separator) {
    TableFit fit(ax, table);
    if (!fit.usable()) return;
    fit.wrap(0, " ");
    if (body_separator != nullptr) fit.wrap(-1, body_separator);
    fit.fit_rows();
}

}  // namespace vantor
