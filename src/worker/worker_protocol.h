// The line protocol between the application (the worker client,
// worker_client.h) and an embedding worker process (worker_process.h): the
// messages, their JSON forms, how a received line is read, and the debug text
// of a response. Both ends use only this file to speak it.
//
// Wire format: one compact JSON object per line, UTF-8, `type` first, then the
// keys below in this order, then one line feed. Strings never hold a raw line
// break (control characters are escaped), so a line is always one message.
//
//   | type            | message       | direction | further keys                               |
//   |-----------------|---------------|-----------|--------------------------------------------|
//   | "init"          | Init          | to worker | config: EmbeddingWorkerConfig              |
//   | "encode_image"  | EncodeImage   | to worker | request_id: u64, image_path: string        |
//   | "shutdown"      | Shutdown      | to worker | -                                          |
//   | "ready"         | Ready         | to client | ok: bool, reason: string|null (may be absent) |
//   | "encoded_image" | EncodedImage  | to client | request_id: u64, output: {"Ok":EmbeddingOutput} or {"Err":string} |
//   | "error"         | Error         | to client | message: string                            |
//
//   EmbeddingWorkerConfig: modelProfiles (ModelProfile objects), selectedProfileId,
//   runtimeProviderId, modelsDir.
//   EmbeddingOutput: vector (f32 numbers), embeddingDim (u64), modelProfileId,
//   runtimeProviderId.
//
// Reading rules (deserialize_*): exactly one JSON value, only blanks after it;
// an object whose `type` (anywhere among its keys, exactly once, a string)
// names a message of the reading side; every listed key of that message at
// most once, the required ones present, of the right JSON type; integers
// non-negative, without fraction or exponent, within 64 bits; a result object
// with exactly one key, `Ok` or `Err`. Keys not listed are skipped. A line that
// breaks a rule yields the JSON reader's description of the fault, with line
// and column.
//
// Thread rule: every function here is pure or writes only to the descriptor it
// is given; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_value.h"
#include "core/json_writer.h"
#include "core/records/embedding_output.h"
#include "core/records/model_profile.h"
#include "core/result.h"

namespace qv::worker {

// What an embedding worker is to load; the payload of Init.
struct EmbeddingWorkerConfig {
  std::vector<ModelProfile> model_profiles;  // every profile the application knows
  std::string selected_profile_id;           // the profile whose model to load
  std::string runtime_provider_id;           // the provider to load it on
  std::string models_dir;                    // one folder per profile below it

  bool operator==(const EmbeddingWorkerConfig&) const = default;
};

// The `output` of an EncodedImage: the embedding, or the failure text.
using EncodedImageOutput = Result<EmbeddingOutput>;

namespace worker_request {
struct Init {
  EmbeddingWorkerConfig config;
};
struct EncodeImage {
  std::uint64_t request_id = 0;
  std::string image_path;
};
struct Shutdown {};
}  // namespace worker_request

using WorkerRequest = std::variant<worker_request::Init, worker_request::EncodeImage, worker_request::Shutdown>;

namespace worker_response {
struct Ready {
  bool ok = false;
  std::optional<std::string> reason;  // set when !ok (may be null even then)
};
struct EncodedImage {
  std::uint64_t request_id = 0;
  EncodedImageOutput output = fail("");
};
struct Error {
  std::string message;
};
}  // namespace worker_response

using WorkerResponse = std::variant<worker_response::Ready, worker_response::EncodedImage, worker_response::Error>;

// ---- Records inside messages ------------------------------------------------

void serialize_worker_config(JsonWriter& out, const EmbeddingWorkerConfig& config);
Result<EmbeddingWorkerConfig> deserialize_worker_config(const JsonValue& value);

// The result object {"Ok":{...}} or {"Err":"..."}.
void serialize_embedding_output(JsonWriter& out, const EncodedImageOutput& output);
Result<EncodedImageOutput> deserialize_embedding_output(const JsonValue& value);

// ---- Whole messages ---------------------------------------------------------

// The compact JSON object of one message, without the line feed.
std::string serialize_worker_request(const WorkerRequest& request);
std::string serialize_worker_response(const WorkerResponse& response);

// One message from one received line (line handling is the caller's: the
// worker passes each line as it comes, the client trims and skips blank ones).
// On failure: the JSON reader's description of why the line is not a message.
Result<WorkerRequest> deserialize_worker_request(std::string_view line);
Result<WorkerResponse> deserialize_worker_response(std::string_view line);

// The debug text of a response, for example
//   EncodedImage { request_id: 7, output: Err("missing file") }
//   Ready { ok: false, reason: Some("no model") }
// Strings are quoted with backslash escapes; vector components in their
// shortest round-trip form.
std::string debug_worker_response(const WorkerResponse& response);

// ---- Writing to a pipe --------------------------------------------------------

// Client side: writes one request line to the worker's input descriptor,
// unbuffered, repeating interrupted writes. Failure: "failed to write to
// embedding worker: {}" with the system's text ("failed to write whole buffer"
// when the pipe takes no more bytes).
Status write_worker_request(int fd, const WorkerRequest& request);

// Worker side: writes one response line to `fd` (the worker's standard
// output) in one go, so it reaches the pipe as one complete line. Failure:
// the system's error text alone.
Status worker_response_writer(int fd, const WorkerResponse& response);

}  // namespace qv::worker
