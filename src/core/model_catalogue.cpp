// The fixed contents of the built-in model catalogue; see model_catalogue.h.
#include "core/model_catalogue.h"

#include <cstdint>
#include <optional>

namespace qv {
namespace {

// Rows are filled by position, and most neighbouring fields are plain strings, so two swapped
// entries would still compile. An empty embedding_dim means that the row states no dimension.
struct ProfileRow {
  const char* id;
  const char* provider_type;
  const char* model_name;
  const char* model_version;
  std::optional<std::uint32_t> embedding_dim;
  const char* display_name;
  const char* role;
  bool enabled_by_default;
  const char* license_summary;
  const char* status;
};

// Copies a row into an owning record. The target's order differs from the row's: display_name and
// role come before the modalities, and embedding_dim follows enabled_by_default. The initialiser
// is positional, so a change to either struct has to be matched here.
ModelProfile make_profile(const ProfileRow& row, std::vector<std::string> modalities) {
  return ModelProfile{row.id,           row.provider_type,      row.model_name,
                      row.model_version, row.display_name,      row.role,
                      std::move(modalities), row.enabled_by_default, row.embedding_dim,
                      row.license_summary, row.status};
}

}  // namespace

std::vector<std::string> text_and_image_modalities() { return {"text", "image"}; }

// The tables are initialised once, on the first call, and only read afterwards; each call copies
// them into a new list. Catalogue order comes from the three push steps below, not from any
// sorting, so moving a row or a loop changes which profile is first.
std::vector<ModelProfile> builtin_model_profiles() {
  static const ProfileRow kTwoModalityRows[] = {
      {"siglip2_base", "local_onnx", "google/siglip2-base-patch16-224", "base-patch16-224", 768,
       "Default Quality", "MVP default text and image search", true, "Apache-2.0", "active"},
      {"nomic_v15", "local_onnx", "nomic-ai/nomic-embed-vision-v1.5 + nomic-ai/nomic-embed-text-v1.5", "v1.5", 768,
       "Fast Mode", "Lower resource indexing fallback", false, "Apache-2.0", "available"},
      {"chinese_clip_vit_b16", "local_onnx", "OFA-Sys/chinese-clip-vit-base-patch16", "vit-base-patch16", 512,
       "Chinese Enhancement", "Optional Chinese query enhancement", false,
       "MIT-style project license, re-check before distribution", "available"},
  };
  // Kept apart from the tables because it alone takes a third modality, "image_text".
  static const ProfileRow kComposedRow = {
      "bge_vl_base", "local_onnx_or_local_torch_spike", "BAAI/BGE-VL-base", "base", std::nullopt,
      "Advanced Composed Retrieval", "Image plus text composed search", false, "MIT", "research"};
  static const ProfileRow kResearchRows[] = {
      {"marqo_ecommerce_b", "local_onnx", "Marqo/marqo-ecommerce-embeddings-B", "B", 768, "Product Research",
       "Disabled product-search research profile", false, "Apache-2.0", "disabled"},
      {"openclip_baseline", "local_onnx", "OpenCLIP ViT-B-32-quickgelu/openai", "vit-b-32-quickgelu", 512,
       "OpenCLIP Baseline", "Baseline and fallback research profile", false,
       "Checkpoint-specific; verify before packaging", "disabled"},
      {"qa_clip_vit_b16", "local_onnx", "TencentARC/QA-CLIP-ViT-B-16", "vit-b-16", 512, "QA-CLIP Reference",
       "Chinese reference profile", false, "Apache-2.0", "disabled"},
  };

  std::vector<ModelProfile> profiles;
  // Three rows, the composed one and three research rows. This is only a capacity hint: an eighth
  // profile would still be stored, at the cost of a reallocation.
  profiles.reserve(7);
  for (const auto& row : kTwoModalityRows) profiles.push_back(make_profile(row, text_and_image_modalities()));
  profiles.push_back(make_profile(kComposedRow, {"text", "image", "image_text"}));
  for (const auto& row : kResearchRows) profiles.push_back(make_profile(row, text_and_image_modalities()));
  return profiles;
}

// Apart from the marker words of "cloud_rerank", the third and fourth entries repeat profile ids
// from builtin_model_profiles as plain text. Nothing here checks them, so renaming a profile means
// changing its routes too. "composed_retrieval" has no second id and passes nullopt.
std::vector<ScenarioRoute> builtin_scenario_routes() {
  return {
      {"default_text_search", "Default text search", "siglip2_base", "nomic_v15", true},
      {"default_image_search", "Default image search", "siglip2_base", "nomic_v15", true},
      {"fast_indexing", "Fast indexing", "nomic_v15", "openclip_baseline", false},
      {"product_search", "Product search", "siglip2_base", "nomic_v15", true},
      {"chinese_enhancement", "Chinese enhancement", "siglip2_base", "chinese_clip_vit_b16", false},
      {"composed_retrieval", "Composed retrieval", "bge_vl_base", std::nullopt, false},
      {"cloud_rerank", "Cloud rerank", "off_by_default", "jina_cohere_voyage_vertex_after_opt_in", false},
  };
}

// The "cpu" id has to stay equal to kDefaultRuntimeProviderId, which default_app_state selects.
std::vector<RuntimeProvider> builtin_runtime_providers() {
  return {
      {"cpu", "CPU", true},
      {"directml", "DirectML", false},
      {"cuda", "CUDA", false},
      {"coreml", "CoreML", false},
  };
}

// Source folders are left untouched and so start empty. The two selected ids come from constants
// and are not looked up in the lists just built, so a changed default must also exist as an entry
// there.
AppStateData default_app_state() {
  AppStateData state;
  state.indexing_summary = default_indexing_summary();
  state.model_profiles = builtin_model_profiles();
  state.scenario_routes = builtin_scenario_routes();
  state.runtime_providers = builtin_runtime_providers();
  state.selected_default_profile_id = kDefaultProfileId;
  state.selected_runtime_provider_id = kDefaultRuntimeProviderId;
  state.low_power_mode = false;
  return state;
}

}  // namespace qv
