/*
 * Sets or unsets one variable through setenv/unsetenv for the object's lifetime and restores what
 * getenv returned beforehand; a variable that was unset is unset again.
 */
#include "support/EnvVar.hpp"

#include <stdlib.h>
#include <time.h>

namespace kestrov::test {
namespace {

void apply(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
  // tzset makes the C library re-read TZ, both on setting and on restoring.
  if (name == "TZ") tzset();
}

}  // namespace

EnvVar::EnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = getenv(name_.c_str())) old_ = old;
  apply(name_, value);
}

EnvVar::~EnvVar() { apply(name_, old_); }

}  // namespace kestrov::test
