/*
 * Derives a model's directory and required file names from its profile, then tests the disk for
 * them. required_model_files supplies the list, model_files_status splits off the names that are
 * not regular files, and check_model_files turns a status with nothing missing into paths. No
 * result is kept between calls, so each answer reflects the disk at the time of its call.
 */
#include "model_files/model_directories.h"

#include <algorithm>
#include <system_error>

#include "core/ids.h"
#include "core/path_helpers.h"

namespace qv::model_files {

namespace fs = std::filesystem;

namespace {

bool has_modality(const ModelProfile& profile, const char* modality) {
  return std::find(profile.modalities.begin(), profile.modalities.end(), modality) != profile.modalities.end();
}

bool contains(const std::vector<std::string>& names, const char* name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

fs::path model_directory(const fs::path& models_dir, const std::string& profile_id) {
  return models_dir / sanitize_storage_id(profile_id);
}

std::vector<std::string> required_model_files(const ModelProfile& profile) {
  if (profile.provider_type == "cloud_api") return {};
  if (profile.provider_type == "local_onnx_or_local_torch_spike") return {kModelManifestFile, kRunnerManifestFile};
  // The groups are independent and add up: "image" and "text" together give the manifest, image
  // encoder, preprocessor config, text encoder and tokenizer, in that order. A profile with none
  // of the three modalities needs the manifest alone.
  std::vector<std::string> files{kModelManifestFile};
  if (has_modality(profile, "image")) {
    files.emplace_back(kImageEncoderFile);
    files.emplace_back(kPreprocessorConfigFile);
  }
  if (has_modality(profile, "text")) {
    files.emplace_back(kTextEncoderFile);
    files.emplace_back(kTokenizerFile);
  }
  if (has_modality(profile, "image_text")) files.emplace_back(kComposedEncoderFile);
  return files;
}

ModelFilesStatus model_files_status(const fs::path& models_dir, const ModelProfile& profile) {
  const fs::path directory = model_directory(models_dir, profile.id);
  ModelFilesStatus status;
  status.model_assets_dir = path_string(directory);
  status.required_files = required_model_files(profile);
  for (const auto& name : status.required_files) {
    // The error_code overload keeps a failed lookup from throwing; its result is then simply not a
    // regular file.
    std::error_code ec;
    // status() follows links, so a link to a file counts and a broken one not.
    if (!fs::is_regular_file(fs::status(directory / name, ec))) status.missing_files.push_back(name);
  }
  return status;
}

std::variant<ModelFileSet, MissingModelFiles> check_model_files(const fs::path& models_dir,
                                                                const ModelProfile& profile) {
  ModelFilesStatus status = model_files_status(models_dir, profile);
  // `status` is moved from only on this return, so path_of below can still read its required list.
  if (!status.missing_files.empty()) return MissingModelFiles{std::move(status)};
  const fs::path directory = model_directory(models_dir, profile.id);
  auto path_of = [&](const char* name) -> std::optional<std::string> {
    if (!contains(status.required_files, name)) return std::nullopt;
    return path_string(directory / name);
  };
  ModelFileSet files;
  files.model_dir = path_string(directory);
  // Set without asking the required list. For "cloud_api" that list is empty, so this path is
  // given with no test that the file exists.
  files.manifest_path = path_string(directory / kModelManifestFile);
  files.image_encoder_path = path_of(kImageEncoderFile);
  files.text_encoder_path = path_of(kTextEncoderFile);
  files.composed_encoder_path = path_of(kComposedEncoderFile);
  files.tokenizer_path = path_of(kTokenizerFile);
  files.preprocessor_config_path = path_of(kPreprocessorConfigFile);
  return files;
}

}  // namespace qv::model_files
