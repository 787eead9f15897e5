// The messages that the file transfers and their download workers send to the
// coordinator of a parallel download, and the channel that carries them.
//
// The channel has many senders and one receiver. It closes when the last
// sender is gone, so the coordinator learns that every worker has ended even
// when one of them could not say goodbye. Sending on a channel whose receiver
// is gone is silently ignored. All operations are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "core/sync.h"

namespace qv::model_download {

struct FileProgress {
  std::string path;  // the manifest entry's path as written
  std::uint64_t bytes = 0;  // length of the partial file reached so far
};
struct FileVerifying {
  std::string path;
};
struct FileCompleted {
  std::string path;
  std::uint64_t bytes = 0;  // final length of the installed file
};
struct FileFailed {
  std::string path;
  std::string error;
};
struct WorkerFinished {};

using ModelDownloadMessage = std::variant<FileProgress, FileVerifying, FileCompleted, FileFailed, WorkerFinished>;

class DownloadMessageChannel;

// One sending end. Copies count as further senders; the channel closes when
// the last copy is destroyed. A default-made sender sends nowhere.
class DownloadMessageSender {
 public:
  DownloadMessageSender() = default;
  DownloadMessageSender(const DownloadMessageSender& other);
  DownloadMessageSender& operator=(const DownloadMessageSender& other);
  DownloadMessageSender(DownloadMessageSender&& other) noexcept = default;
  DownloadMessageSender& operator=(DownloadMessageSender&& other) noexcept;
  ~DownloadMessageSender();

  // False when the receiver is gone (the message is dropped).
  bool send(ModelDownloadMessage message) const;

 private:
  friend class DownloadMessageChannel;
  explicit DownloadMessageSender(std::shared_ptr<DownloadMessageChannel> channel);
  void release();
  std::shared_ptr<DownloadMessageChannel> channel_;
};

class DownloadMessageChannel : public std::enable_shared_from_this<DownloadMessageChannel> {
 public:
  static std::shared_ptr<DownloadMessageChannel> create();

  // A new sender; the channel stays open while any sender lives.
  DownloadMessageSender make_sender();

  enum class Wait { message, timed_out, closed };
  // Waits up to `timeout` for the next message. `closed` means no message is
  // queued and no sender is left.
  Wait receive(std::chrono::milliseconds timeout, ModelDownloadMessage& message);

  // Called by the receiver when it stops listening: later sends are dropped.
  void drop_receiver();

 private:
  friend class DownloadMessageSender;
  DownloadMessageChannel() = default;
  bool push(ModelDownloadMessage message);
  void add_sender();
  void remove_sender();

  Channel<ModelDownloadMessage> messages_;
  std::mutex senders_mutex_;
  std::size_t senders_ = 0;  // guarded by senders_mutex_
};

}  // namespace qv::model_download
