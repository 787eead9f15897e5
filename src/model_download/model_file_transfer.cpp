/*
 * Moves a model's bytes from the HTTP client's callbacks into a partial file on disk and turns
 * that file into the installed one. `download_model_file` drives it: it measures the partial file,
 * has `download_range` request what is absent, and measures again, so the length on disk, not a
 * counter, decides where the next request starts. `RetryRule` sits between attempts and either
 * waits or ends the transfer. Once the loop ends, the size and digest checks run on the partial
 * file, and only then is it renamed over the target. The stop flag is polled between these steps
 * and during requests and pauses.
 */
#include "model_download/model_file_transfer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "core/fd_io.h"
#include "core/os_error.h"
#include "core/unicode.h"
#include "core/unique_fd.h"

namespace qv::model_download {

namespace fs = std::filesystem;

namespace {

// The give-up test is "greater than", so five failures in a row without progress are tolerated and
// the sixth ends the transfer.
constexpr unsigned kMaxFailuresWithoutProgress = 5;
// Also serves as a marker: `download_error_text` looks for this exact text to tell that the advice
// has already been added.
constexpr const char* kResumeAdvice = "Retry will resume from the partial file.";

// How TLS layers report a connection cut in the middle of a record: the first
// is another TLS stack's wording, the others are how OpenSSL, which libcurl
// uses here, words the same condition.
constexpr std::array<std::string_view, 3> kInterruptedTlsPhrases = {
    "cannot decrypt peer's message",
    "unexpected eof while reading",
    "decryption failed or bad record mac",
};

// Length of a file, none when it is gone or unreadable.
std::optional<std::uint64_t> file_length(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

// If the removal fails the file simply stays; the download loop measures the partial file again
// after an attempt, so it goes by what is really there.
void remove_ignoring_failure(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Closes `file` now and reports the close's own failure (a late write error).
Status close_reporting_failure(UniqueFd& file) {
  // EINTR counts as closed: on Linux the descriptor is already released then, and closing it again
  // could hit one that another thread has just opened.
  const int error = file.close();
  if (error != 0 && error != EINTR) return fail(os_error_text(error));
  return ok_status();
}

// `kWriteMadeNoProgress` is a marker of `write_all` with its own text, so it is tested before the
// value is treated as an errno.
Status write_bytes(int fd, std::string_view bytes) {
  const int error = write_all(fd, bytes);
  if (error == kWriteMadeNoProgress) return fail(std::string(kWriteMadeNoProgressText));
  if (error != 0) return fail(os_error_text(error));
  return ok_status();
}

// The retry rule: after a failed request, decide whether to give up, and
// otherwise wait before the next attempt. Progress means holding bytes beyond
// the most the partial file ever held: a server that ignores ranges makes us
// delete the partial file and fetch the same first bytes again, which must
// not count as progress, or such a loop would never end.
class RetryRule {
 public:
  // `initial_start` is what the partial file held before the first request, so bytes left by an
  // earlier run do not count as progress.
  RetryRule(const DownloadPacing& pacing, std::uint64_t initial_start)
      : pacing_(pacing), best_start_(initial_start) {}

  // Success means "try again", a failure is the transfer's final error. Example: with a best of
  // 1000 bytes, a deleted partial file that grows back to 800 still counts as a failure without
  // progress; reaching 1001 resets the count.
  Status after_failure(std::uint64_t new_start, const std::string& error, const DownloadStopFlag& stop) {
    if (new_start > best_start_) {
      best_start_ = new_start;
      failures_without_progress_ = 0;
    } else {
      ++failures_without_progress_;
      if (failures_without_progress_ > kMaxFailuresWithoutProgress) {
        return fail("Model download was interrupted repeatedly after " + std::to_string(new_start) +
                    " bytes: " + download_error_text(error) + ". " + kResumeAdvice);
      }
    }
    // A stopped download has nothing to wait for.
    if (stop.load()) return fail(kDownloadCancelledText);
    // The pause doubles up to a cap: 250 ms after a failure with progress or the first without,
    // then 500, 1000, 2000 and again 2000 ms for the fifth.
    unsigned exponent = std::min(failures_without_progress_ == 0 ? 0u : failures_without_progress_ - 1, 3u);
    pacing_.pause(std::chrono::milliseconds(250) * (1u << exponent), &stop);
    // A cancel during the pause ends the transfer before another request.
    if (stop.load()) return fail(kDownloadCancelledText);
    return ok_status();
  }

 private:
  // Held by reference, so the pacing must outlive the rule.
  const DownloadPacing& pacing_;
  std::uint64_t best_start_;
  unsigned failures_without_progress_ = 0;
};

}  // namespace

DownloadPacing DownloadPacing::real_time() {
  return DownloadPacing{[](std::chrono::milliseconds wait, const DownloadStopFlag* stop) {
                          // The stop flag cannot wake a sleeper, so the pause is
                          // slept in short slices.
                          constexpr std::chrono::milliseconds kSlice{10};
                          // The deadline is fixed once, so slices that oversleep do not add up to
                          // a longer pause.
                          const auto until = std::chrono::steady_clock::now() + wait;
                          for (;;) {
                            if (stop != nullptr && stop->load()) return;
                            const auto now = std::chrono::steady_clock::now();
                            if (now >= until) return;
                            // The last slice is cut to the time that remains; a cancel is noticed
                            // after about one slice.
                            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now,
                                                                                                     kSlice));
                          }
                        },
                        [] { return std::chrono::steady_clock::now(); }};
}

namespace {

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"), as a 206 answer to one range states it.
struct ContentRange {
  // Both positions count from zero and are inclusive, so a range covers last - first + 1 bytes;
  // `total` stays empty for "*".
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
};

// Accepts digits only, without sign or spaces. The limit of 19 digits rules out overflow, since
// 9999999999999999999 still fits in 64 bits; longer numbers are refused, even those that would
// fit.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::optional<ContentRange> parse_content_range(std::string_view text) {
  constexpr std::string_view kUnit = "bytes ";
  if (text.size() < kUnit.size()) return std::nullopt;
  for (std::size_t i = 0; i < kUnit.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kUnit[i]) return std::nullopt;
  }
  text.remove_prefix(kUnit.size());
  const std::size_t dash = text.find('-');
  const std::size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  const auto first = parse_decimal(text.substr(0, dash));
  const auto last = parse_decimal(text.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  const std::string_view total = text.substr(slash + 1);
  if (total != "*") {
    range.total = parse_decimal(total);
    // Positions count from zero, so a total of 200 allows a last byte of 199 at most.
    if (!range.total || *range.total <= *last) return std::nullopt;
  }
  return range;
}

// Whether a 206 answer holds the bytes asked for: a server or proxy that
// answers with other bytes would splice them into the partial file for good.
// The answer must start at `start` and run to `end` (or to the end of the
// file, when that comes first); a resumed file must still have the size the
// partial file was begun with.
bool range_answer_matches(const std::optional<std::string>& header, std::uint64_t start,
                          const std::optional<std::uint64_t>& end, const std::optional<std::uint64_t>& expected_size) {
  if (!header) return false;
  const auto range = parse_content_range(*header);
  if (!range || range->first != start) return false;
  // The addition cannot wrap, because `parse_decimal` lets through 19 digits at most.
  const bool ends_at_file_end = range->total && range->last + 1 == *range->total;
  // With an `end`, the answer may stop early only where the file itself ends: for 500-999,
  // "500-799/800" passes and "500-799/1000" does not, nor does one running past 999. Without an
  // `end`, a stated total must be reached, while an unknown total is accepted.
  if (end ? (range->last != *end && !(ends_at_file_end && range->last < *end)) : (range->total && !ends_at_file_end)) {
    return false;
  }
  // A different total means the file on the server has changed since the partial file was begun,
  // so appending would join two versions.
  if (start > 0 && range->total && expected_size && *range->total != *expected_size) return false;
  return true;
}

}  // namespace

// Staying in the target's directory lets the final step be a plain rename. For example,
// "model.bin" is fetched into "model.bin.download".
fs::path partial_file_path(const fs::path& target) {
  std::string name = target.filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = "model-file";
  return target.parent_path() / (name + ".download");
}

// Testing for the advice first makes repeated calls harmless, as an error text can pass through
// here more than once on its way up.
std::string download_error_text(std::string_view text) {
  if (text.find(kResumeAdvice) != std::string_view::npos) return std::string(text);
  for (std::string_view phrase : kInterruptedTlsPhrases) {
    if (text.find(phrase) != std::string_view::npos) {
      return std::string(text) + ". The HTTPS connection was interrupted while downloading. " + kResumeAdvice;
    }
  }
  return std::string(text);
}

void report_file_progress(const DownloadMessageSender& sender, const std::string& entry_path, std::uint64_t bytes) {
  sender.send(FileProgress{entry_path, bytes});
}

// `start` must equal the partial file's length when it is above zero, because the file is opened
// for appending and bytes land at its end whatever `start` says. Pieces written before a failure
// stay in the file, which is what lets the caller resume by measuring it.
Status download_range(const TransferContext& context, const RangeRequest& request, bool* lasting) {
  const HttpClient& client = context.client;
  const DownloadStopFlag& stop = context.stop;
  const DownloadMessageSender& sender = context.sender;
  const DownloadPacing& pacing = context.pacing;
  const std::string& url = request.url;
  const fs::path& partial = request.partial;
  const std::string& entry_path = request.entry_path;
  const std::uint64_t start = request.start;
  const std::optional<std::uint64_t>& end = request.end;
  const std::optional<std::uint64_t>& expected_size = request.expected_size;
  if (stop.load()) return fail(kDownloadCancelledText);

  std::vector<std::string> headers;
  // Range positions are inclusive, so a file of 1000 bytes is asked for as 0-999. With neither an
  // `end` nor a `start` above zero no header is sent, and the whole file is requested.
  if (end) {
    headers.push_back("Range: bytes=" + std::to_string(start) + "-" + std::to_string(*end));
  } else if (start > 0) {
    headers.push_back("Range: bytes=" + std::to_string(start) + "-");
  }

  // Opened only once a response has been accepted, so a request that fails earlier leaves the
  // partial file's bytes as they were.
  UniqueFd file;
  // Position in the whole file, not in this response: it begins at `start` and names the next byte
  // to be written.
  std::uint64_t offset = start;
  long response_status = 0;
  auto last_progress = pacing.now();

  HttpCallbacks callbacks;
  callbacks.on_response = [&](const HttpResponseHead& head) -> Status {
    const long status = head.status;
    response_status = status;
    // Any other status, such as 200, would bring the file from its first byte and append it behind
    // the bytes already held. Deleting the partial file makes the next attempt start from zero,
    // where a 200 is acceptable.
    if (start > 0 && status != 206) {
      remove_ignoring_failure(partial);
      return fail("server did not honor range resume request for " + url + "; restarting partial download");
    }
    if (status == 206 && !headers.empty() && !range_answer_matches(head.content_range, start, end, expected_size)) {
      remove_ignoring_failure(partial);
      return fail("server answered range request for " + url + " with " +
                  (head.content_range ? "bytes " + *head.content_range : std::string("no Content-Range")) +
                  "; restarting partial download");
    }
    // A resume appends to what is there; a start at zero drops leftover content, which would
    // otherwise remain behind a shorter body.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (start > 0 ? O_APPEND : O_TRUNC);
    int fd = ::open(partial.c_str(), flags, 0644);
    if (fd < 0) return fail(os_error_text(errno));
    file.reset(fd);
    report_file_progress(sender, entry_path, offset);
    last_progress = pacing.now();
    return ok_status();
  };
  callbacks.on_body = [&](std::string_view bytes) -> Status {
    if (stop.load()) return fail(kDownloadCancelledText);
    // Equivalent to offset + size > expected, but without an overflow; the first test keeps the
    // subtraction from wrapping. With 1000 expected and 900 held, a piece of 101 bytes fails since
    // 900 > 899. The test precedes the write, so the surplus piece does not reach the file.
    if (expected_size && (bytes.size() > *expected_size || offset > *expected_size - bytes.size())) {
      return fail("downloaded more bytes than expected for " + url + ": expected " + std::to_string(*expected_size));
    }
    QV_TRY_STATUS(write_bytes(file.get(), bytes));
    offset += bytes.size();
    auto now = pacing.now();
    // Limits reports to one per `kProgressInterval`; the report after the request covers bytes
    // that arrived since the last one.
    if (now - last_progress >= kProgressInterval) {
      report_file_progress(sender, entry_path, offset);
      last_progress = now;
    }
    return ok_status();
  };
  callbacks.should_stop = [&] { return stop.load(); };

  HttpOutcome outcome = client.get(url, headers, callbacks);
  // Taken before the close, since the open descriptor is the sign that `on_response` accepted a
  // response.
  const bool response_seen = file.valid();
  // The file is closed on failed requests too, before the caller measures it. If both the request
  // and the close failed, the request's error is the one returned.
  Status closed = close_reporting_failure(file);
  if (outcome.failure) {
    switch (outcome.failure->kind) {
      case HttpFailureKind::request:
        // Written for this kind of failure only, so the caller must set it to false beforehand. A
        // 404 sets it to true; a 503, a 408 or a lost connection, to false.
        if (lasting != nullptr) *lasting = is_lasting_http_refusal(outcome.status);
        return fail(download_error_text("failed to download model file " + url + ": " + outcome.failure->message));
      case HttpFailureKind::body:
        return fail(download_error_text("failed reading model file stream " + url + ": " + outcome.failure->message));
      case HttpFailureKind::callback:
        return fail(outcome.failure->message);
      case HttpFailureKind::stopped:
        return fail(kDownloadCancelledText);
    }
  }
  QV_TRY_STATUS(closed);
  if (!response_seen) {
    // Success without a response cannot happen; treat it as an empty body.
    QV_TRY_STATUS(callbacks.on_response(HttpResponseHead{outcome.status, std::nullopt}));
    QV_TRY_STATUS(close_reporting_failure(file));
  }

  report_file_progress(sender, entry_path, offset);
  // `offset` is one past the last byte written, so a range ending at 999 is complete at 1000. The
  // message names the last byte received, with zero guarded against wrapping.
  if (response_status == 206 && end && offset <= *end) {
    return fail("connection closed before requested range completed for " + url + ": expected through byte " +
                std::to_string(*end) + ", got " + std::to_string(offset == 0 ? 0 : offset - 1));
  }
  // A server may ignore the range and send the whole file, in which case the expected size is the
  // measure instead of `end`.
  if (response_status != 206 && expected_size && offset < *expected_size) {
    return fail("connection closed before model file completed for " + url + ": expected " +
                std::to_string(*expected_size) + ", got " + std::to_string(offset));
  }
  return ok_status();
}

Status file_size_check(const fs::path& path, const RemoteModelFile& entry) {
  if (!entry.size_bytes) return ok_status();
  std::error_code ec;
  auto length = fs::file_size(path, ec);
  if (ec) return fail(ec.message());
  if (length != *entry.size_bytes) {
    return fail("Size mismatch for " + entry.path + ": expected " + std::to_string(*entry.size_bytes) + ", got " +
                std::to_string(length) + " bytes.");
  }
  return ok_status();
}

Result<std::string> file_sha256_hex(const fs::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return fail(os_error_text(errno));

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return fail("failed to start a SHA-256 digest");
  }
  std::vector<char> buffer(kTransferBufferBytes);
  while (true) {
    const ReadAllResult got = read_all(file.get(), buffer.data(), buffer.size());
    if (got.error != 0) return fail(os_error_text(got.error));
    EVP_DigestUpdate(context.get(), buffer.data(), got.count);
    // A count short of the buffer marks the end of the file; a file of exactly one buffer takes a
    // second pass that adds nothing.
    if (got.count < buffer.size()) break;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &digest_length) != 1) return fail("failed to finish a SHA-256 digest");

  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest_length * 2);
  for (unsigned int i = 0; i < digest_length; ++i) {
    // High half first: the byte 0xAF becomes "af".
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

Status file_sha256_check(const fs::path& path, const RemoteModelFile& entry) {
  // Comparing lengths is cheap and spares reading a whole file that cannot match.
  QV_TRY_STATUS(file_size_check(path, entry));
  auto expected = expected_sha256(entry);
  if (!expected) return ok_status();
  QV_TRY(std::string actual, file_sha256_hex(path));
  // An exact text comparison, so the expected digest has to be in lower case like the computed
  // one.
  if (actual != *expected) {
    return fail("SHA256 mismatch for " + entry.path + ": expected " + *expected + ", got " + actual + ".");
  }
  return ok_status();
}

// A cancel or a broken connection leaves the partial file for a later call to resume, whereas a
// failed verification deletes it. Concurrent calls need different targets, or they would write to
// the same partial file.
Result<std::uint64_t> download_model_file(const HttpClient& client, const ModelDownloadJob& job,
                                          const DownloadStopFlag& stop, const DownloadMessageSender& sender,
                                          const DownloadPacing& pacing) {
  const std::string& entry_path = job.entry.path;
  const TransferContext context{client, stop, sender, pacing};
  std::error_code ec;
  if (job.target_path.has_parent_path()) {
    fs::create_directories(job.target_path.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  const fs::path partial = partial_file_path(job.target_path);

  if (job.entry.size_bytes) {
    const std::uint64_t size = *job.entry.size_bytes;
    auto present = file_length(partial);
    // A partial file longer than the manifest's size cannot be a beginning of this file, so it is
    // dropped. One of exactly that size skips the loop and goes straight to the checks.
    if (present && *present > size) {
      remove_ignoring_failure(partial);
      present.reset();
    }
    std::uint64_t start = present ? std::min(*present, size) : 0;
    RetryRule retry(pacing, start);
    report_file_progress(sender, entry_path, start);
    while (start < size) {
      if (stop.load()) return fail(kDownloadCancelledText);
      bool lasting = false;
      // `size - 1` cannot wrap here, because the loop runs only while `start` is below `size`.
      Status attempt =
          download_range(context, RangeRequest{job.url, partial, entry_path, start, size - 1, size}, &lasting);
      // Returns before the retry rule, so a lasting refusal costs neither a pause nor further
      // requests.
      if (lasting) return std::move(attempt).take_error();
      // Read from disk because `download_range` may have deleted the partial file; a file that is
      // gone counts as zero and the next request starts over.
      std::uint64_t new_start = std::min(file_length(partial).value_or(0), size);
      if (attempt.ok() && new_start < size) {
        // An answer that ended without an error yet left the file short is a
        // failed attempt like any other, with its pause and its count.
        attempt = fail("connection closed before model file completed for " + job.url + ": expected " +
                       std::to_string(size) + ", got " + std::to_string(new_start));
      }
      if (!attempt.ok()) {
        report_file_progress(sender, entry_path, new_start);
        // Leaves the function when the rule gives up or the download is cancelled; otherwise the
        // loop goes on from the new length.
        QV_TRY_STATUS(retry.after_failure(new_start, attempt.error(), stop));
      }
      start = new_start;
    }
    report_file_progress(sender, entry_path, start);
    if (size == 0 && !file_length(partial)) {
      // An empty model file needs no request, but it must still exist to be
      // checked and moved into place.
      UniqueFd file(::open(partial.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      if (!file.valid()) return fail(os_error_text(errno));
      QV_TRY_STATUS(close_reporting_failure(file));
    }
  } else {
    // Without a size there is no length to aim for: the request is open-ended, and a request that
    // ends without an error is taken as the end of the file.
    std::uint64_t start = file_length(partial).value_or(0);
    RetryRule retry(pacing, start);
    report_file_progress(sender, entry_path, start);
    while (true) {
      if (stop.load()) return fail(kDownloadCancelledText);
      bool lasting = false;
      Status attempt = download_range(
          context, RangeRequest{job.url, partial, entry_path, start, std::nullopt, std::nullopt}, &lasting);
      if (lasting) return std::move(attempt).take_error();
      if (attempt.ok()) break;
      std::uint64_t new_start = file_length(partial).value_or(0);
      report_file_progress(sender, entry_path, new_start);
      QV_TRY_STATUS(retry.after_failure(new_start, attempt.error(), stop));
      start = new_start;
    }
  }

  QV_TRY_STATUS(file_size_check(partial, job.entry));
  if (stop.load()) return fail(kDownloadCancelledText);
  sender.send(FileVerifying{entry_path});
  Status verified = file_sha256_check(partial, job.entry);
  if (!verified.ok()) {
    // Whatever the partial file holds is not the file the manifest names (a
    // resume may have spliced two versions), so the next attempt starts over.
    remove_ignoring_failure(partial);
    return std::move(verified).take_error();
  }

  // `symlink_status` does not follow links, so a dangling link at the target is found too, and the
  // link itself is removed rather than what it points to.
  if (fs::exists(fs::symlink_status(job.target_path, ec))) {
    fs::remove(job.target_path, ec);
    if (ec) return fail(ec.message());
  }
  // The target appears under its name only at this point, after the checks have passed, so an
  // interrupted transfer does not leave a half-written file there.
  fs::rename(partial, job.target_path, ec);
  if (ec) return fail(ec.message());
  // If the length cannot be read after the rename, the job's own figure is returned instead of
  // failing a finished install.
  return file_length(job.target_path).value_or(job.ordering_size);
}

}  // namespace qv::model_download
