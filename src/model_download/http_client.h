// The blocking HTTP client of the model download: one per install, shared by
// the manifest fetch and every download worker. Each request streams its body
// to callbacks, so neither a model file nor a hostile server can make us hold
// more than one buffer.
//
// Thread safety: `get` may be called from several threads at once; the
// requests share one connection pool and DNS cache behind the client's locks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qv::model_download {

inline constexpr const char* kModelDownloaderUserAgent = "Quorvel Desktop Model Downloader";

struct HttpClientOptions {
  std::string user_agent = kModelDownloaderUserAgent;
  long max_redirects = 10;
  // A server that never accepts the connection fails the request after this.
  std::chrono::milliseconds connect_timeout{30'000};
  // A transfer that moves fewer than `low_speed_bytes_per_second` for
  // `low_speed_time` fails, so a stalled connection cannot hold an install.
  long low_speed_bytes_per_second = 1;
  std::chrono::seconds low_speed_time{60};
  // Largest piece of body handed to `on_body` at once.
  long body_chunk_bytes = 256 * 1024;
};

// What the caller learns of the final response before its body.
struct HttpResponseHead {
  long status = 0;
  // The value of its Content-Range header (trimmed), none without one.
  std::optional<std::string> content_range;
};

struct HttpCallbacks {
  // Called once with the final response's head (status below 400), before
  // any body byte. A failure aborts the request and becomes its outcome.
  std::function<Status(const HttpResponseHead& head)> on_response;
  // Called with each piece of the body, at most `body_chunk_bytes` long.
  std::function<Status(std::string_view bytes)> on_body;
  // Polled while the request runs; true aborts it as stopped.
  std::function<bool()> should_stop;
};

enum class HttpFailureKind {
  request,   // no usable response: connection, redirect, time-out or a status of 400 or above
  body,      // the response began but its body could not be read to the end
  callback,  // a callback failed; the message is the callback's own
  stopped,   // `should_stop` turned true
};

struct HttpFailure {
  HttpFailureKind kind;
  std::string message;
};

// A status that says the request itself is refused and would be again:
// 400 to 499, but for 408 (the server timed the request out) and 429 (too
// many requests for now).
bool is_lasting_http_refusal(long status);

struct HttpOutcome {
  long status = 0;                     // status of the final response, 0 when none arrived
  std::optional<HttpFailure> failure;  // none when the whole body was delivered
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One GET of `url` with the User-Agent and `headers` ("Name: value").
  // Redirects to http and https addresses are followed, up to max_redirects.
  HttpOutcome get(const std::string& url, const std::vector<std::string>& headers,
                  const HttpCallbacks& callbacks) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  struct Share;
  HttpClientOptions options_;
  std::unique_ptr<Share> share_;
};

}  // namespace qv::model_download
