#include "common/Paths.hpp"

namespace kestrov {

std::string expandTilde(std::string_view path, std::string_view home) {
  if (path == "~") return std::string(home);
  if (path.size() >= 2 && path[0] == '~' && path[1] == '/') {
    std::string expanded(home);
    // "~/x" with home "/" must not become "//x".
    if (!expanded.empty() && expanded.back() == '/') expanded.pop_back();
    expanded.append(path.substr(1));
    return expanded;
  }
  return std::string(path);
}

}  // namespace kestrov
