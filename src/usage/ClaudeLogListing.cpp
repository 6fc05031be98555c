#include "usage/ClaudeLogListing.hpp"

#include <algorithm>
#include <string_view>

#include "platform/DirectoryWalker.hpp"
#include "usage/ClaudeLogScanner.hpp"

namespace kestrov::ClaudeLogScanner {
namespace {

bool isJsonl(std::string_view name) {
  constexpr std::string_view kExtension = ".jsonl";
  // "x.jsonl" has the extension; ".jsonl" alone is a hidden name and is
  // already skipped by the walk.
  return name.size() > kExtension.size() &&
         name.substr(name.size() - kExtension.size()) == kExtension;
}

}  // namespace

LogListing::LogListing(const Environment& environment) : environment_(environment) {}

std::vector<std::string> LogListing::projectDirectories() const {
  std::vector<std::string> directories;
  for (const std::string& root : claudeConfigRoots(environment_)) {
    std::string projects = root;
    if (projects.empty() || projects.back() != '/') projects += '/';
    projects += "projects";
    directories.push_back(std::move(projects));
  }
  return directories;
}

std::vector<LogFile> LogListing::list(TimePoint /*now*/, TimePoint modifiedAfter) {
  std::vector<LogFile> files;
  for (const std::string& directory : projectDirectories()) {
    for (WalkedFile& walked : walkFiles(directory, isJsonl)) {
      if (!walked.isRegular || !walked.modified || *walked.modified < modifiedAfter) continue;
      files.push_back(
          {std::move(walked.path), walked.device, walked.inode, walked.size, *walked.modified});
    }
  }
  std::sort(files.begin(), files.end(),
            [](const LogFile& a, const LogFile& b) { return a.path < b.path; });
  files.erase(std::unique(files.begin(), files.end(),
                          [](const LogFile& a, const LogFile& b) { return a.path == b.path; }),
              files.end());
  return files;
}

}  // namespace kestrov::ClaudeLogScanner
