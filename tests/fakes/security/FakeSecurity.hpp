#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrov::test::fakesecurity {

// One call of an item function, with its dictionaries written out: keys are
// the constants' names ("kSecClass"), values the names of constants, the
// text of strings, the bytes of data, or "true".
struct Call {
  std::string function;
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> attributes;  // SecItemUpdate's changes
};

struct State {
  std::vector<Call> calls;
  // The keychain's generic-password items: service name to data.
  std::map<std::string, std::string> items;
  // When set, the status the function returns instead of doing its work.
  std::optional<std::int32_t> copyStatus;
  std::optional<std::int32_t> updateStatus;
  // SecItemCopyMatching hands out a string instead of data.
  bool copyReturnsString = false;
  // Objects created and not yet released; CFRelease of an unknown object.
  int liveObjects = 0;
  int badReleases = 0;
};

// The fake's state; reset() empties it between tests.
State& state();
void reset();

}  // namespace kestrov::test::fakesecurity
