// The worker protocol's messages: exact lines, strict reading, debug texts and
// writes to a real pipe.
#include "worker/worker_protocol.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/model_catalogue.h"
#include "platform/process_spawn.h"

namespace qv::worker {
namespace {

using namespace qv::platform;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Chosen to exercise number writing: a negative value, decimals that have no exact binary form,
// and one small enough to be written with an exponent.
EmbeddingOutput sample_output() {
  EmbeddingOutput output;
  output.vector = {0.6f, -0.8f, 1e-7f};
  output.embedding_dim = 3;
  output.model_profile_id = "siglip2_base";
  output.runtime_provider_id = "cpu";
  return output;
}

// The reference points into the response, so the response must be a variable that outlives it. On
// a mismatch the EXPECT records the failure and std::get then throws, which ends the test.
template <typename T>
const T& as(const WorkerResponse& response) {
  EXPECT_TRUE(std::holds_alternative<T>(response));
  return std::get<T>(response);
}

TEST(WorkerProtocolTest, RequestsAreWrittenAsCompactLinesWithTypeFirstAndReadBackUnchanged) {
  EmbeddingWorkerConfig config;
  config.model_profiles = {builtin_model_profiles().front()};
  config.selected_profile_id = "siglip2_base";
  config.runtime_provider_id = "cpu";
  // The quotes in the folder name must be escaped in the line and come back unescaped.
  config.models_dir = "/data/models \"x\"";

  std::string init = serialize_worker_request(worker_request::Init{config});
  // The start and the end of the line are checked separately, leaving out the remaining fields of
  // the built-in profile in between. Keys inside the configuration are in camel case, whereas the
  // message's own keys, such as request_id, use underscores.
  EXPECT_THAT(init, StartsWith("{\"type\":\"init\",\"config\":{\"modelProfiles\":[{\"id\":\"siglip2_base\","));
  EXPECT_THAT(init, HasSubstr("],\"selectedProfileId\":\"siglip2_base\",\"runtimeProviderId\":\"cpu\","
                              "\"modelsDir\":\"/data/models \\\"x\\\"\"}}"));
  auto read_init = deserialize_worker_request(init);
  ASSERT_TRUE(read_init.ok()) << read_init.error();
  // Comparing the whole configuration covers the profile fields that the two text checks skip.
  EXPECT_EQ(std::get<worker_request::Init>(*read_init).config, config);

  // The id is the largest unsigned 64-bit value. It would not survive a detour through double,
  // which has 53 bits of precision. The line feed in the path must be escaped, or the message
  // would split into two lines.
  std::string encode = serialize_worker_request(worker_request::EncodeImage{18446744073709551615ull, "C:/a\nb.jpg"});
  EXPECT_EQ(encode, "{\"type\":\"encode_image\",\"request_id\":18446744073709551615,\"image_path\":\"C:/a\\nb.jpg\"}");
  auto read_encode = deserialize_worker_request(encode);
  ASSERT_TRUE(read_encode.ok()) << read_encode.error();
  EXPECT_EQ(std::get<worker_request::EncodeImage>(*read_encode).request_id, 18446744073709551615ull);
  EXPECT_EQ(std::get<worker_request::EncodeImage>(*read_encode).image_path, "C:/a\nb.jpg");

  // A message without fields is still an object with its type, not a bare string; the reader
  // refuses the array form in the tests below.
  EXPECT_EQ(serialize_worker_request(worker_request::Shutdown{}), "{\"type\":\"shutdown\"}");
}

TEST(WorkerProtocolTest, ResponsesAreWrittenExactlyAndReadBackUnchanged) {
  // An absent reason is written as null instead of being left out, although the reader accepts
  // both.
  EXPECT_EQ(serialize_worker_response(worker_response::Ready{true, std::nullopt}),
            "{\"type\":\"ready\",\"ok\":true,\"reason\":null}");
  EXPECT_EQ(serialize_worker_response(worker_response::Ready{false, "Model files are not installed for this profile."}),
            "{\"type\":\"ready\",\"ok\":false,\"reason\":\"Model files are not installed for this profile.\"}");
  // Characters outside ASCII are written as UTF-8, not as escapes.
  EXPECT_EQ(serialize_worker_response(worker_response::Error{"bad \u00e9"}),
            "{\"type\":\"error\",\"message\":\"bad \u00e9\"}");

  std::string encoded = serialize_worker_response(worker_response::EncodedImage{7, sample_output()});
  // The output is wrapped in an object whose single key, Ok or Err, says which kind it is. Floats
  // take their short form, 0.6 and not the longer digits of the nearest binary value.
  EXPECT_EQ(encoded,
            "{\"type\":\"encoded_image\",\"request_id\":7,\"output\":{\"Ok\":{\"vector\":[0.6,-0.8,1e-7],"
            "\"embeddingDim\":3,\"modelProfileId\":\"siglip2_base\",\"runtimeProviderId\":\"cpu\"}}}");
  auto read = deserialize_worker_response(encoded);
  ASSERT_TRUE(read.ok()) << read.error();
  const auto& back = as<worker_response::EncodedImage>(*read);
  EXPECT_EQ(back.request_id, 7u);
  ASSERT_TRUE(back.output.ok());
  EXPECT_EQ(back.output.value(), sample_output());  // floats read back bit for bit

  // A failed encode is an ordinary encoded_image answer with its id, distinct from the error
  // message type, which carries no id.
  std::string failed = serialize_worker_response(worker_response::EncodedImage{8, fail("no such file")});
  EXPECT_EQ(failed, "{\"type\":\"encoded_image\",\"request_id\":8,\"output\":{\"Err\":\"no such file\"}}");
  auto read_failed = deserialize_worker_response(failed);
  ASSERT_TRUE(read_failed.ok()) << read_failed.error();
  ASSERT_FALSE(as<worker_response::EncodedImage>(*read_failed).output.ok());
  EXPECT_EQ(as<worker_response::EncodedImage>(*read_failed).output.error(), "no such file");
}

TEST(WorkerProtocolTest, RequestsAreReadWhateverTheKeyOrderAndWithUnlistedKeys) {
  struct Case {
    std::string line;
    // The position of the alternative in the request variant, so reordering the variant's types
    // changes these numbers.
    std::size_t expected_index;  // Init 0, EncodeImage 1, Shutdown 2
  };
  // The type may come last, so the reader cannot rely on having seen it before the other keys.
  // Unlisted keys are skipped whatever they hold: the shutdown case carries a config of 5, which
  // an init would refuse.
  const std::vector<Case> cases = {
      {"{\"image_path\":\"a.png\",\"request_id\":3,\"type\":\"encode_image\"}", 1},
      {"{\"type\":\"encode_image\",\"request_id\":3,\"image_path\":\"a.png\",\"extra\":[1,{}]}", 1},
      {"{\"type\":\"shutdown\",\"now\":true,\"config\":5}", 2},
      {"  {\"type\":\"shutdown\"} \t\r\n", 2},
      {"{\"config\":{\"modelsDir\":\"m\",\"runtimeProviderId\":\"cpu\",\"selectedProfileId\":\"p\","
       "\"modelProfiles\":[],\"more\":1},\"type\":\"init\"}",
       0},
  };
  for (const Case& c : cases) {
    auto read = deserialize_worker_request(c.line);
    ASSERT_TRUE(read.ok()) << c.line << ": " << read.error();
    EXPECT_EQ(read->index(), c.expected_index) << c.line;
  }
}

TEST(WorkerProtocolTest, InvalidRequestLinesAreRefusedWithTheReadersDescription) {
  struct Case {
    std::string line;
    std::string description;
  };
  // Positions count characters from 1. In the fourth case the object takes columns 1 to 19 and a
  // space column 20, so the stray x is at 21. "not json" fails at column 2, because its n could
  // begin null and the o cannot continue it. An empty line gives column 0.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"not json", "invalid literal at line 1 column 2"},
      {"@", "expected value at line 1 column 1"},
      {"{\"type\":\"shutdown\"} x", "trailing characters at line 1 column 21"},
      {"{\"type\":\"shutdown\"}{}", "trailing characters"},
      {"[\"shutdown\"]", "invalid type: sequence, expected internally tagged enum WorkerRequest"},
      {"{\"request_id\":1}", "missing field `type`"},
      {"{\"type\":5}", "invalid type: integer `5`, expected a string"},
      {"{\"type\":\"Shutdown\"}", "unknown variant `Shutdown`, expected one of `init`, `encode_image`, `shutdown`"},
      {"{\"type\":\"shutdowm\"}", "unknown variant `shutdowm`"},
      {"{\"type\":\"shutdown\",\"type\":\"shutdown\"}", "duplicate field `type`"},
      {"{\"type\":\"encode_image\",\"request_id\":1}", "missing field `image_path`"},
      {"{\"type\":\"encode_image\",\"image_path\":\"a\"}", "missing field `request_id`"},
      {"{\"type\":\"encode_image\",\"request_id\":-1,\"image_path\":\"a\"}", "invalid value: integer `-1`, expected u64"},
      {"{\"type\":\"encode_image\",\"request_id\":1.5,\"image_path\":\"a\"}", "invalid type: floating point `1.5`"},
      {"{\"type\":\"encode_image\",\"request_id\":1e2,\"image_path\":\"a\"}", "invalid type: floating point `100.0`"},
      {"{\"type\":\"encode_image\",\"request_id\":18446744073709551616,\"image_path\":\"a\"}", "invalid type"},
      {"{\"type\":\"encode_image\",\"request_id\":\"1\",\"image_path\":\"a\"}", "invalid type: string \"1\""},
      {"{\"type\":\"encode_image\",\"request_id\":1,\"request_id\":2,\"image_path\":\"a\"}",
       "duplicate field `request_id`"},
      {"{\"type\":\"encode_image\",\"request_id\":1,\"image_path\":null}", "invalid type: unit value, expected a string"},
      {"{\"type\":\"init\"}", "missing field `config`"},
      {"{\"type\":\"init\",\"config\":{\"modelProfiles\":[],\"selectedProfileId\":\"p\",\"runtimeProviderId\":\"cpu\"}}",
       "missing field `modelsDir`"},
      {"{\"type\":\"init\",\"config\":{\"modelProfiles\":[{}],\"selectedProfileId\":\"p\",\"runtimeProviderId\":\"c\","
       "\"modelsDir\":\"m\"}}",
       "missing field `id`"},
  };
  // Request ids must be written as integers from 0 to 18446744073709551615. One more than that is
  // refused, and so is 1e2, although its value is whole, because an exponent makes it a floating
  // point number.
  for (const Case& c : cases) {
    auto read = deserialize_worker_request(c.line);
    ASSERT_FALSE(read.ok()) << c.line;
    EXPECT_THAT(read.error(), HasSubstr(c.description)) << c.line;
    // Holds for every case, including those whose expected description gives no position. The line
    // is always 1 since each message is a single line.
    EXPECT_THAT(read.error(), HasSubstr(" at line 1 column ")) << c.line;
  }
}

TEST(WorkerProtocolTest, ResponsesFollowTheStrictReadingRules) {
  // A reason left out reads the same as null, whereas ok has no default and its absence is an
  // error, as the first case below shows.
  auto ready = deserialize_worker_response("{\"type\":\"ready\",\"ok\":false}");
  ASSERT_TRUE(ready.ok()) << ready.error();
  EXPECT_FALSE(as<worker_response::Ready>(*ready).ok);
  EXPECT_FALSE(as<worker_response::Ready>(*ready).reason.has_value());

  // Shows three freedoms at once: output may come before request_id, the embedding may hold an
  // unlisted key, and a vector component may be written as the integer 1.
  auto extra = deserialize_worker_response(
      "{\"type\":\"encoded_image\",\"output\":{\"Ok\":{\"vector\":[1],\"embeddingDim\":1,\"modelProfileId\":\"p\","
      "\"runtimeProviderId\":\"cpu\",\"note\":\"x\"}},\"request_id\":2}");
  ASSERT_TRUE(extra.ok()) << extra.error();
  EXPECT_EQ(as<worker_response::EncodedImage>(*extra).output.value().vector, std::vector<float>{1.0f});

  struct Case {
    std::string line;
    std::string description;
  };
  // The output must be an object with exactly one key, spelled Ok or Err, so null, an empty
  // object, both keys together and a lower-case ok are each refused differently. Inside Ok the
  // names are in camel case only. Whole-number components are fine in the vector, but 1.0 is
  // refused as embeddingDim, which must be an integer.
  const std::vector<Case> cases = {
      {"{\"type\":\"ready\",\"reason\":null}", "missing field `ok`"},
      {"{\"type\":\"ready\",\"ok\":\"true\"}", "invalid type: string \"true\", expected a boolean"},
      {"{\"type\":\"ready\",\"ok\":true,\"reason\":3}", "invalid type: integer `3`, expected a string"},
      {"{\"type\":\"Ready\",\"ok\":true}", "unknown variant `Ready`, expected one of `ready`, `encoded_image`, `error`"},
      {"{\"type\":\"init\"}", "unknown variant `init`"},
      {"{\"type\":\"error\"}", "missing field `message`"},
      {"{\"type\":\"ready\",\"ok\":true} {}", "trailing characters"},
      {"{\"type\":\"encoded_image\",\"request_id\":1,\"output\":null}", "invalid type: unit value, expected enum Result"},
      {"{\"type\":\"encoded_image\",\"request_id\":1,\"output\":{}}", "expected map with a single key"},
      {"{\"type\":\"encoded_image\",\"request_id\":1,\"output\":{\"Ok\":{},\"Err\":\"x\"}}",
       "expected map with a single key"},
      {"{\"type\":\"encoded_image\",\"request_id\":1,\"output\":{\"ok\":\"x\"}}", "unknown variant `ok`, expected `Ok` or `Err`"},
      {"{\"type\":\"encoded_image\",\"request_id\":1,\"output\":{\"Err\":null}}", "expected a string"},
      {"{\"type\":\"encoded_image\",\"request_id\":1,\"output\":{\"Ok\":{\"vector\":[1],\"embedding_dim\":1,"
       "\"model_profile_id\":\"p\",\"runtime_provider_id\":\"cpu\"}}}",
       "missing field `embeddingDim`"},
      {"{\"type\":\"encoded_image\",\"request_id\":1,\"output\":{\"Ok\":{\"vector\":[1,null],\"embeddingDim\":2,"
       "\"modelProfileId\":\"p\",\"runtimeProviderId\":\"cpu\"}}}",
       "invalid type: unit value, expected f32"},
      {"{\"type\":\"encoded_image\",\"request_id\":1,\"output\":{\"Ok\":{\"vector\":[1],\"embeddingDim\":1.0,"
       "\"modelProfileId\":\"p\",\"runtimeProviderId\":\"cpu\"}}}",
       "invalid type: floating point `1.0`, expected u64"},
      {"{\"type\":\"encoded_image\",\"request_id\":1,\"output\":{\"Ok\":{\"vector\":[1],\"embeddingDim\":1,"
       "\"embeddingDim\":1,\"modelProfileId\":\"p\",\"runtimeProviderId\":\"cpu\"}}}",
       "duplicate field `embeddingDim`"},
  };
  for (const Case& c : cases) {
    auto read = deserialize_worker_response(c.line);
    ASSERT_FALSE(read.ok()) << c.line;
    EXPECT_THAT(read.error(), HasSubstr(c.description)) << c.line;
  }
}

TEST(WorkerProtocolTest, A768ComponentResponseIsOneLineThatReadsBackExactly) {
  EmbeddingOutput output;
  // The components run from 1/3071 to 768/3071, about 0.25. Most have no short decimal form, so
  // reading them back equal requires the writer to give enough digits for each float.
  for (int i = 0; i < 768; ++i) output.vector.push_back(static_cast<float>(i + 1) / 3071.0f);
  output.embedding_dim = 768;
  output.model_profile_id = "siglip2_base";
  output.runtime_provider_id = "cpu";
  std::string line = serialize_worker_response(worker_response::EncodedImage{1, output});
  EXPECT_GT(line.size(), 5000u);
  // The line feed is the message boundary on the pipe, so one inside the text would make the
  // reader see two broken messages.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  auto read = deserialize_worker_response(line);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(as<worker_response::EncodedImage>(*read).output.value(), output);
}

TEST(WorkerProtocolTest, DebugTextNamesTheMessageAndItsFields) {
  // The debug text has its own layout: field names use underscores where the JSON has camel case,
  // and results and optional values appear as Ok, Err, Some and None. The end-to-end tests compare
  // answers in this form, so a change here breaks them too.
  EXPECT_EQ(debug_worker_response(worker_response::EncodedImage{12, sample_output()}),
            "EncodedImage { request_id: 12, output: Ok(EmbeddingOutput { vector: [0.6, -0.8, 1e-7], embedding_dim: 3, "
            "model_profile_id: \"siglip2_base\", runtime_provider_id: \"cpu\" }) }");
  // Quotes and line feeds inside a message are escaped, so the text stays on one line and its
  // quoting can be read back without doubt.
  EXPECT_EQ(debug_worker_response(worker_response::EncodedImage{1, fail("bad \"file\"\n")}),
            "EncodedImage { request_id: 1, output: Err(\"bad \\\"file\\\"\\n\") }");
  EXPECT_EQ(debug_worker_response(worker_response::Ready{false, std::nullopt}), "Ready { ok: false, reason: None }");
  EXPECT_EQ(debug_worker_response(worker_response::Ready{true, "x\\y"}), "Ready { ok: true, reason: Some(\"x\\\\y\") }");
  EXPECT_EQ(debug_worker_response(worker_response::Error{"gone"}), "Error { message: \"gone\" }");
  // Every control character is escaped, not only those JSON needs escaped;
  // other characters outside ASCII stand as they are.
  EXPECT_EQ(debug_worker_response(worker_response::Error{"a\x7f\x01\xc2\x85\xc2\xa0\u00e9\t"}),
            "Error { message: \"a\\u007f\\u0001\\u0085\xc2\xa0\u00e9\\t\" }");
}

TEST(WorkerProtocolTest, WritesReachThePipeAsWholeLinesAndAClosedPipeIsReported) {
  // Needed for the second half: without it the first write after the read end is closed would kill
  // the test program instead of returning an error.
  ignore_sigpipe();
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  ASSERT_TRUE(write_worker_request(write_end.get(), worker_request::Shutdown{}).ok());
  ASSERT_TRUE(worker_response_writer(write_end.get(), worker_response::Error{"e"}).ok());
  char buffer[128] = {};
  // One read is enough because both messages are already in the pipe and together take 51 bytes,
  // well within the buffer. It also shows that each writer adds exactly one line feed.
  ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got)),
            "{\"type\":\"shutdown\"}\n{\"type\":\"error\",\"message\":\"e\"}\n");

  // With the only read end closed, every later write fails with a broken pipe.
  read_end.reset();
  Status request = write_worker_request(write_end.get(), worker_request::Shutdown{});
  ASSERT_FALSE(request.ok());
  // The request writer puts its own context in front of the system's text, while the response
  // writer below returns that text bare. Code that matches on these errors has to allow for the
  // difference.
  EXPECT_THAT(request.error(), StartsWith("failed to write to embedding worker: Broken pipe"));
  Status response = worker_response_writer(write_end.get(), worker_response::Error{"e"});
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error(), StartsWith("Broken pipe"));
}

}  // namespace
}  // namespace qv::worker
