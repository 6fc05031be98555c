/*
 * Answers environment queries from public fields that a test fills in: a variable is set only if
 * it is in the map (an absent name gives nullopt, not an empty string), and the home and current
 * directories are plain strings the test may overwrite.
 */
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/Environment.hpp"

namespace kestrov::test {

// An environment with exactly the variables a test sets.
class FakeEnvironment : public Environment {
 public:
  std::map<std::string, std::string> variables;
  std::string home = "/home/tester";
  std::string cwd = "/work";

  std::optional<std::string> variable(const std::string& name) const override {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  }
  std::string homeDirectory() const override { return home; }
  std::string currentDirectory() const override { return cwd; }
};

}  // namespace kestrov::test
