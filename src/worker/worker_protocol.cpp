// Messages of the embedding worker protocol; see worker_protocol.h.
#include "worker/worker_protocol.h"

#include <cmath>

#include "core/json_decode.h"
#include "core/json_reader.h"
#include "core/records/json_text.h"
#include "core/records/model_profile_reader.h"
#include "platform/fd_io.h"

namespace qv::worker {
namespace {

// Turns worker messages into single JSON lines and back, renders responses as debug text, and
// sends finished lines to a descriptor. Outgoing variants are visited into a JsonWriter. An
// incoming line is parsed, sorted by its `type`, and then read again as a whole by a RecordReader
// whose callbacks fill a local message, which is returned only if the read succeeded. Writers and
// readers spell the key and type strings separately, so a rename has to be made on both sides and
// in the lists given to unknown_variant.
const json::RecordReadOptions kObjectOnly{.member_order = json::MemberOrder::kWritten,
                                            .forms = json::RecordForms::kObjectOnly};

// Merges several lambdas into one visitor, from which std::visit picks by the alternative's type.
// No call site passes a catch-all lambda, so adding an alternative to a variant stops the build
// until each visitor handles it.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

Result<EmbeddingOutput> deserialize_output_record(const JsonValue& value) {
  EmbeddingOutput output;
  json::RecordReader reader("EmbeddingOutput", kObjectOnly);
  reader
      .required("vector", [&](const JsonValue& v) { return json::assign(output.vector, json::as_f32_list(v)); })
      .required("embeddingDim", [&](const JsonValue& v) { return json::assign(output.embedding_dim, json::as_u64(v)); })
      .required("modelProfileId",
                [&](const JsonValue& v) { return json::assign(output.model_profile_id, json::as_string(v)); })
      .required("runtimeProviderId",
                [&](const JsonValue& v) { return json::assign(output.runtime_provider_id, json::as_string(v)); });
  // Only here do the callbacks get a value to read. A failure returns before the partly filled
  // `output` can leave the function.
  QV_TRY_STATUS(reader.read(value));
  return output;
}

// The `type` of a message: present once, a string. `expected` names the enum
// for the "invalid type" text.
Result<std::string> read_message_type(const JsonValue& object, std::string_view expected) {
  // No object check comes before this call, so find_single_member also has to turn down a line
  // whose value is not an object. A null pointer means only that the key is absent.
  QV_TRY(const JsonValue* type, json::find_single_member(object, "type", expected));
  if (type == nullptr) return json::missing_field("type", object.position());
  if (!type->is_string()) return json::invalid_type(*type, "a string");
  return type->string_value();
}

// Quoted for the debug text: backslash escapes for the quote, the backslash
// and every control character. JSON escaping covers those below 0x20; DEL and
// the C1 range (U+0080..U+009F, two bytes starting 0xC2) it leaves raw, so
// they are escaped here in the same \u00XX form.
void write_debug_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string quoted;
  append_json_string(quoted, text);
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    auto byte = static_cast<unsigned char>(quoted[i]);
    // Zero means "copy this byte as it is". It cannot clash with a real NUL, which the JSON step
    // has already turned into an escape.
    unsigned code = 0;
    if (byte == 0x7f) {
      code = 0x7f;
    } else if (byte == 0xc2 && i + 1 < quoted.size()) {
      // 0xC2 also leads the printable U+00A0..U+00BF, so the second byte decides. For C2 A9 `code`
      // stays 0 and both bytes are copied, one per turn.
      auto next = static_cast<unsigned char>(quoted[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        // After 0xC2 the second byte equals the code point: C2 85 is U+0085, so `code` becomes
        // 0x85.
        code = next;
        // Steps over the second byte, which would otherwise be copied raw behind its own escape.
        ++i;
      }
    }
    if (code == 0) {
      out.push_back(quoted[i]);
      continue;
    }
    out += "\\u00";
    out.push_back(kHex[code >> 4]);
    out.push_back(kHex[code & 0xF]);
  }
}

// NaN and the infinities have no JSON number form, so they are spelled out here and only finite
// values reach append_json_float.
void write_debug_float(std::string& out, float number) {
  if (std::isnan(number)) {
    out += "NaN";
  } else if (std::isinf(number)) {
    out += number < 0 ? "-inf" : "inf";
  } else {
    append_json_float(out, number);
  }
}

// Field names here are in snake case (embedding_dim), unlike the wire keys (embeddingDim), so this
// text cannot be read back as a message.
void write_debug_output(std::string& out, const EncodedImageOutput& output) {
  if (!output.ok()) {
    out += "Err(";
    write_debug_string(out, output.error());
    out += ")";
    return;
  }
  const EmbeddingOutput& record = output.value();
  out += "Ok(EmbeddingOutput { vector: [";
  for (std::size_t i = 0; i < record.vector.size(); ++i) {
    if (i > 0) out += ", ";
    write_debug_float(out, record.vector[i]);
  }
  out += "], embedding_dim: " + std::to_string(record.embedding_dim) + ", model_profile_id: ";
  write_debug_string(out, record.model_profile_id);
  out += ", runtime_provider_id: ";
  write_debug_string(out, record.runtime_provider_id);
  out += " })";
}

}  // namespace

// ---- Records ------------------------------------------------------------------

void serialize_worker_config(JsonWriter& out, const EmbeddingWorkerConfig& config) {
  out.begin_object().key("modelProfiles");
  // Supplies the value for the key just opened; nothing may be written in between.
  write_json_array(out, config.model_profiles);
  out.field("selectedProfileId", config.selected_profile_id)
      .field("runtimeProviderId", config.runtime_provider_id)
      .field("modelsDir", config.models_dir)
      .end_object();
}

// Checks shape only: whether selectedProfileId names one of the listed profiles is not looked at
// here.
Result<EmbeddingWorkerConfig> deserialize_worker_config(const JsonValue& value) {
  EmbeddingWorkerConfig config;
  json::RecordReader reader("EmbeddingWorkerConfig", kObjectOnly);
  reader
      .required("modelProfiles",
                [&](const JsonValue& v) { return json::assign(config.model_profiles, deserialize_model_profiles(v)); })
      .required("selectedProfileId",
                [&](const JsonValue& v) { return json::assign(config.selected_profile_id, json::as_string(v)); })
      .required("runtimeProviderId",
                [&](const JsonValue& v) { return json::assign(config.runtime_provider_id, json::as_string(v)); })
      .required("modelsDir", [&](const JsonValue& v) { return json::assign(config.models_dir, json::as_string(v)); });
  QV_TRY_STATUS(reader.read(value));
  return config;
}

// Writes a complete value, so the caller must have written its key first. Exactly one member is
// produced, as deserialize_embedding_output demands.
void serialize_embedding_output(JsonWriter& out, const EncodedImageOutput& output) {
  out.begin_object();
  if (output.ok()) {
    out.key("Ok");
    write_json(out, output.value());
  } else {
    out.field("Err", output.error());
  }
  out.end_object();
}

// Two results are nested here: the outer one says whether the JSON could be read, the inner one
// whether the embedding succeeded. {"Err":"missing file"} therefore gives a successful outer
// result holding a failed inner one.
Result<EncodedImageOutput> deserialize_embedding_output(const JsonValue& value) {
  if (!value.is_object()) return json::invalid_type(value, "enum Result");
  const JsonMembers& members = value.members();
  // Must precede front(), which is undefined on an empty list. `{}` is reported as a map with 0
  // entries, and an object with both Ok and Err as one with 2.
  if (members.size() != 1) {
    return fail("invalid value: map with " + std::to_string(members.size()) +
                " entries, expected map with a single key" + json::position_suffix(value.position()));
  }
  const JsonMember& only = members.front();
  if (only.key == "Ok") {
    QV_TRY(EmbeddingOutput record, deserialize_output_record(only.value));
    return EncodedImageOutput(std::move(record));
  }
  if (only.key == "Err") {
    QV_TRY(std::string text, json::as_string(only.value));
    // The explicit wrapping keeps the failure in the inner result. Returning fail(...) directly
    // would make the worker's own error look like a malformed line.
    return EncodedImageOutput(fail(std::move(text)));
  }
  return json::unknown_variant(only.key, {"Ok", "Err"}, only.value.position());
}

// ---- Messages -------------------------------------------------------------------

std::string serialize_worker_request(const WorkerRequest& request) {
  JsonWriter out;
  out.begin_object();
  // Each branch writes members only, since the braces are placed around the visit; Shutdown thus
  // becomes {"type":"shutdown"}.
  std::visit(Overloaded{
                 [&](const worker_request::Init& init) {
                   out.field("type", "init").key("config");
                   serialize_worker_config(out, init.config);
                 },
                 [&](const worker_request::EncodeImage& encode) {
                   out.field("type", "encode_image")
                       .field("request_id", encode.request_id)
                       .field("image_path", encode.image_path);
                 },
                 [&](const worker_request::Shutdown&) { out.field("type", "shutdown"); },
             },
             request);
  out.end_object();
  return out.take();
}

// A failed encoding, for example, becomes
// {"type":"encoded_image","request_id":7,"output":{"Err":"missing file"}}.
std::string serialize_worker_response(const WorkerResponse& response) {
  JsonWriter out;
  out.begin_object();
  std::visit(Overloaded{
                 [&](const worker_response::Ready& ready) {
                   out.field("type", "ready").field("ok", ready.ok).field("reason", ready.reason);
                 },
                 [&](const worker_response::EncodedImage& encoded) {
                   out.field("type", "encoded_image").field("request_id", encoded.request_id).key("output");
                   serialize_embedding_output(out, encoded.output);
                 },
                 [&](const worker_response::Error& error) {
                   out.field("type", "error").field("message", error.message);
                 },
             },
             response);
  out.end_object();
  return out.take();
}

Result<WorkerRequest> deserialize_worker_request(std::string_view line) {
  QV_TRY(JsonValue value, parse_json(line));
  QV_TRY(std::string type, read_message_type(value, "internally tagged enum WorkerRequest"));
  if (type == "init") {
    worker_request::Init init;
    // The callbacks hold references to `init`, so it must outlive the read and may be moved from
    // only afterwards. The reader gets the whole object again, and `type` passes as an unlisted
    // key.
    json::RecordReader reader("Init", kObjectOnly);
    reader.required("config",
                    [&](const JsonValue& v) { return json::assign(init.config, deserialize_worker_config(v)); });
    QV_TRY_STATUS(reader.read(value));
    return WorkerRequest(std::move(init));
  }
  if (type == "encode_image") {
    worker_request::EncodeImage encode;
    json::RecordReader reader("EncodeImage", kObjectOnly);
    reader.required("request_id", [&](const JsonValue& v) { return json::assign(encode.request_id, json::as_u64(v)); })
        .required("image_path", [&](const JsonValue& v) { return json::assign(encode.image_path, json::as_string(v)); });
    QV_TRY_STATUS(reader.read(value));
    return WorkerRequest(std::move(encode));
  }
  // Has no payload, so no reader runs and further keys go unexamined.
  if (type == "shutdown") return WorkerRequest(worker_request::Shutdown{});
  // Looked up again only for its position. The pointer cannot be null, because read_message_type
  // has already found the key.
  const JsonValue* type_value = value.find("type");
  return json::unknown_variant(type, {"init", "encode_image", "shutdown"}, type_value->position());
}

// Knows only the worker's answers: a request type such as "init" ends as an unknown variant here.
Result<WorkerResponse> deserialize_worker_response(std::string_view line) {
  QV_TRY(JsonValue value, parse_json(line));
  QV_TRY(std::string type, read_message_type(value, "internally tagged enum WorkerResponse"));
  if (type == "ready") {
    worker_response::Ready ready;
    json::RecordReader reader("Ready", kObjectOnly);
    // Without a "reason" key its callback has nothing to store, and ready.reason stays nullopt.
    reader.required("ok", [&](const JsonValue& v) { return json::assign(ready.ok, json::as_bool(v)); })
        .optional("reason",
                  [&](const JsonValue& v) { return json::assign(ready.reason, json::as_optional(v, json::as_string)); });
    QV_TRY_STATUS(reader.read(value));
    return WorkerResponse(std::move(ready));
  }
  if (type == "encoded_image") {
    worker_response::EncodedImage encoded;
    json::RecordReader reader("EncodedImage", kObjectOnly);
    // json::assign unwraps the outer result alone, so an "Err" output is stored in the message and
    // the read still succeeds.
    reader
        .required("request_id", [&](const JsonValue& v) { return json::assign(encoded.request_id, json::as_u64(v)); })
        .required("output",
                  [&](const JsonValue& v) { return json::assign(encoded.output, deserialize_embedding_output(v)); });
    QV_TRY_STATUS(reader.read(value));
    return WorkerResponse(std::move(encoded));
  }
  // A well-formed error line is a successful parse, so callers must tell an Error message from a
  // failed Result.
  if (type == "error") {
    worker_response::Error error;
    json::RecordReader reader("Error", kObjectOnly);
    reader.required("message", [&](const JsonValue& v) { return json::assign(error.message, json::as_string(v)); });
    QV_TRY_STATUS(reader.read(value));
    return WorkerResponse(std::move(error));
  }
  // Non-null for the same reason as in deserialize_worker_request.
  const JsonValue* type_value = value.find("type");
  return json::unknown_variant(type, {"ready", "encoded_image", "error"}, type_value->position());
}

std::string debug_worker_response(const WorkerResponse& response) {
  std::string out;
  std::visit(Overloaded{
                 [&](const worker_response::Ready& ready) {
                   out += ready.ok ? "Ready { ok: true, reason: " : "Ready { ok: false, reason: ";
                   // Tests presence, not content: a reason that is set but empty prints as
                   // Some("").
                   if (ready.reason) {
                     out += "Some(";
                     write_debug_string(out, *ready.reason);
                     out += ")";
                   } else {
                     out += "None";
                   }
                   out += " }";
                 },
                 [&](const worker_response::EncodedImage& encoded) {
                   out += "EncodedImage { request_id: " + std::to_string(encoded.request_id) + ", output: ";
                   write_debug_output(out, encoded.output);
                   out += " }";
                 },
                 [&](const worker_response::Error& error) {
                   out += "Error { message: ";
                   write_debug_string(out, error.message);
                   out += " }";
                 },
             },
             response);
  return out;
}

// ---- Pipes ------------------------------------------------------------------------

Status write_worker_request(int fd, const WorkerRequest& request) {
  std::string line = serialize_worker_request(request);
  // The serializer leaves the line feed out, and the reading side needs it to find the message's
  // end. Adding it to the same string sends both in one write_to_pipe call.
  line.push_back('\n');
  Status written = platform::write_to_pipe(fd, line);
  if (!written.ok()) return fail("failed to write to embedding worker: " + written.error());
  return {};
}

// Performs the write itself, despite its name, and hands back write_to_pipe's status unchanged,
// where write_worker_request adds a prefix.
Status worker_response_writer(int fd, const WorkerResponse& response) {
  std::string line = serialize_worker_response(response);
  line.push_back('\n');
  return platform::write_to_pipe(fd, line);
}

}  // namespace qv::worker
