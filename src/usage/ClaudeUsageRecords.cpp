/*
 * Gives log records compact identities: a 128-bit hash of each message id, dense numbers for model
 * names whose price matches are looked up in the pricing table once and cached, and trimming of a
 * record set to recent lines. A record set keeps all advisor calls in one shared vector, with each
 * line pointing at its own slice.
 */
#include "usage/ClaudeUsageRecords.hpp"

#include <algorithm>
#include <cstring>

namespace kestrov::ClaudeLogScanner {
namespace {

// Only rotations of 27 to 33 are used, so neither shift reaches 64.
std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

std::uint64_t finalMix(std::uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

}  // namespace

MessageId messageIdOf(std::string_view text) {
  // MurmurHash3's 128-bit variant for 64-bit machines: 16 bytes a round, the
  // last partial block padded with zeros.
  constexpr std::uint64_t c1 = 0x87c37b91114253d5ULL;
  constexpr std::uint64_t c2 = 0x4cf5ad432745937fULL;
  std::uint64_t h1 = 0, h2 = 0;
  const char* data = text.data();
  std::size_t left = text.size();
  while (left >= 16) {
    std::uint64_t k1, k2;
    std::memcpy(&k1, data, 8);
    std::memcpy(&k2, data + 8, 8);
    k1 *= c1, k1 = rotl(k1, 31), k1 *= c2, h1 ^= k1;
    h1 = rotl(h1, 27), h1 += h2, h1 = h1 * 5 + 0x52dce729;
    k2 *= c2, k2 = rotl(k2, 33), k2 *= c1, h2 ^= k2;
    h2 = rotl(h2, 31), h2 += h1, h2 = h2 * 5 + 0x38495ab5;
    data += 16;
    left -= 16;
  }
  if (left > 0) {
    char block[16] = {};
    std::memcpy(block, data, left);
    std::uint64_t k1, k2;
    std::memcpy(&k1, block, 8);
    std::memcpy(&k2, block + 8, 8);
    // A zero half stays zero through the multiplies and the rotation, and xor with zero changes
    // nothing, so padding both halves gives the same result as mixing only the bytes present.
    k2 *= c2, k2 = rotl(k2, 33), k2 *= c1, h2 ^= k2;
    k1 *= c1, k1 = rotl(k1, 31), k1 *= c2, h1 ^= k1;
  }
  // Mixing in the length keeps "a" and "a" followed by a zero byte apart even though their padded
  // blocks are equal.
  h1 ^= text.size();
  h2 ^= text.size();
  h1 += h2;
  h2 += h1;
  h1 = finalMix(h1);
  h2 = finalMix(h2);
  h1 += h2;
  h2 += h1;
  return {h1, h2};
}

std::uint32_t ModelNames::number(std::string_view name) {
  auto found = numbers_.find(name);
  if (found != numbers_.end()) return found->second;
  // Numbers run from 0 in first-seen order; names_, prices_ and numbers_ grow together, so a
  // number indexes both vectors.
  auto next = static_cast<std::uint32_t>(names_.size());
  names_.emplace_back(name);
  prices_.push_back(nullptr);
  numbers_.emplace(std::string(name), next);
  return next;
}

const ClaudePricing::PriceMatch& ModelNames::price(std::uint32_t number,
                                                   ClaudePricing::Table& pricing) {
  const ClaudePricing::PriceMatch*& price = prices_[number];
  // Resolved through the table on first request only; later calls return the cached pointer.
  if (price == nullptr) price = &pricing.match(names_[number]);
  return *price;
}

void RecordSet::dropBefore(TimePoint since) {
  // When nothing is older than `since`, the set is left as is and nothing is copied.
  if (std::none_of(lines.begin(), lines.end(),
                   [&](const LineRecord& line) { return line.at < since; })) {
    return;
  }
  RecordSet kept;
  for (const LineRecord& line : lines) {
    if (line.at < since) continue;
    LineRecord copy = line;
    // Slices are rebased into the new vector: if a line holding advisors 0 and 1 is dropped, the
    // next line's slice starting at 2 now starts at 0.
    copy.firstAdvisor = static_cast<std::uint32_t>(kept.advisors.size());
    kept.advisors.insert(kept.advisors.end(), advisors.begin() + line.firstAdvisor,
                         advisors.begin() + line.firstAdvisor + line.advisorCount);
    kept.lines.push_back(copy);
  }
  *this = std::move(kept);
}

}  // namespace kestrov::ClaudeLogScanner
