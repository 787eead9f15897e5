// The single-instance guard, with no session bus: an exclusive lock on a file
// in the data folder says who runs, and a Unix socket beside it carries a
// second start's arguments and working folder to the running instance.
// Both files are the user's own (mode 0600 in the user's data folder), and
// the running instance only listens to peers of its own user.
//
// Thread rule: claim() on any thread; the handler runs on the guard's own
// listener thread (the shell moves it to the main thread).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace qv::shell {

struct SecondStart {
  std::vector<std::string> arguments;
  std::string working_dir;
};

class InstanceGuard {
 public:
  using Handler = std::function<void(SecondStart)>;

  // Becomes the running instance for `dir` (created when missing) and calls
  // `on_second_start` for every later start; or, when another instance holds
  // the lock, hands it `start` (best effort) and returns null: the caller
  // exits with code 0. Failures name the file and the system's text.
  static Result<std::unique_ptr<InstanceGuard>> claim(const std::filesystem::path& dir, const SecondStart& start,
                                                      Handler on_second_start);

  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

 private:
  InstanceGuard() = default;
  void listen_loop();

  UniqueFd lock_fd_;
  UniqueFd listen_fd_;
  UniqueFd stop_read_;
  UniqueFd stop_write_;
  Handler handler_;
  std::thread listener_;
};

// The message a second start sends: the working folder and each argument,
// each followed by a NUL byte; and its reading (null on a malformed one).
std::string encode_second_start(const SecondStart& start);
Result<SecondStart> decode_second_start(std::string_view message);

}  // namespace qv::shell
