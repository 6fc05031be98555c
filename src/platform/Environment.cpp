/*
 * Implements Environment for the real process: variables come from getenv, the home directory from
 * HOME or the password database, and the working directory from getcwd. processEnvironment hands
 * out one shared instance.
 */
#include "platform/Environment.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace kestrov {
namespace {

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> variable(const std::string& name) const override {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  std::string homeDirectory() const override {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    // sysconf returns -1 when it gives no limit, so a 16384-byte buffer is used then. A failed
    // lookup, or a missing entry, yields an empty string.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
        result != nullptr && result->pw_dir != nullptr) {
      return result->pw_dir;
    }
    return {};
  }

  std::string currentDirectory() const override {
    std::vector<char> buffer(4096);
    // getcwd fails with ERANGE while the buffer is too small, so the buffer doubles from 4096
    // until the path fits; any other error gives an empty string.
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
      if (errno != ERANGE) return {};
      buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
  }
};

}  // namespace

Environment& processEnvironment() {
  // Never destroyed: detached threads may still read it at exit.
  static auto* environment = new ProcessEnvironment();
  return *environment;
}

}  // namespace kestrov
