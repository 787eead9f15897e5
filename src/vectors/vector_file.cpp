// Loading one vector file (see vector_file.h).
#include "vectors/vector_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/fd_io.h"
#include "core/os_error.h"
#include "core/unicode.h"
#include "core/unique_fd.h"
#include "vectors/fast_batch_parser.h"
#include "vectors/mapped_buffer.h"
#include "vectors/vector_layout.h"
#include "vectors/vector_record_reader.h"

namespace qv::vectors {
namespace {

// The text an invalid-UTF-8 bucket file fails with, like any other read error.
constexpr std::string_view kInvalidUtf8Text = "stream did not contain valid UTF-8";

// Appends the whole file to `out`, taking a read that returns less than the free room as the end
// of the file. UniqueFd closes the descriptor on every return path.
Status read_file_bytes(const std::filesystem::path& path, MappedBuffer& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error_text(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  // One byte more than the reported size, so a file that grew since is
  // noticed and read to its end.
  out.reserve(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1);
  for (;;) {
    // Reached with a full buffer only when the file is longer than first reported. Doubling works
    // because the extra byte reserved above means the capacity never starts at zero.
    if (out.size() == out.capacity()) out.reserve(out.size() * 2);
    const std::size_t room = out.capacity() - out.size();
    const ReadAllResult got = read_all(fd.get(), out.data() + out.size(), room);
    if (got.error != 0) return fail(os_error_text(got.error));
    out.grow(got.count);
    if (got.count < room) return {};
  }
}

// Whole-file UTF-8 check; vector files are almost all ASCII, so eight bytes
// are checked at once until a non-ASCII byte shows up.
bool is_valid_utf8_text(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p != end) {
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      // The mask picks the top bit of each of the eight bytes, which is set only in non-ASCII
      // ones. The result does not depend on byte order, and memcpy allows any alignment of p.
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    // Only a non-ASCII byte gets here. The decoder checks one code point, and its length moves p
    // to the next, so p always stands at the start of a character.
    const std::size_t offset = static_cast<std::size_t>(p - text.data());
    const DecodedCodePoint decoded = decode_utf8(text, offset);
    if (!decoded.valid) return false;
    p += decoded.length;
  }
  return true;
}

bool is_ascii_white_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); }

// Avoids the full Unicode trim when both end bytes are ASCII and not white space. A non-ASCII end
// byte may belong to a Unicode space, so such a line takes the slow path.
std::string_view trim_line(std::string_view line) {
  if (line.empty()) return line;
  const unsigned char first = static_cast<unsigned char>(line.front());
  const unsigned char last = static_cast<unsigned char>(line.back());
  // The common case: the line starts with '{' and ends with '}'.
  if (first < 0x80 && last < 0x80 && !is_ascii_white_space(first) && !is_ascii_white_space(last)) return line;
  return trim_white_space(line);
}

// True when `line` (no line feed) holds nothing or one batch that reads.
bool bucket_line_reads(std::string_view line) {
  if (!is_valid_utf8_text(line)) return false;
  line = trim_line(line);
  if (line.empty()) return true;
  VectorBlockBuilder scratch;
  if (parse_compact_records(line, scratch)) return true;
  return read_vector_append_batch(line).ok();
}

// Collects the batches of all lines in one builder, so the block keeps file order across lines.
// The first unreadable line ends the call and discards what was gathered.
Result<std::shared_ptr<const VectorBlock>> parse_bucket_lines(std::string_view content, std::string_view display_path) {
  VectorBlockBuilder builder;
  builder.reserve_for_text(content.size());
  std::size_t line_number = 0;
  std::size_t start = 0;
  while (start < content.size()) {
    ++line_number;
    std::size_t end = content.find('\n', start);
    // For "a\nb" the first round has end 1 and next 2; the second finds no feed, so end and next
    // both become 3 and the loop stops after it.
    std::size_t next = end == std::string_view::npos ? content.size() : end + 1;
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    start = next;
    // An end equal to the content size means no line feed was found, and only a CR directly before
    // a feed is part of the line ending.
    if (end != content.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_line(line);
    if (line.empty()) continue;
    if (parse_compact_records(line, builder)) continue;
    // The strict reader starts the line again from its beginning, so the fast parser must leave no
    // records of a declined line in the builder, or they would appear twice.
    auto batch = read_vector_append_batch(line);
    if (!batch.ok()) {
      return fail("failed to parse vector append batch " + std::to_string(line_number) + " in " +
                  std::string(display_path) + ": " + batch.error());
    }
    for (const VectorRecord& record : batch->records) builder.add(record);
  }
  return builder.finish();
}

Result<std::shared_ptr<const VectorBlock>> parse_shard(std::string_view content) {
  VectorBlockBuilder builder;
  builder.reserve_for_text(content.size());
  // A shard is one object, so it is handed over whole, with no line splitting or trimming, and a
  // failure carries no line number.
  if (!parse_compact_records(content, builder)) {
    QV_TRY(VectorShard shard, read_vector_shard(content));
    for (const VectorRecord& record : shard.records) builder.add(record);
  }
  return builder.finish();
}

}  // namespace

bool unterminated_bucket_tail_reads(std::string_view tail) { return bucket_line_reads(tail); }

// For "{}\n{" the last feed is at 2, so the tail starts at 3; "{" does not read and the result is
// 3. Without any feed the tail is the whole content, and if that does not read the result is 0.
// Content ending in a feed is accepted whole without parsing, leaving bad complete lines to the
// parser.
std::size_t complete_bucket_content_length(std::string_view content) {
  if (content.empty() || content.back() == '\n') return content.size();
  const std::size_t last_feed = content.rfind('\n');
  const std::size_t tail_start = last_feed == std::string_view::npos ? 0 : last_feed + 1;
  if (bucket_line_reads(content.substr(tail_start))) return content.size();
  return tail_start;
}

VectorFileKind vector_file_kind(const std::filesystem::path& path) {
  return is_ndjson_path(path) ? VectorFileKind::kBuckets : VectorFileKind::kShard;
}

Result<std::shared_ptr<const VectorBlock>> parse_vector_file_content(std::string_view content, VectorFileKind kind,
                                                                     std::string_view display_path) {
  if (kind == VectorFileKind::kBuckets) return parse_bucket_lines(content, display_path);
  return parse_shard(content);
}

// Reads the file into mapped memory and parses from there. The builder copies texts and floats, so
// the block does not depend on `bytes` once this returns.
Result<std::shared_ptr<const VectorBlock>> load_vector_block(const std::filesystem::path& path) {
  try {
    if (!read_file_metadata(path).metadata) return VectorBlockBuilder().finish();
    MappedBuffer bytes;
    QV_TRY_STATUS(read_file_bytes(path, bytes));
    const VectorFileKind kind = vector_file_kind(path);
    std::string_view content = bytes.view();
    if (kind == VectorFileKind::kBuckets) {
      // The unfinished tail is cut before the UTF-8 check: an append stopped inside a multi-byte
      // character would otherwise make the whole file fail instead of just losing that tail.
      content = content.substr(0, complete_bucket_content_length(content));
      if (!is_valid_utf8_text(content)) return fail(std::string(kInvalidUtf8Text));
    }
    return parse_vector_file_content(content, kind, path.string());
  } catch (const std::bad_alloc&) {
    return fail(os_error_text(ENOMEM));
  }
}

Result<std::vector<VectorRecord>> load_vector_file(const std::filesystem::path& path) {
  // Stays outside the try block because load_vector_block turns its own allocation failures into
  // an error; only the copying into records below needs the catch.
  QV_TRY(auto block, load_vector_block(path));
  try {
    return block->to_records();
  } catch (const std::bad_alloc&) {
    return fail(os_error_text(ENOMEM));
  }
}

}  // namespace qv::vectors
