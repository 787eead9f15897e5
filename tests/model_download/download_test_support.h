// Helpers shared by the download tests: deterministic file contents, their
// digests, a pacing that records pauses instead of sleeping, and draining the
// message channel.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "model_download/download_messages.h"
#include "model_download/model_file_transfer.h"

namespace qv::testing {

using model_download::DownloadMessageChannel;
using model_download::DownloadPacing;
using model_download::ModelDownloadMessage;

// `size` bytes of a repeating but not periodic-by-256 pattern.
inline std::string model_bytes(std::size_t size, unsigned seed = 1) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + seed * 13 + i / 251) % 256);
  return bytes;
}

inline std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

// Pauses are recorded, not slept; the clock is real.
class RecordedPauses {
 public:
  DownloadPacing pacing() {
    return DownloadPacing{[this](std::chrono::milliseconds wait, const std::atomic<bool>*) {
                            std::function<void()> hook;
                            {
                              std::lock_guard lock(mutex_);
                              pauses_.push_back(wait.count());
                              hook = during_pause_;
                            }
                            if (hook) hook();
                          },
                          [] { return std::chrono::steady_clock::now(); }};
  }
  // Runs inside every later pause (a cancel arriving while backing off).
  void during_pause(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    during_pause_ = std::move(hook);
  }
  std::vector<long> pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<long> pauses_;
  std::function<void()> during_pause_;
};

// Everything queued on the channel right now.
inline std::vector<ModelDownloadMessage> drain(DownloadMessageChannel& channel) {
  std::vector<ModelDownloadMessage> messages;
  ModelDownloadMessage message;
  while (channel.receive(std::chrono::milliseconds(0), message) == DownloadMessageChannel::Wait::message) {
    messages.push_back(message);
  }
  return messages;
}

}  // namespace qv::testing
