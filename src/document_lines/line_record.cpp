/*
 * Stores a node's put-aside line in a spool as a 20-byte header, then its name, before and after
 * texts back to back with no separators. The header's lengths are the only thing that tells where
 * one text ends, so writing and both ways of reading must keep the same field order. Content bytes
 * are not here, only their count.
 */
#include "document_lines/line_record.h"

#include <cstring>

namespace {

// Three 32-bit lengths and the content's 64-bit length, in host order: the
// spool never leaves this process.
struct RecordHeader {
  std::uint32_t name = 0;
  std::uint32_t before = 0;
  std::uint32_t after = 0;
  std::uint64_t content = 0;
};

// Summed field by field, 12 + 8 = 20, so that padding the compiler may put before the 64-bit
// member never reaches the spool.
constexpr std::size_t kHeaderBytes = 3 * sizeof(std::uint32_t) + sizeof(std::uint64_t);

std::string header_bytes(const LineRecord& record) {
  RecordHeader header{static_cast<std::uint32_t>(record.name.size()),
                      static_cast<std::uint32_t>(record.before.size()),
                      static_cast<std::uint32_t>(record.after.size()), record.content_length};
  std::string bytes(kHeaderBytes, '\0');
  std::memcpy(bytes.data(), &header.name, 4);
  std::memcpy(bytes.data() + 4, &header.before, 4);
  std::memcpy(bytes.data() + 8, &header.after, 4);
  std::memcpy(bytes.data() + 12, &header.content, 8);
  return bytes;
}

RecordHeader parse_header(const char* bytes) {
  RecordHeader header;
  std::memcpy(&header.name, bytes, 4);
  std::memcpy(&header.before, bytes + 4, 4);
  std::memcpy(&header.after, bytes + 8, 4);
  std::memcpy(&header.content, bytes + 12, 8);
  return header;
}

void size_record(LineRecord& record, const RecordHeader& header) {
  record.name.resize(header.name);
  record.before.resize(header.before);
  record.after.resize(header.after);
  record.content_length = header.content;
}

}  // namespace

void append_record(Spool& spool, const LineRecord& record) {
  spool_append(spool, header_bytes(record));
  spool_append(spool, record.name);
  spool_append(spool, record.before);
  spool_append(spool, record.after);
}

// The texts are read straight into strings sized from the header, so on false the record may be
// left partly filled.
bool read_record(Spool& spool, LineRecord& record) {
  char header[kHeaderBytes];
  if (!spool_read(spool, header, kHeaderBytes)) return false;
  size_record(record, parse_header(header));
  return spool_read(spool, record.name.data(), record.name.size()) &&
         spool_read(spool, record.before.data(), record.before.size()) &&
         spool_read(spool, record.after.data(), record.after.size());
}

bool read_record_at(Spool& spool, std::uint64_t offset, LineRecord& record) {
  char header[kHeaderBytes];
  if (!spool_read_at(spool, offset, header, kHeaderBytes)) return false;
  RecordHeader sizes = parse_header(header);
  size_record(record, sizes);
  // One read fetches all three texts. With lengths 5, 30 and 2, 37 bytes are read at offset + 20,
  // and before starts at 5, after at 35. Widening the first length keeps the sums from wrapping at
  // 32 bits.
  std::string body(std::size_t{sizes.name} + sizes.before + sizes.after, '\0');
  if (!spool_read_at(spool, offset + kHeaderBytes, body.data(), body.size())) return false;
  record.name.assign(body, 0, sizes.name);
  record.before.assign(body, sizes.name, sizes.before);
  record.after.assign(body, std::size_t{sizes.name} + sizes.before, sizes.after);
  return true;
}
