// The two cost rates a backtest charges, checked once for every entry point that takes them.
#pragma once

#include <nanobind/nanobind.h>

namespace vantor {

namespace nb = nanobind;

struct TradingCosts {
    double fee;       // commission on purchases and sales
    double rule_fee;  // stamp duty and similar, on sales only
};

// `fee` and `rule_fee` through the float protocol. Each must lie in [0, 1) and together they
// must leave a sale some proceeds ((1 - fee) - rule_fee > 0); anything else (NaN, infinities,
// negative rates, percent given as whole numbers) raises ValueError naming the argument.
TradingCosts trading_costs(nb::handle fee, nb::handle rule_fee);

}  // namespace vantor
