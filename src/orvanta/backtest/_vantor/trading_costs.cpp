/*
 * Reads the two cost rates through the float protocol and rejects any pair a backtest cannot use,
 * raising ValueError that names the argument and shows the value. rate checks one number on its
 * own; trading_costs then checks the pair together.
 */
#include "trading_costs.h"

#include <string>

#include "orvanta/args.h"
#include "orvanta/pycall.h"

namespace vantor {

namespace {

// fee=0.0001 passes; 1, 5 or -0.1 fail.
double rate(nb::handle value, const char* arg) {
    const double out = orvanta::to_float(value);
    // Written so that NaN fails too: a NaN rate would make every trade free.
    if (!(out >= 0.0 && out < 1.0)) {
        std::string msg = std::string(arg) + " must be a rate in [0, 1), got " +
                          orvanta::float_repr(out) +
                          "; give it as a fraction, e.g. 0.0001 for 1 basis point";
        throw nb::value_error(msg.c_str());
    }
    return out;
}

}  // namespace

TradingCosts trading_costs(nb::handle fee, nb::handle rule_fee) {
    TradingCosts costs{rate(fee, "fee"), rate(rule_fee, "rule_fee")};
    // Each rate can pass alone yet fail together: fee 0.6 and rule_fee 0.5 leave (1 - 0.6) - 0.5 =
    // -0.1.
    const double proceeds = (1 - costs.fee) - costs.rule_fee;
    if (!(proceeds > 0.0)) {
        std::string msg = "fee and rule_fee must leave a sale positive proceeds: (1 - fee) - "
                          "rule_fee is " +
                          orvanta::float_repr(proceeds) + " for fee=" +
                          orvanta::float_repr(costs.fee) + ", rule_fee=" +
                          orvanta::float_repr(costs.rule_fee) + "; lower them";
        throw nb::value_error(msg.c_str());
    }
    return costs;
}

}  // namespace vantor
