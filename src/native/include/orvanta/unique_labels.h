// One refusal for repeated row or column labels, shared by the weights and the market
// matrices: a repeated stock would be traded twice, a repeated date traded twice in a day.
#pragma once

#include <nanobind/nanobind.h>

namespace orvanta {

namespace nb = nanobind;

enum class LabelAxis { dates, stocks };

// ValueError when the index `labels` of argument `arg` repeats a label, naming the first
// repeated labels and how to keep one row per date (or one column per stock).
void require_unique_labels(nb::handle labels, const char* arg, LabelAxis axis);

}  // namespace orvanta
