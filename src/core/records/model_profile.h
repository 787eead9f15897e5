// The three record types of the built-in model catalogue: `ModelProfile` (one
// embedding model), `ScenarioRoute` (which profile serves a search scenario)
// and `RuntimeProvider` (a place a model can run). Plain values: the built-in
// lists (core/model_catalogue.h), the application state, the catalogue seed,
// the worker's initialisation message and the front end all share them.
// The strict reader of a profile is in model_profile_reader.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_writer.h"

namespace qv {

struct ModelProfile {
  std::string id;                               // lower_snake_case; names the profile everywhere
  std::string provider_type;                    // "local_onnx", "local_onnx_or_local_torch_spike", "cloud_api"
  std::string model_name;                       // the upstream model's name
  std::string model_version;                    // part of vector-store paths and embedding job ids
  std::string display_name;
  std::string role;                             // one-line description
  std::vector<std::string> modalities;          // "text", "image", "image_text"
  bool enabled_by_default = false;
  std::optional<std::uint32_t> embedding_dim;   // absent when the catalogue leaves it open
  std::string license_summary;
  std::string status;                           // "active", "available", "research", "disabled"

  bool operator==(const ModelProfile&) const = default;
};

struct ScenarioRoute {
  std::string scenario;
  std::string label;
  std::string primary_profile;
  std::optional<std::string> fallback_profile;
  bool enabled = false;

  bool operator==(const ScenarioRoute&) const = default;
};

struct RuntimeProvider {
  std::string id;
  std::string label;
  bool available = false;

  bool operator==(const RuntimeProvider&) const = default;
};

// The eleven keys in declaration order; `embeddingDim` null when absent.
void write_json(JsonWriter& out, const ModelProfile& profile);
// {"scenario","label","primaryProfile","fallbackProfile","enabled"}; fallback null when absent.
void write_json(JsonWriter& out, const ScenarioRoute& route);
// {"id","label","available"}
void write_json(JsonWriter& out, const RuntimeProvider& provider);

}  // namespace qv
