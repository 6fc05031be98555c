#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/Time.hpp"
#include "usage/ClaudePricing.hpp"

namespace kestrov::ClaudeLogScanner {

// A message id, kept as a 128-bit hash of its text instead of the text: two
// different ids of one user's logs share a hash with a chance far below one
// in 10^25, and a line then costs no string of its own.
struct MessageId {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  bool operator==(const MessageId&) const = default;
};

MessageId messageIdOf(std::string_view text);

// Model names, each kept once and numbered in order of first sight, with the
// price match of each looked up once.
class ModelNames {
 public:
  std::uint32_t number(std::string_view name);
  const std::string& name(std::uint32_t number) const { return names_[number]; }
  const ClaudePricing::PriceMatch& price(std::uint32_t number, ClaudePricing::Table& pricing);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>()(text);
    }
  };
  std::vector<std::string> names_;
  std::vector<const ClaudePricing::PriceMatch*> prices_;
  std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> numbers_;
};

// One model call as kept: its model's number, speed and counts.
struct CallRecord {
  TokenCounts counts;
  std::uint32_t model = 0;
  bool fast = false;
};

// One usable log line as kept: about 80 bytes, whatever the line's length.
struct LineRecord {
  MessageId id;
  TimePoint at;
  CallRecord call;
  std::uint32_t firstAdvisor = 0;  // its advisor calls in the set's `advisors`
  std::uint16_t advisorCount = 0;
  bool hasId = false;
};

// One message of a record set: its lines' earliest time and the set's best
// line of it (a line without an id is a message of its own).
struct SetMessage {
  MessageId id;
  TimePoint earliest;
  double cost = 0;         // of the best line's own call, priced at `earliest`
  std::uint32_t line = 0;  // index in the set's lines
  bool hasId = false;
};

// The records of a stretch of log lines, in line order.
struct RecordSet {
  std::vector<LineRecord> lines;
  std::vector<CallRecord> advisors;
  // The messages of the lines stamped at or after some time, in the order
  // of each one's first line, as the ledger would pick them within the
  // set; kept so that a re-scan need not pick them again from every line.
  // Valid for a later time too while none of their lines is older than it;
  // lines appended since are picked on top of them.
  std::vector<SetMessage> messages;
  TimePoint messagesSince;                      // the time `messages` were picked for
  TimePoint messagesOldest = TimePoint::max();  // of the lines in `messages`
  std::size_t messagesLines = 0;                // the first lines, picked into `messages`
  bool hasMessages = false;                     // false once lines were cut or dropped

  void clear() {
    lines.clear();
    advisors.clear();
    messages.clear();
    messagesLines = 0;
    hasMessages = false;
  }
  // Whether `messages` are those of the first `messagesLines` lines for
  // `since`.
  bool messagesValidSince(TimePoint since) const {
    return hasMessages && since >= messagesSince && messagesOldest >= since;
  }
  bool messagesCurrentSince(TimePoint since) const {
    return messagesValidSince(since) && messagesLines == lines.size();
  }
  // Drops the lines stamped before `since` (and their advisor calls),
  // keeping the order of the rest.
  void dropBefore(TimePoint since);
  std::size_t bytes() const {
    return lines.capacity() * sizeof(LineRecord) + advisors.capacity() * sizeof(CallRecord) +
           messages.capacity() * sizeof(SetMessage);
  }
};

}  // namespace kestrov::ClaudeLogScanner
