#pragma once

#include <string>
#include <string_view>

namespace kestrov {

// Replaces the file at `path` with `content` in one step: a reader sees the
// old content or the new, never a mix. The new file keeps the permission bits
// of the old one, or gets 0600 (owner only) when there was none. A symbolic
// link is kept and its target replaced. Returns false, leaving the old file
// as it was, when anything fails.
bool writeFileAtomically(const std::string& path, std::string_view content);

}  // namespace kestrov
