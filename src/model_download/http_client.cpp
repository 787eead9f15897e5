/*
 * Performs blocking GET requests through libcurl and sorts each ending into a success or a kind of
 * failure. Every get makes its own easy handle and a RequestState on its stack; during
 * curl_easy_perform the callbacks on_header, on_write and on_progress pass data to the caller and
 * note in that state why they aborted. get reads those notes afterwards, because curl's result
 * code alone does not carry the caller's reason. Requests of one client share DNS entries and
 * connections through Share.
 */
#include "model_download/http_client.h"

#include <curl/curl.h>

#include <array>
#include <mutex>

namespace qv::model_download {

namespace {

void ensure_curl_initialised() {
  static std::once_flag once;
  // curl must be initialised before its other functions are used. Clients constructed at the same
  // time wait here until the first has done it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// State of one request, reached from curl's callbacks.
struct RequestState {
  CURL* easy = nullptr;
  const HttpCallbacks* callbacks = nullptr;
  bool location_seen = false;  // the current response carries a Location header
  std::optional<std::string> content_range;  // the current response's Content-Range
  bool responded = false;      // on_response has been called for the final response
  // Set when should_stop asked for the end, so that get can tell this from a network error.
  bool stopped = false;
  std::optional<std::string> http_error;      // the final status was 400 or above
  std::optional<std::string> callback_error;  // a callback failed with this text
};

// Only `text` is lowered, so `prefix` must be given in lower case: "Location: /a" matches
// "location:", but a prefix of "Location:" would match nothing.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

// Called for every header line of every response, redirects included. The end
// of a header block decides whether this response is the final one.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<RequestState*>(user);
  std::string_view line(data, size * count);
  // A status line opens a new header block. What the previous response left is cleared, so that a
  // redirect's Location is not held against the response that follows it.
  if (line.starts_with("HTTP/")) {
    state->location_seen = false;
    state->content_range.reset();
    return line.size();
  }
  if (starts_with_ignoring_case(line, "content-range:")) {
    // "Content-Range: bytes 5-9/10\r\n" is stored as "bytes 5-9/10".
    std::string_view value = line.substr(std::string_view("content-range:").size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t')) {
      value.remove_suffix(1);
    }
    state->content_range = std::string(value);
    return line.size();
  }
  if (starts_with_ignoring_case(line, "location:")) {
    state->location_seen = true;
    return line.size();
  }
  if (line != "\r\n" && line != "\n") return line.size();
  // Trailers of a chunked body come through here too; the final response has
  // been accepted once and must not reopen the caller's file.
  if (state->responded) return line.size();

  long code = 0;
  curl_easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return line.size();                                    // interim response
  // A 3xx response without a Location header, such as 304, is not skipped and goes on to
  // on_response as the final one.
  if (code >= 300 && code < 400 && state->location_seen) return line.size();  // redirect, followed
  if (code >= 400) {
    state->http_error = "The requested URL returned error: " + std::to_string(code);
    // Returning fewer bytes than were given makes curl abort, so an error page never reaches
    // on_body. responded stays false and get reports a request failure.
    return 0;
  }
  // Set before the callback, so that the status code is kept in the outcome even when on_response
  // refuses the response.
  state->responded = true;
  if (state->callbacks->on_response) {
    Status accepted = state->callbacks->on_response(HttpResponseHead{code, state->content_range});
    if (!accepted.ok()) {
      state->callback_error = accepted.error();
      return 0;
    }
  }
  return line.size();
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<RequestState*>(user);
  std::size_t length = size * count;
  if (state->callbacks->on_body) {
    // The view points into curl's buffer and is valid only during this call; on_body must copy
    // what it wants to keep.
    Status written = state->callbacks->on_body(std::string_view(data, length));
    if (!written.ok()) {
      state->callback_error = written.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return length;
}

// curl calls this during the transfer and also, less often, while no data arrives, so a stalled
// request can still be stopped. A non-zero result aborts it.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* state = static_cast<RequestState*>(user);
  if (state->callbacks->should_stop && state->callbacks->should_stop()) {
    state->stopped = true;
    return 1;
  }
  return 0;
}

}  // namespace

// The connection pool and DNS cache that every request of one client shares,
// with the locks curl asks for.
struct HttpClient::Share {
  CURLSH* handle = nullptr;
  // One mutex for each kind of shared data, so that a DNS lookup and a connection pool access do
  // not block each other.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Share() {
    handle = curl_share_init();
    // Without a share handle the client still works; get then leaves CURLOPT_SHARE unset.
    if (handle == nullptr) return;
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    // curl keeps this address for the lock callbacks, so a Share must not move. The client holds
    // it by pointer and must outlive its running requests.
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~Share() {
    if (handle != nullptr) curl_share_cleanup(handle);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  // Has to precede the Share, whose constructor already calls into curl.
  ensure_curl_initialised();
  share_ = std::make_unique<Share>();
}

HttpClient::~HttpClient() = default;

HttpOutcome HttpClient::get(const std::string& url, const std::vector<std::string>& headers,
                            const HttpCallbacks& callbacks) const {
  HttpOutcome outcome;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    outcome.failure = HttpFailure{HttpFailureKind::request, "failed to create an HTTP request"};
    return outcome;
  }
  std::unique_ptr<curl_slist, HeaderListDeleter> header_list;
  for (const auto& header : headers) {
    curl_slist* extended = curl_slist_append(header_list.get(), header.c_str());
    if (extended == nullptr) {
      outcome.failure = HttpFailure{HttpFailureKind::request, "failed to build the request headers"};
      return outcome;
    }
    // curl_slist_append returns the head of the list, which for a non-empty list is the pointer
    // already owned. Letting go of it first keeps reset from freeing the list just extended. If
    // the append fails, the old list is still owned and gets freed.
    header_list.release();
    header_list.reset(extended);
  }

  RequestState state;
  state.easy = easy.get();
  state.callbacks = &callbacks;
  char error_buffer[CURL_ERROR_SIZE] = {0};

  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  // curl does not copy this list, so header_list must live until the transfer has ended. The same
  // holds for error_buffer and state.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  // Only web addresses, first and after every redirect: a manifest must not be
  // able to send us to file:// or any other scheme.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options_.max_redirects);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  // The transfer is given up when it stays below this speed for low_speed_time. No limit on the
  // total time is set, so a large file may take as long as it needs while data keeps flowing.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options_.low_speed_bytes_per_second);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.low_speed_time.count()));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, options_.body_chunk_bytes);
  // Keeps curl from using signals, which would be unsuitable in a program with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state);
  // Progress calls are off by default; without this line on_progress and should_stop would never
  // run.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (share_->handle != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share_->handle);

  CURLcode code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &outcome.status);
  if (code == CURLE_OK) {
    if (!state.responded && callbacks.on_response) {
      // A response without a header block end cannot happen over HTTP; keep
      // the contract that on_response precedes success anyway.
      Status accepted = callbacks.on_response(HttpResponseHead{outcome.status, state.content_range});
      if (!accepted.ok()) outcome.failure = HttpFailure{HttpFailureKind::callback, accepted.error()};
    }
    return outcome;
  }

  // The recorded reasons come before curl's own text, which would only say that a callback aborted
  // the transfer.
  if (state.callback_error) {
    outcome.failure = HttpFailure{HttpFailureKind::callback, *state.callback_error};
  } else if (state.stopped) {
    outcome.failure = HttpFailure{HttpFailureKind::stopped, "the request was stopped"};
  } else if (state.http_error) {
    outcome.failure = HttpFailure{HttpFailureKind::request, *state.http_error};
  } else {
    std::string text = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
    // A connection lost before the final response was accepted is a request failure; one lost
    // afterwards is a body failure.
    outcome.failure = HttpFailure{state.responded ? HttpFailureKind::body : HttpFailureKind::request,
                                  std::move(text)};
  }
  // Without a final response only an error code is kept: 404 stays 404, while a 302 whose target
  // could not be reached becomes 0.
  if (!state.responded) outcome.status = outcome.status >= 400 ? outcome.status : 0;
  return outcome;
}

// 408 (timeout) and 429 (too many requests) may pass on a later try, so they do not count as
// lasting: 404 gives true, 429 and 503 give false.
bool is_lasting_http_refusal(long status) { return status >= 400 && status < 500 && status != 408 && status != 429; }

}  // namespace qv::model_download
