/*
 * Carries messages from many senders to one receiver and closes the queue when the count of living
 * senders falls back to zero. Copying a sender raises the count, releasing one lowers it, and
 * moving one passes its share on unchanged. A new channel is open with a count of zero, so a first
 * sender must be kept until the others are made, or its end closes the queue early.
 */
#include "model_download/download_messages.h"

namespace qv::model_download {

DownloadMessageSender::DownloadMessageSender(std::shared_ptr<DownloadMessageChannel> channel)
    : channel_(std::move(channel)) {
  if (channel_) channel_->add_sender();
}

DownloadMessageSender::DownloadMessageSender(const DownloadMessageSender& other) : channel_(other.channel_) {
  if (channel_) channel_->add_sender();
}

DownloadMessageSender& DownloadMessageSender::operator=(const DownloadMessageSender& other) {
  // Without this test, self-assignment would release the channel and then copy an empty pointer.
  // When both senders share a channel, the count goes from 2 to 1 and back to 2, so it does not
  // close.
  if (this != &other) {
    release();
    channel_ = other.channel_;
    if (channel_) channel_->add_sender();
  }
  return *this;
}

DownloadMessageSender& DownloadMessageSender::operator=(DownloadMessageSender&& other) noexcept {
  if (this != &other) {
    // A defaulted move would overwrite channel_ without lowering the old channel's count, and that
    // channel would never close.
    release();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

DownloadMessageSender::~DownloadMessageSender() { release(); }

void DownloadMessageSender::release() {
  if (channel_) {
    channel_->remove_sender();
    // The cleared pointer makes a second release do nothing, as does the empty pointer of a
    // moved-from sender.
    channel_.reset();
  }
}

bool DownloadMessageSender::send(ModelDownloadMessage message) const {
  return channel_ ? channel_->push(std::move(message)) : false;
}

std::shared_ptr<DownloadMessageChannel> DownloadMessageChannel::create() {
  // make_shared cannot reach the private constructor. make_sender needs the shared ownership set
  // up here for shared_from_this.
  return std::shared_ptr<DownloadMessageChannel>(new DownloadMessageChannel());
}

DownloadMessageSender DownloadMessageChannel::make_sender() { return DownloadMessageSender(shared_from_this()); }

DownloadMessageChannel::Wait DownloadMessageChannel::receive(std::chrono::milliseconds timeout,
                                                             ModelDownloadMessage& message) {
  Received<ModelDownloadMessage> received = messages_.receive_for(timeout);
  switch (received.outcome) {
    case ReceiveOutcome::received:
      message = std::move(*received.value);
      return Wait::message;
    case ReceiveOutcome::timed_out:
      return Wait::timed_out;
    case ReceiveOutcome::closed:
      break;
  }
  return Wait::closed;
}

void DownloadMessageChannel::drop_receiver() {
  // Closing comes before draining, so that no message can be queued behind the drain.
  messages_.close();
  while (messages_.try_receive()) {
  }
}

bool DownloadMessageChannel::push(ModelDownloadMessage message) { return messages_.send(std::move(message)); }

void DownloadMessageChannel::add_sender() {
  std::lock_guard lock(senders_mutex_);
  ++senders_;
}

void DownloadMessageChannel::remove_sender() {
  std::lock_guard lock(senders_mutex_);
  if (--senders_ == 0) messages_.close();
}

}  // namespace qv::model_download
