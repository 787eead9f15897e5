// Where each model profile keeps its files and which of them it needs. The
// runtime probe, the runner loader and the model install all decide whether a
// model is installed through `model_files_status`.
//
// Thread safety: the functions only read the file system and may run on any
// thread; a download writing into the same directory can make successive calls
// disagree.
#pragma once

#include <filesystem>
#include <optional>
#include <variant>
#include <string>
#include <vector>

#include "core/records/model_profile.h"
#include "core/result.h"

namespace qv::model_files {

inline constexpr const char* kModelManifestFile = "model_manifest.json";
inline constexpr const char* kRunnerManifestFile = "runner_manifest.json";
inline constexpr const char* kImageEncoderFile = "image_encoder.onnx";
inline constexpr const char* kPreprocessorConfigFile = "preprocessor_config.json";
inline constexpr const char* kTextEncoderFile = "text_encoder.onnx";
inline constexpr const char* kTokenizerFile = "tokenizer.json";
inline constexpr const char* kComposedEncoderFile = "composed_encoder.onnx";

struct ModelFilesStatus {
  std::string model_assets_dir;             // the profile's model directory as text
  std::vector<std::string> required_files;  // in their fixed order
  std::vector<std::string> missing_files;   // required names not present, same order

  bool operator==(const ModelFilesStatus&) const = default;
};

// The paths the runner loader opens; each optional one is set exactly when
// its file is required.
struct ModelFileSet {
  std::string model_dir;
  std::string manifest_path;
  std::optional<std::string> image_encoder_path;
  std::optional<std::string> text_encoder_path;
  std::optional<std::string> composed_encoder_path;
  std::optional<std::string> tokenizer_path;
  std::optional<std::string> preprocessor_config_path;

  bool operator==(const ModelFileSet&) const = default;
};

// models folder / sanitize_storage_id(profile id).
std::filesystem::path model_directory(const std::filesystem::path& models_dir, const std::string& profile_id);

// The files a profile needs, from its provider type and modalities:
// "cloud_api" none; "local_onnx_or_local_torch_spike" the two manifests;
// otherwise the model manifest, then the image, text and combined groups.
std::vector<std::string> required_model_files(const ModelProfile& profile);

// Which required files are missing. Never fails: a file that cannot be
// examined, a directory of that name or a broken link counts as missing.
ModelFilesStatus model_files_status(const std::filesystem::path& models_dir, const ModelProfile& profile);

// The file set when nothing is missing; otherwise the status itself.
struct MissingModelFiles {
  ModelFilesStatus status;
};
std::variant<ModelFileSet, MissingModelFiles> check_model_files(const std::filesystem::path& models_dir,
                                                                const ModelProfile& profile);

}  // namespace qv::model_files
