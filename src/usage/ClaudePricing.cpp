#include "usage/ClaudePricing.hpp"

#include <array>
#include <cstdint>

#include "common/Log.hpp"
#include "platform/UnicodeCase.hpp"

namespace kestrov::ClaudePricing {
namespace {

struct Family {
  std::string_view fragment;
  ModelRate rate;
};

// Matching order matters: a name holding both "opus" and "haiku" is opus.
constexpr std::array<Family, 3> kFamilies{{
    {"opus", {15.0, 75.0, 18.75, 1.5}},
    {"sonnet", {3.0, 15.0, 3.75, 0.3}},
    {"haiku", {1.0, 5.0, 1.25, 0.1}},
}};

bool isAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::optional<ModelRate> familyRate(std::string_view lowered) {
  for (const auto& family : kFamilies) {
    if (lowered.find(family.fragment) != std::string_view::npos) return family.rate;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ModelRate> Table::rate(std::string_view model) {
  std::optional<ModelRate> found;
  if (isAscii(model)) {
    // Model names are almost always short ASCII: lower-case on the stack.
    char buffer[256];
    if (model.size() <= sizeof buffer) {
      for (std::size_t i = 0; i < model.size(); ++i) {
        char c = model[i];
        buffer[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      }
      found = familyRate(std::string_view(buffer, model.size()));
    } else {
      std::string lowered(model);
      for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      found = familyRate(lowered);
    }
  } else {
    found = familyRate(lowercaseUnicode(model));
  }
  if (found) return found;

  if (warnedModels_.emplace(model).second) {
    std::string message = "no price entry for model '";
    message += model;
    message += "' \u2014 its tokens are counted, cost stays $0.";
    log(message);
  }
  return std::nullopt;
}

namespace {

// The table of the process, set once by main and never destroyed.
Table* installed = nullptr;

}  // namespace

void install(Table& table) { installed = &table; }

std::optional<ModelRate> rate(std::string_view model) {
  if (installed == nullptr) return std::nullopt;
  return installed->rate(model);
}

double messageCost(const std::optional<ModelRate>& rate, std::int64_t input, std::int64_t output,
                   std::int64_t cacheWrite, std::int64_t cacheRead) {
  if (!rate) return 0.0;
  auto term = [](std::int64_t count, double price) {
    return static_cast<double>(count) / 1'000'000.0 * price;
  };
  return ((term(output, rate->output) + term(input, rate->input)) +
          term(cacheWrite, rate->cacheWrite)) +
         term(cacheRead, rate->cacheRead);
}

}  // namespace kestrov::ClaudePricing
