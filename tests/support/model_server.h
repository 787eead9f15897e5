// A loopback model release service for the download tests: starts
// tests/support/model_server.py under /usr/bin/python3 on 127.0.0.1 (a free
// port), lets the test declare what each path serves, and reads back the
// requests the server saw. The server lives at most `lifetime` and is killed
// when the object goes out of scope.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/temp_dir.h"

namespace qv::testing {

// What one path serves; see model_server.py for the meaning of each switch.
// Built fluently: ServedFile(body).fail_first(2).cut(1234, 1).
struct ServedFile {
  explicit ServedFile(std::string served = {}) : body(std::move(served)) {}

  ServedFile& answer_status(int code) { status = code; return *this; }
  ServedFile& fail_first(int times) { fail_times = times; return *this; }
  ServedFile& without_ranges() { ranges = false; return *this; }
  ServedFile& answer_ranges_wrongly() { wrong_ranges = true; return *this; }
  ServedFile& short_by(int bytes) { short_by_bytes = bytes; return *this; }
  ServedFile& cut(std::uint64_t after, int times = -1) { cut_after = after; cut_times = times; return *this; }
  ServedFile& add_extra_bytes(int count) { extra_bytes = count; return *this; }
  ServedFile& drip(int bytes, int every_ms) { drip_bytes = bytes; drip_ms = every_ms; return *this; }
  ServedFile& stall(std::uint64_t after) { stall_after = after; return *this; }
  ServedFile& redirect(int hops, std::string target = {}) { redirects = hops; redirect_to = std::move(target); return *this; }

  std::string body;
  int status = 200;
  int fail_times = 0;
  bool ranges = true;
  bool wrong_ranges = false;
  int short_by_bytes = 0;
  std::optional<std::uint64_t> cut_after;
  int cut_times = -1;
  int extra_bytes = 0;
  int drip_bytes = 0;
  int drip_ms = 0;
  std::optional<std::uint64_t> stall_after;
  int redirects = 0;
  std::string redirect_to;
};

struct SeenRequest {
  std::string path;
  std::optional<std::string> range;
  std::string user_agent;
};

class ModelServer {
 public:
  explicit ModelServer(std::chrono::seconds lifetime = std::chrono::seconds(60));
  ~ModelServer();
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "") const;

  // Declares (or replaces) what `path` serves; takes effect for the next request.
  void serve(const std::string& path, const ServedFile& file);

  // Every request so far, in arrival order.
  std::vector<SeenRequest> requests() const;
  // The requests for one path, in arrival order.
  std::vector<SeenRequest> requests_for(const std::string& path) const;

 private:
  void write_config() const;

  TempDir dir_;
  std::map<std::string, ServedFile> routes_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace qv::testing
