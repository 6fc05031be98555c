#include "usage/SqliteWriteAheadLog.hpp"

#include "platform/PositionalFile.hpp"

namespace kestrov {
namespace {

// The log's layout, as SQLite's file format documents it: a 32-byte header
// (magic, version, page size, checkpoint sequence, salts, checksums), then
// frames of a 24-byte header (page number, the database size in pages for a
// commit frame and 0 otherwise, the salts, checksums) and one page.
constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kFrameHeaderSize = 24;
constexpr std::uint32_t kMagicLittle = 0x377f0682;
constexpr std::uint32_t kMagicBig = 0x377f0683;
// A log grows past a few MiB only while its checkpoints are held up; past
// this the scanner finds changed rows by their stamps instead, rather than
// hold the frames in memory.
constexpr std::uint64_t kMaxFrameBytes = 16ull << 20;

// The b-tree page kinds: table leaf, table interior, index leaf, index
// interior.
constexpr unsigned char kTableLeaf = 13;
constexpr unsigned char kTableInterior = 5;
constexpr unsigned char kIndexLeaf = 10;
constexpr unsigned char kIndexInterior = 2;

std::uint32_t bigEndian32(std::string_view bytes, std::size_t at) {
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i]));
  };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

std::uint16_t bigEndian16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) << 8 |
                                    static_cast<unsigned char>(bytes[at + 1]));
}

// SQLite's variable-length integer at `at`: up to nine bytes, seven bits
// each and all eight in the ninth. nullopt when it runs past the end.
std::optional<std::uint64_t> varint(std::string_view bytes, std::size_t& at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 9; ++i) {
    if (at >= bytes.size()) return std::nullopt;
    auto byte = static_cast<unsigned char>(bytes[at++]);
    if (i == 8) return value << 8 | byte;
    value = value << 7 | (byte & 0x7f);
    if ((byte & 0x80) == 0) return value;
  }
  return value;
}

bool validPageSize(std::uint32_t size) {
  // A power of two from 512 to 65536; 65536 is written as 1.
  return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
}

}  // namespace

std::vector<std::int64_t> tableLeafRowids(std::string_view page, std::size_t headerOffset) {
  std::vector<std::int64_t> rowids;
  if (page.size() < headerOffset + 8 ||
      static_cast<unsigned char>(page[headerOffset]) != kTableLeaf) {
    return rowids;
  }
  std::uint16_t cells = bigEndian16(page, headerOffset + 3);
  for (std::size_t i = 0; i < cells; ++i) {
    std::size_t pointer = headerOffset + 8 + 2 * i;
    if (pointer + 2 > page.size()) break;
    std::size_t at = bigEndian16(page, pointer);
    // A cell: the payload's size, then the rowid.
    if (!varint(page, at)) break;
    std::optional<std::uint64_t> rowid = varint(page, at);
    if (!rowid) break;
    rowids.push_back(static_cast<std::int64_t>(*rowid));
  }
  return rowids;
}

WalChanges readWalChanges(const std::string& path, const std::optional<WalMark>& since) {
  WalChanges changes;
  std::optional<std::string> header = readFileRange(path, 0, kHeaderSize);
  if (!header || header->size() < kHeaderSize) return changes;
  std::uint32_t magic = bigEndian32(*header, 0);
  std::uint32_t pageSize = bigEndian32(*header, 8);
  if (pageSize == 1) pageSize = 65536;
  if ((magic != kMagicLittle && magic != kMagicBig) || !validPageSize(pageSize)) return changes;
  WalMark mark{bigEndian32(*header, 16), bigEndian32(*header, 20), pageSize, kHeaderSize};

  // From the earlier mark when the log is still the same generation;
  // otherwise from its first frame, to find the mark only.
  bool sameGeneration = since && since->salt1 == mark.salt1 && since->salt2 == mark.salt2 &&
                        since->pageSize == mark.pageSize;
  std::uint64_t start = sameGeneration ? since->committedEnd : kHeaderSize;
  std::optional<std::string> frames = readFileRange(path, start, kMaxFrameBytes + 1);
  if (!frames || frames->size() > kMaxFrameBytes) return changes;
  bool tells = sameGeneration;
  // A log shorter than the mark was cut: what lay past the mark is gone.
  if (tells && frames->empty() && start > kHeaderSize) {
    std::optional<std::string> last = readFileRange(path, start - 1, 1);
    tells = last && !last->empty();
  }

  std::vector<std::int64_t> rowids;
  const std::size_t frameSize = kFrameHeaderSize + pageSize;
  mark.committedEnd = start;
  for (std::size_t at = 0; at + frameSize <= frames->size(); at += frameSize) {
    std::string_view frame(frames->data() + at, frameSize);
    // A frame of another generation is left over from before the log
    // restarted: the log ends before it.
    if (bigEndian32(frame, 8) != mark.salt1 || bigEndian32(frame, 12) != mark.salt2) break;
    std::uint32_t pageNumber = bigEndian32(frame, 0);
    std::string_view page = frame.substr(kFrameHeaderSize);
    if (tells) {
      std::size_t headerOffset = pageNumber == 1 ? 100 : 0;
      auto kind = static_cast<unsigned char>(page[headerOffset]);
      if (kind == kTableLeaf) {
        std::vector<std::int64_t> onPage = tableLeafRowids(page, headerOffset);
        rowids.insert(rowids.end(), onPage.begin(), onPage.end());
      } else if (kind != kTableInterior && kind != kIndexLeaf && kind != kIndexInterior) {
        tells = false;
      }
    }
    if (bigEndian32(frame, 4) != 0) mark.committedEnd = start + at + frameSize;
  }
  // A log that restarted while it was read may have had frames replaced
  // under the read: the frames read say nothing then.
  std::optional<std::string> after = readFileRange(path, 0, kHeaderSize);
  if (!after || after->size() < kHeaderSize || after->compare(16, 8, *header, 16, 8) != 0) {
    return changes;
  }
  changes.mark = mark;
  if (tells) changes.rowids = std::move(rowids);
  return changes;
}

}  // namespace kestrov
