// Building a profile's runner from its model directory (runner_loading.h).
#include "embedding/runner_loading.h"

#include <cstring>
#include <memory>
#include <variant>

#include "core/json_reader.h"
#include "core/whole_file.h"
#include "embedding/local_model_manifest.h"
#include "model_files/model_directories.h"
#include "model_files/runtime_status.h"
#include "embedding/onnx_runner.h"
#include "embedding/text_encoding.h"
#include "embedding/unavailable_runner.h"

namespace qv::embedding {
namespace {

// The runner is made from `status` first and the status moved into the answer afterwards, so both
// carry the same reason.
LoadedRunner unavailable(ModelRuntimeStatus status) {
  auto runner = std::make_unique<UnavailableEmbeddingRunner>(status);
  return {std::move(status), std::move(runner)};
}

// One side's session and its first input name; the name is absent when it
// cannot be read.
Status load_session(const std::string& model_path, const char* lock_poisoned_message,
                    std::unique_ptr<GuardedSession>& session, std::optional<std::string>& input_name) {
  QV_TRY(OrtSessionPtr created, create_onnx_session(model_path));
  session = std::make_unique<GuardedSession>(std::move(created), lock_poisoned_message);
  // Read through the guarded session, hence after the wrapping. A failure here does not fail the
  // load: `input_name` just stays unset.
  auto name = session_first_input_name(*session);
  if (name.ok()) input_name = std::move(name).value();
  return {};
}

// Steps 4 to 8: every part the file set names. On failure, what was loaded so
// far is released with `parts`.
Status load_parts(const model_files::ModelFileSet& files, OnnxRunnerParts& parts) {
  // The manifest comes first because its maximum length is needed for the tokenizer at the end.
  auto manifest_text = read_whole_file(files.manifest_path);
  if (!manifest_text.ok()) return fail("failed to read model manifest: " + manifest_text.error());
  auto max_length = read_manifest_max_length(manifest_text.value());
  if (!max_length.ok()) return fail("failed to parse model manifest: " + max_length.error());
  parts.max_length = max_length.value();

  // Without a path `parts.preprocess` keeps its initial value. With one, an unreadable or non-JSON
  // file fails the whole load, whereas odd entries inside valid JSON merely take their defaults.
  if (files.preprocessor_config_path) {
    auto config_text = read_whole_file(*files.preprocessor_config_path);
    if (!config_text.ok()) return fail("failed to read preprocessor config: " + config_text.error());
    auto config = parse_json(config_text.value());
    if (!config.ok()) return fail("failed to parse preprocessor config: " + config.error());
    parts.preprocess = preprocess_config_from_json(config.value());
  }

  if (files.image_encoder_path) {
    QV_TRY_STATUS(load_session(*files.image_encoder_path, kImageEncoderLockPoisoned, parts.image_session,
                               parts.image_input_name));
  }
  if (files.text_encoder_path) {
    QV_TRY_STATUS(load_session(*files.text_encoder_path, kTextEncoderLockPoisoned, parts.text_session,
                               parts.text_input_name));
  }
  if (files.tokenizer_path) {
    auto loaded = tokenizer::Tokenizer::from_file(*files.tokenizer_path);
    if (!loaded.ok()) return fail(tokenizer::format_tokenizer_error(loaded.error()));
    // Moved into `parts` before it is configured, so the settings are applied to the very object
    // the runner will own.
    parts.tokenizer.emplace(std::move(loaded).value());
    configure_tokenizer(*parts.tokenizer, parts.max_length);
  }
  return {};
}

}  // namespace

// Probes for itself, whatever the caller has already probed, then checks the files and loads them.
// Each failure handled here becomes an unavailable runner paired with the status that explains it,
// so callers get a runner either way.
LoadedRunner load_embedding_runner(const std::vector<ModelProfile>& profiles, const std::string& profile_id,
                                   const std::string& runtime_provider_id, const std::string& models_dir,
                                   std::shared_ptr<media::DecodeBudget> decode_budget) {
  ModelRuntimeStatus probed = model_files::probe_model_runtime(profiles, profile_id, runtime_provider_id, models_dir);
  if (!probed.available) return unavailable(std::move(probed));

  // The probe found a profile, so the list is not empty.
  const ModelProfile* profile = &profiles.front();
  // The first profile with the id wins; when none has it, the front one set above stays chosen.
  for (const ModelProfile& candidate : profiles) {
    if (candidate.id == profile_id) {
      profile = &candidate;
      break;
    }
  }

  auto checked = model_files::check_model_files(models_dir, *profile);
  if (auto* missing = std::get_if<model_files::MissingModelFiles>(&checked)) {
    // A file went away between the probe and now.
    ModelRuntimeStatus status =
        model_files::runtime_load_failure_status(probed, "model_files_missing", model_files::kModelFilesMissingReason);
    // The probe saw the files as present, so its directory and file lists are out of date; they
    // are replaced by those of the check that found the gap.
    status.model_assets_dir = missing->status.model_assets_dir;
    status.required_files = missing->status.required_files;
    status.missing_files = missing->status.missing_files;
    return unavailable(std::move(status));
  }
  // A reference into `checked`, which must therefore stay alive and unchanged until load_parts has
  // returned.
  const model_files::ModelFileSet& files = std::get<model_files::ModelFileSet>(checked);

  OnnxRunnerParts parts;
  // The identity takes the id of the chosen profile, not the requested one: if "x" matches nothing
  // and the front profile is "a", the runner is identified as "a".
  parts.identity = RunnerIdentity{profile->embedding_dim, profile->id, runtime_provider_id};
  parts.decode_budget = std::move(decode_budget);
  Status loaded;
  // Turns a std::exception thrown while loading into an ordinary failed Status, so it takes the
  // same path as a returned error. Exceptions of other types still pass through.
  try {
    loaded = load_parts(files, parts);
  } catch (const std::exception& e) {
    loaded = fail(std::string("failed to load model: ") + e.what());
  }
  if (!loaded.ok()) {
    return unavailable(model_files::runtime_load_failure_status(probed, "runtime_load_failed", loaded.error()));
  }
  // `probed` is given up only here, since the failure branches above still build their statuses
  // from it.
  return {std::move(probed), std::make_unique<OnnxEmbeddingRunner>(std::move(parts))};
}

}  // namespace qv::embedding
