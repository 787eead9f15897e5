/*
 * Runs the HTTP client against a local test server and checks how a transfer ends. A request
 * reports through callbacks while it runs and returns an outcome holding either a status or a
 * failure with a kind and a message. The kinds tell apart a request that got no usable answer, a
 * body that broke off, a callback that refused and a stop on demand.
 */
#include "model_download/http_client.h"

#include <gtest/gtest.h>

#include "support/model_server.h"

namespace qv::model_download {
namespace {

using testing::ModelServer;
using testing::ServedFile;

// The body is kept apart from the outcome because bytes can arrive before a transfer fails; the
// tests look at both.
struct Fetched {
  HttpOutcome outcome;
  std::string body;
};

// Returning ok from `on_body` lets the transfer go on, so the body collects whatever arrived up to
// the end or the failure.
Fetched fetch(const HttpClient& client, const std::string& url) {
  Fetched fetched;
  HttpCallbacks callbacks;
  callbacks.on_body = [&](std::string_view bytes) -> Status {
    fetched.body.append(bytes);
    return ok_status();
  };
  fetched.outcome = client.get(url, {}, callbacks);
  return fetched;
}

TEST(HttpClient, FollowsAtMostTenRedirectsAndSendsItsUserAgentOnEachHop) {
  ModelServer server;
  HttpClient client;
  server.serve("/ten", ServedFile("arrived").redirect(10));
  server.serve("/eleven", ServedFile("arrived").redirect(11));

  Fetched ten = fetch(client, server.url("/ten"));
  ASSERT_FALSE(ten.outcome.failure.has_value()) << ten.outcome.failure->message;
  EXPECT_EQ(ten.outcome.status, 200);
  EXPECT_EQ(ten.body, "arrived");
  const auto requests = server.requests();
  // Ten redirects plus the final answer make eleven requests.
  ASSERT_EQ(requests.size(), 11u);
  for (const auto& request : requests) EXPECT_EQ(request.user_agent, "Quorvel Desktop Model Downloader");

  Fetched eleven = fetch(client, server.url("/eleven"));
  ASSERT_TRUE(eleven.outcome.failure.has_value());
  EXPECT_EQ(eleven.outcome.failure->kind, HttpFailureKind::request);
  // The message names the limit of 10, which ties the failure to the redirect count and not to
  // some other request error.
  EXPECT_NE(eleven.outcome.failure->message.find("10"), std::string::npos) << eleven.outcome.failure->message;
  EXPECT_EQ(eleven.body, "");
}

TEST(HttpClient, RefusesRedirectsToAnythingButWebAddresses) {
  ModelServer server;
  HttpClient client;
  for (const char* target : {"file:///etc/hostname", "ftp://127.0.0.1/x", "gopher://127.0.0.1/x"}) {
    server.serve("/away", ServedFile().redirect(1, target));
    Fetched fetched = fetch(client, server.url("/away"));
    ASSERT_TRUE(fetched.outcome.failure.has_value()) << target;
    EXPECT_EQ(fetched.outcome.failure->kind, HttpFailureKind::request) << target;
    EXPECT_EQ(fetched.body, "") << target;
  }
  // The restriction covers the first address as well as redirect targets, so a local file cannot
  // be read by naming it directly.
  Fetched direct = fetch(client, "file:///etc/hostname");
  ASSERT_TRUE(direct.outcome.failure.has_value());
  EXPECT_EQ(direct.body, "");
}

TEST(HttpClient, TellsRequestFailuresFromBodyFailures) {
  ModelServer server;
  // Only the stalled fetch uses the one-second limit: on a busy machine the
  // server may take longer than that to answer at all, which would turn the
  // other two into low-speed failures.
  HttpClient client;
  HttpClientOptions impatient;
  impatient.low_speed_bytes_per_second = 1000;
  impatient.low_speed_time = std::chrono::seconds(1);
  HttpClient impatient_client(impatient);
  server.serve("/cut", ServedFile(std::string(1000, 'a')).cut(10));
  server.serve("/stalled", ServedFile(std::string(1000, 'a')).stall(10));
  server.serve("/gone", ServedFile().answer_status(410));

  // The answer began before the connection closed, which makes this a body failure, and the 10
  // bytes that came through were still delivered.
  Fetched cut = fetch(client, server.url("/cut"));
  ASSERT_TRUE(cut.outcome.failure.has_value());
  EXPECT_EQ(cut.outcome.failure->kind, HttpFailureKind::body);
  EXPECT_EQ(cut.body, std::string(10, 'a'));

  // A silent connection ends through the low-speed limit, not the server.
  Fetched stalled = fetch(impatient_client, server.url("/stalled"));
  ASSERT_TRUE(stalled.outcome.failure.has_value());
  EXPECT_EQ(stalled.outcome.failure->kind, HttpFailureKind::body);
  EXPECT_NE(stalled.outcome.failure->message.find("too slow"), std::string::npos) << stalled.outcome.failure->message;

  // The server does answer here, but an error status counts as a request failure.
  Fetched gone = fetch(client, server.url("/gone"));
  ASSERT_TRUE(gone.outcome.failure.has_value());
  EXPECT_EQ(gone.outcome.failure->kind, HttpFailureKind::request);
  EXPECT_EQ(gone.outcome.failure->message, "The requested URL returned error: 410");
}

TEST(HttpClient, EndsWithTheCallbackFailureOrAStop) {
  ModelServer server;
  HttpClient client;
  server.serve("/file", ServedFile("0123456789"));
  HttpCallbacks refuse;
  refuse.on_response = [](const HttpResponseHead& head) -> Status {
    return fail("refused " + std::to_string(head.status));
  };
  // The 206 in the refusal shows that the range header reached the server; the callback's own text
  // comes back unchanged as the failure message.
  HttpOutcome refused = client.get(server.url("/file"), {"Range: bytes=2-"}, refuse);
  ASSERT_TRUE(refused.failure.has_value());
  EXPECT_EQ(refused.failure->kind, HttpFailureKind::callback);
  EXPECT_EQ(refused.failure->message, "refused 206");

  HttpCallbacks stop;
  // A stop has its own kind, so a caller can tell a cancel from a refusal by a callback.
  stop.should_stop = [] { return true; };
  HttpOutcome stopped = client.get(server.url("/file"), {}, stop);
  ASSERT_TRUE(stopped.failure.has_value());
  EXPECT_EQ(stopped.failure->kind, HttpFailureKind::stopped);
}

}  // namespace
}  // namespace qv::model_download
