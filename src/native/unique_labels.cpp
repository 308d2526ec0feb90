/*
 * Raises ValueError listing the repeated labels of a pandas Index, with a hint on how to drop the
 * duplicates.
 */
#include "orvanta/unique_labels.h"

#include <cstddef>
#include <string>

namespace orvanta {

namespace {

constexpr std::size_t kShownLabels = 5;

}  // namespace

void require_unique_labels(nb::handle labels, const char* arg, LabelAxis axis) {
    if (nb::cast<bool>(labels.attr("is_unique"))) return;
    // labels[labels.duplicated()].unique() gives each repeated label once.
    nb::object repeated = labels[labels.attr("duplicated")()].attr("unique")();
    const std::size_t count = nb::len(repeated);
    std::string shown;
    std::size_t k = 0;
    for (nb::handle label : repeated) {
        // At most five are shown via repr. For example, seven repeated labels give five names,
        // then ", ...", then "(7 repeated)".
        if (k == kShownLabels) break;
        if (k++) shown += ", ";
        shown += nb::cast<std::string>(nb::repr(label));
    }
    if (count > kShownLabels) shown += ", ...";
    const bool dates = axis == LabelAxis::dates;
    std::string msg = std::string(arg) + " has repeated " + (dates ? "dates" : "stock codes") +
                      ": " + shown + " (" + std::to_string(count) + " repeated); " +
                      (dates ? "keep one row per date, e.g. frame[~frame.index.duplicated()]"
                             : "keep one column per stock, e.g. "
                               "frame.loc[:, ~frame.columns.duplicated()]");
    throw nb::value_error(msg.c_str());
}

}  // namespace orvanta
