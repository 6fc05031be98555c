#pragma once

#include <optional>
#include <string>

namespace kestrov {

// The process environment as the program sees it: variables, the user's home
// directory and the working directory. An interface so tests can fake it.
class Environment {
 public:
  virtual ~Environment() = default;
  // The value of an environment variable; nullopt when it is not set (an
  // empty value is returned as an empty string).
  virtual std::optional<std::string> variable(const std::string& name) const = 0;
  // The user's home directory: HOME when set and not empty, else the password
  // database's entry; empty when neither is known.
  virtual std::string homeDirectory() const = 0;
  // The current working directory; empty when it cannot be determined.
  virtual std::string currentDirectory() const = 0;
};

// The real process environment. Lives for the whole process.
Environment& processEnvironment();

}  // namespace kestrov
