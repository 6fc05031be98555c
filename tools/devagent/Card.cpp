/*
 * Turns a plug-in's JSON reply for one catalog entry into a plain-text card. The card starts with
 * a header built from the entry's name and id. Error replies and malformed replies get a short
 * body, and the states unknown, warning and any other non-ok state return early. An ok value gets
 * a headline amount, aligned period rows, limit rows with reset times and a sparkline of its
 * series. The file-local readers return nullopt or a shared null when the object is not an object
 * or the key is absent or of the wrong type, so missing data prints as "?" instead of throwing.
 */
#include "devagent/Card.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

namespace kestrov::devagent {
namespace {

using nlohmann::json;

std::optional<double> number(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<std::int64_t> integer(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  // An unsigned integer above INT64_MAX is clamped to INT64_MAX rather than wrapping when read as
  // signed.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) return INT64_MAX;
  return it->get<std::int64_t>();
}

std::optional<std::string> text(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

const json& member(const json& object, const char* key) {
  // The shared null is allocated once and never deleted, so the reference returned stays valid for
  // the whole program.
  static const json* kNull = new json(nullptr);
  if (!object.is_object()) return *kNull;
  auto it = object.find(key);
  return it == object.end() ? *kNull : *it;
}

std::string amountOrUnknown(std::optional<double> value, const std::string& unit) {
  return value ? formatAmount(*value, unit) : "?";
}

std::string tokensOrUnknown(std::optional<std::int64_t> tokens) {
  return tokens ? formatTokens(*tokens) : "? tokens";
}

// Pads a UTF-8 label to `width` characters (not bytes) so columns line up
// for accented labels too.
std::string padded(const std::string& label, size_t width) {
  size_t characters = 0;
  // Counts only bytes that are not UTF-8 continuation bytes (10xxxxxx), so "Café" (5 bytes) counts
  // as 4 and padding to 10 adds 6 spaces; a label at or past the width still gets one space.
  for (unsigned char c : label) characters += (c & 0xC0) != 0x80;
  return label + std::string(characters < width ? width - characters : 1, ' ');
}

bool localTime(std::int64_t unixSeconds, tm& out) {
  // Keep far-off instants out of time_t conversions that could overflow.
  if (unixSeconds < -(std::int64_t{1} << 40) || unixSeconds > (std::int64_t{1} << 40)) return false;
  time_t t = static_cast<time_t>(unixSeconds);
  return localtime_r(&t, &out) != nullptr;
}

}  // namespace

std::string formatAmount(double value, const std::string& unit) {
  char buffer[64];
  if (!std::isfinite(value)) return "? " + unit;
  if (unit == "$") {
    // The sign goes before the dollar sign: -3.5 gives "-$3.50".
    std::snprintf(buffer, sizeof buffer, "%s$%.2f", value < 0 ? "-" : "", std::fabs(value));
  } else if (unit == "%") {
    // "%%" prints a literal percent sign: 12.34 gives "12.3 %".
    std::snprintf(buffer, sizeof buffer, "%.1f %%", value);
  } else {
    std::snprintf(buffer, sizeof buffer, "%g", value);
    // For any other unit, 2.5 with "GB" gives "2.5 GB", and an empty unit gives the bare number.
    return unit.empty() ? buffer : std::string(buffer) + " " + unit;
  }
  return buffer;
}

std::string formatTokens(std::int64_t tokens) {
  std::string digits = std::to_string(tokens);
  // A leading minus is copied first and kept out of the grouping.
  size_t start = digits[0] == '-' ? 1 : 0;
  std::string grouped = digits.substr(0, start);
  for (size_t i = start; i < digits.size(); ++i) {
    // A comma goes before each digit whose remaining count is a multiple of three: 1234567 gives
    // "1,234,567".
    if (i > start && (digits.size() - i) % 3 == 0) grouped.push_back(',');
    grouped.push_back(digits[i]);
  }
  return grouped + " tokens";
}

std::string formatResetTime(std::int64_t unixSeconds, TimePoint now) {
  tm at{}, today{};
  if (!localTime(unixSeconds, at) || !localTime(toUnixWholeSeconds(now), today)) return "?";
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%H:%M", &at);
  std::string result = buffer;
  // The date is added only when the reset falls on a different local calendar day from now.
  if (at.tm_year != today.tm_year || at.tm_yday != today.tm_yday) {
    std::strftime(buffer, sizeof buffer, " on %Y-%m-%d", &at);
    result += buffer;
  }
  return result;
}

std::string sparkline(const json& series) {
  static const char* const kBlocks[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  if (!series.is_array()) return "";
  // Starting at plus and minus infinity lets the first number set both bounds; entries that are
  // not numbers are skipped here and drawn as spaces below.
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  for (const auto& v : series) {
    if (!v.is_number()) continue;
    lo = std::min(lo, v.get<double>());
    hi = std::max(hi, v.get<double>());
  }
  std::string line;
  for (const auto& v : series) {
    if (!v.is_number()) {
      line += " ";
      continue;
    }
    double span = hi - lo;
    int level = 0;
    // A flat series, an infinite value or a series with no numbers gives a span that fails this
    // test, so every bar is the lowest block.
    if (span > 0 && std::isfinite(span)) {
      // For [2, 4, 10], the span is 8 and 4 maps to 0.25 × 7 = 1.75, which rounds to level 2, "▃".
      level = static_cast<int>(std::lround((v.get<double>() - lo) / span * 7.0));
      level = std::clamp(level, 0, 7);
    }
    line += kBlocks[level];
  }
  return line;
}

std::string renderCard(const json& reply, const json& catalogEntry, TimePoint now) {
  std::string name = text(catalogEntry, "name").value_or("");
  std::string id = text(catalogEntry, "id").value_or("");
  // The name falls back to the id, then to "widget"; the id is added in parentheses only when it
  // differs from the name.
  if (name.empty()) name = id.empty() ? "widget" : id;
  std::string card = name;
  if (!id.empty() && id != name) card += " (" + id + ")";

  const json& payload = member(reply, "payload");
  // Error replies are checked first, so their code and message show even without a value.
  if (text(reply, "type") == "error") {
    card += ": error reply\n  " + text(payload, "code").value_or("?") + ": " +
            text(payload, "message").value_or("?") + "\n";
    return card;
  }
  const json& value = member(payload, "value");
  auto state = text(value, "state");
  // The reply must have type "value" and a string state; otherwise the whole reply is dumped.
  if (text(reply, "type") != "value" || !state) {
    return card + ": malformed reply\n  " + reply.dump() + "\n";
  }
  card += ": " + *state + "\n";
  if (*state == "unknown") return card + "  no data\n";
  if (*state == "warning") return card + "  ! " + text(value, "notice").value_or("?") + "\n";
  if (*state != "ok") return card + "  " + value.dump() + "\n";

  std::string unit = text(value, "unit").value_or("");
  card += "  " + amountOrUnknown(number(value, "value"), unit);
  if (auto caption = text(value, "caption")) card += "  " + *caption;
  card += "\n";
  const json& periods = member(value, "periods");
  if (periods.is_array()) {
    for (const auto& p : periods) {
      // A period without its own unit uses the card's unit.
      card += "  " + padded(text(p, "label").value_or("?"), 10) +
              padded(amountOrUnknown(number(p, "value"), text(p, "unit").value_or(unit)), 10) +
              tokensOrUnknown(integer(p, "tokens")) + "\n";
    }
  }
  const json& limits = member(value, "limits");
  if (limits.is_array() && !limits.empty()) {
    card += "  limits\n";
    for (const auto& l : limits) {
      card += "    " + padded(text(l, "label").value_or("?"), 10) +
              padded(amountOrUnknown(number(l, "percent"), "%"), 10) + "spent " +
              padded(amountOrUnknown(number(l, "spentUSD"), "$"), 10) +
              tokensOrUnknown(integer(l, "spentTokens"));
      if (auto resetsAt = integer(l, "resetsAt")) {
        card += ", resets " + formatResetTime(*resetsAt, now);
      }
      card += "\n";
    }
  }
  const json& series = member(value, "series");
  if (series.is_array() && !series.empty()) {
    // The count covers every entry, numeric or not.
    card += "  " + sparkline(series) + "  (" + std::to_string(series.size()) + " days)\n";
  }
  return card;
}

}  // namespace kestrov::devagent
