// Fetches one model file into its place: into a partial file beside the
// target, resumed from what the partial file already holds, retried while the
// connection keeps breaking (a lasting refusal, a 4xx, ends it at once), checked against the manifest's size and SHA-256
// digest, and finally renamed over the target. A download worker calls
// `download_model_file`; the install reuses the checks on files already in
// place and `download_error_text` on every failure reason.
//
// Thread safety: several transfers of one install run at once on different
// jobs and share the client, the stop flag and the channel. The stop flag is
// only read here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "model_download/download_messages.h"
#include "model_download/http_client.h"
#include "model_download/model_manifest.h"

namespace qv::model_download {

inline constexpr const char* kDownloadCancelledText = "Model download was cancelled.";
inline constexpr std::size_t kTransferBufferBytes = 256 * 1024;
inline constexpr std::chrono::milliseconds kProgressInterval{250};

// Set once to stop every transfer of a download; never cleared.
using DownloadStopFlag = std::atomic<bool>;

// The waits and the clock of the download's retry and progress rules, so that
// tests can run them without waiting.
struct DownloadPacing {
  // default: sleep, cut short once `stop` (when given) is set
  std::function<void(std::chrono::milliseconds, const std::atomic<bool>* stop)> pause;
  std::function<std::chrono::steady_clock::time_point()> now;  // default: steady clock
  static DownloadPacing real_time();
};

// The partial file of a target: "<name>.download" beside it, or
// "model-file.download" when the target has no usable name.
std::filesystem::path partial_file_path(const std::filesystem::path& target);

// Fetches, checks and installs one file; returns the installed length.
Result<std::uint64_t> download_model_file(const HttpClient& client, const ModelDownloadJob& job,
                                          const DownloadStopFlag& stop, const DownloadMessageSender& sender,
                                          const DownloadPacing& pacing);

// What every request of one file's transfer shares. Not owned.
struct TransferContext {
  const HttpClient& client;
  const DownloadStopFlag& stop;
  const DownloadMessageSender& sender;
  const DownloadPacing& pacing;
};

// One request: bytes [start, end] (end inclusive; open-ended without one) of
// `url`, appended to the partial file. `entry_path` names the file in
// progress messages.
struct RangeRequest {
  std::string url;
  std::filesystem::path partial;
  std::string entry_path;
  std::uint64_t start = 0;
  std::optional<std::uint64_t> end;
  std::optional<std::uint64_t> expected_size;
};

// `lasting`, when given, is set when the server refused the request in a way
// another attempt would meet again (is_lasting_http_refusal).
Status download_range(const TransferContext& context, const RangeRequest& request, bool* lasting = nullptr);

// The file's length against the entry's size_bytes (no size: success).
Status file_size_check(const std::filesystem::path& path, const RemoteModelFile& entry);

// file_size_check, then the file's SHA-256 against the entry's digest (none:
// success).
Status file_sha256_check(const std::filesystem::path& path, const RemoteModelFile& entry);

// The lower-case hexadecimal SHA-256 of a file, read in 256 KiB pieces.
Result<std::string> file_sha256_hex(const std::filesystem::path& path);

// Adds the advice to retry to a text that reports a TLS connection cut in the
// middle of a transfer; any other text is returned unchanged.
std::string download_error_text(std::string_view text);

// Sends FileProgress; a closed channel is ignored.
void report_file_progress(const DownloadMessageSender& sender, const std::string& entry_path, std::uint64_t bytes);

}  // namespace qv::model_download
