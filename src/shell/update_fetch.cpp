// See update_fetch.h.
#include "shell/update_fetch.h"

#include <curl/curl.h>

#include <memory>

namespace qv::shell {
namespace {

// Downloads one address into a string through curl, giving up as soon as the body would pass the
// size cap. fetch_url sets the options and blocks in curl_easy_perform, which calls on_write for
// each received piece on the same thread. The two share a Transfer, which points at the caller's
// options and the curl handle and so must not outlive the call. Its too_large flag tells the cap
// apart from other write errors once curl returns.
struct Transfer {
  const FetchOptions* options;
  CURL* handle;
  std::string body;
  bool started = false;
  bool too_large = false;
};

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (!transfer->started) {
    transfer->started = true;
    // Stays -1 when the server gives no length; the check then passes and on_start gets nullopt. A
    // declared length over the cap is refused before on_start is called.
    curl_off_t length = -1;
    curl_easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > static_cast<curl_off_t>(transfer->options->max_bytes)) {
      transfer->too_large = true;
      return 0;
    }
    if (transfer->options->on_start) {
      transfer->options->on_start(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                              : std::nullopt);
    }
  }
  // Needed even after the length check, for bodies of unknown length: with a cap of 1048576,
  // 1048000 bytes held and 1000 more arriving are refused. Returning fewer bytes than given makes
  // curl abort.
  if (transfer->body.size() + bytes > transfer->options->max_bytes) {
    transfer->too_large = true;
    return 0;
  }
  transfer->body.append(data, bytes);
  if (transfer->options->on_chunk) transfer->options->on_chunk(bytes);
  return bytes;
}

}  // namespace

Result<std::string> fetch_url(const std::string& url, const FetchOptions& options) {
  // A function-local static, so the global set-up runs once even when several threads make their
  // first request together; a failure is remembered and fails later calls too.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return fail("request failed: curl could not be initialised");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return fail("request failed: curl could not be initialised");
  Transfer transfer{&options, handle.get(), {}};
  char error_buffer[CURL_ERROR_SIZE] = {};
  const char* protocols = options.https_only ? "https" : "http,https";
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  // Redirects have their own protocol list; an HTTPS-only request must not be led on to plain
  // HTTP.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  // Keeps curl from using signals for time-outs, which would not suit a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Quorvel Desktop Updater");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  const CURLcode code = curl_easy_perform(h);
  // Comes before the curl code, which in this case is only a generic write error.
  if (transfer.too_large) return fail("response larger than " + std::to_string(options.max_bytes) + " bytes");
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_HTTP_RETURNED_ERROR) return fail("server answered status " + std::to_string(status));
  if (code != CURLE_OK) {
    return fail(std::string("request failed: ") + (error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code)));
  }
  // FAILONERROR covers 400 and above; this catches what is left, such as a 304, which curl reports
  // as success.
  if (status < 200 || status > 299) return fail("server answered status " + std::to_string(status));
  return std::move(transfer.body);
}

}  // namespace qv::shell
