#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Keychain.hpp"

namespace kestrov::test {

// A keychain of generic-password items held in a map, recording reads and
// saves. Not locked: tests touch it only while no loader runs.
class FakeKeychain : public Keychain {
 public:
  std::map<std::string, std::string> items;  // service name to data
  std::vector<std::string> reads;            // service names asked for
  std::vector<std::pair<std::string, std::string>> saves;

  std::optional<std::string> readGenericPassword(const std::string& service) override {
    reads.push_back(service);
    auto it = items.find(service);
    if (it == items.end()) return std::nullopt;
    return it->second;
  }
  void saveGenericPassword(const std::string& service, const std::string& data) override {
    saves.emplace_back(service, data);
    items[service] = data;
  }
};

}  // namespace kestrov::test
