#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "common/Time.hpp"

namespace kestrov::devagent {

// The readable card of one reply envelope: the widget's name from its
// catalog entry, the state, and by state the headline with its unit, the
// caption, the periods, the limits with their reset times, a sparkline of
// the series, the notice, "no data", or the error reply's code and message.
// Pure apart from the C library's local time zone (TZ); `now` decides
// which reset times are today. Malformed members show as "?", never throw.
std::string renderCard(const nlohmann::json& reply, const nlohmann::json& catalogEntry,
                       TimePoint now);

// A figure with its unit: "42.0 %", "$1.23", "-$0.50"; other units as
// "3.5 kg".
std::string formatAmount(double value, const std::string& unit);

// A token count with thousands grouped: "1,234,567 tokens".
std::string formatTokens(std::int64_t tokens);

// The local clock time of an instant, "14:30", followed by " on 2025-12-09"
// when it is not on the same local day as `now`.
std::string formatResetTime(std::int64_t unixSeconds, TimePoint now);

// One block character per entry, scaled from the smallest (▁) to the
// largest (█) value; a flat series is all ▁; a non-number is a space.
std::string sparkline(const nlohmann::json& series);

}  // namespace kestrov::devagent
