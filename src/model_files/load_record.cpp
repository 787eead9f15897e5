// The load check record of a model directory; see load_record.h.
#include "model_files/load_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>
#include <string_view>

#include "core/fd_io.h"
#include "core/os_error.h"
#include "core/unique_fd.h"
#include "core/whole_file.h"

namespace qv::model_files {
namespace {

namespace fs = std::filesystem;

// read_load_record compares the whole first line with this text and treats any difference as no
// record, so changing it makes every record already on disk unreadable.
constexpr std::string_view kHeader = "quorvel-load-check 1";

// Two seconds and 5 ns give 2'000'000'005. The cast comes before the multiplication so that the
// product is computed in 64 bits.
std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// Accepts the text only when the number fills it: from_chars stops at the first character that
// does not fit, so "12x" leaves `end` short of the text's end. Empty text and values out of range
// for `Number` come back as an error.
template <typename Number>
bool parse_number(std::string_view text, Number& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// Gives one part more than there are separators: "a\n" yields "a" and "", and empty text yields
// one empty part. The parts are views into `text`, whose characters must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

std::optional<std::vector<ModelFileStamp>> stamp_model_files(const fs::path& model_dir,
                                                             const std::vector<std::string>& names) {
  std::vector<ModelFileStamp> stamps;
  stamps.reserve(names.size());
  for (const std::string& name : names) {
    struct stat info {};
    if (::stat((model_dir / name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    stamps.push_back({name, static_cast<std::uint64_t>(info.st_size), static_cast<std::uint64_t>(info.st_ino),
                      nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)});
  }
  return stamps;
}

std::optional<LoadRecord> read_load_record(const fs::path& model_dir) {
  auto text = read_whole_file(model_dir / kLoadRecordFile);
  if (!text.ok()) return std::nullopt;
  // The views point into `text`, so whatever the record keeps is copied into strings below. The
  // smallest accepted record is three lines plus the empty part after the last line break, four
  // parts in all, and covers no files.
  std::vector<std::string_view> lines = split(*text, '\n');
  // The writer ends every line, the last one too.
  if (lines.size() < 4 || !lines.back().empty() || lines[0] != kHeader) return std::nullopt;
  // Left in, the empty last part would be parsed as a file line and reject the record.
  lines.pop_back();
  LoadRecord record;
  if (lines[1] == "loads") {
    record.loads = true;
  } else if (lines[1] != "fails") {
    return std::nullopt;
  }
  record.failure = std::string(lines[2]);
  for (std::size_t i = 3; i < lines.size(); ++i) {
    const std::vector<std::string_view> fields = split(lines[i], '\t');
    ModelFileStamp stamp;
    // One malformed line discards the whole record, because a partial file list could not be
    // compared with fresh stamps.
    if (fields.size() != 5 || fields[0].empty() || !parse_number(fields[1], stamp.size) ||
        !parse_number(fields[2], stamp.inode) || !parse_number(fields[3], stamp.modified_ns) ||
        !parse_number(fields[4], stamp.changed_ns)) {
      return std::nullopt;
    }
    stamp.name = std::string(fields[0]);
    record.files.push_back(std::move(stamp));
  }
  return record;
}

Status write_load_record(const fs::path& model_dir, const LoadRecord& record) {
  std::ostringstream text;
  // The reader expects the failure text on exactly one line, so line breaks become spaces: "a\nb"
  // is stored as "a b" and reads back that way.
  std::string failure = record.failure;
  for (char& c : failure) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  text << kHeader << '\n' << (record.loads ? "loads" : "fails") << '\n' << failure << '\n';
  for (const ModelFileStamp& file : record.files) {
    text << file.name << '\t' << file.size << '\t' << file.inode << '\t' << file.modified_ns << '\t'
         << file.changed_ns << '\n';
  }
  const std::string bytes = text.str();
  const fs::path target = model_dir / kLoadRecordFile;
  // The temporary file lies in the same directory so that the rename stays within one file system,
  // and the process id keeps two processes from writing to the same one.
  const fs::path temp = model_dir / (std::string(kLoadRecordFile) + ".tmp-" + std::to_string(::getpid()));
  {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return fail(os_error_text(errno));
    // write_all gives 0 on success; otherwise the value is either the no-progress marker, which
    // has its own text, or a system error code.
    if (const int written = write_all(fd.get(), bytes); written != 0) {
      ::unlink(temp.c_str());
      return fail(written == kWriteMadeNoProgress ? std::string(kWriteMadeNoProgressText) : os_error_text(written));
    }
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    const int failure_code = errno;
    ::unlink(temp.c_str());
    return fail(os_error_text(failure_code));
  }
  return {};
}

}  // namespace qv::model_files
