#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrov {

// Reads at most `length` bytes of the regular file at `path` from `offset`
// on (fewer at its end; none past it), with positioned reads that leave no
// mapping behind, so a file cut short meanwhile only reads short. nullopt
// when the file cannot be opened or read, or is no regular file. Never
// throws.
std::optional<std::string> readFileRange(const std::string& path, std::uint64_t offset,
                                         std::uint64_t length);

}  // namespace kestrov
