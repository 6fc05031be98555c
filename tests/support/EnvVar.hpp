#pragma once

#include <optional>
#include <string>

namespace kestrov::test {

// Sets (or, with nullopt, unsets) a process environment variable for the
// lifetime of the object, then puts the old value back. For tests that must
// go through the real environment, such as TZ for the C library's time zone.
class EnvVar {
 public:
  EnvVar(std::string name, std::optional<std::string> value);
  ~EnvVar();
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace kestrov::test
