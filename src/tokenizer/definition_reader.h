// Parses a tokenizer definition file. Large vocabularies make the generic
// JSON tree slow (a 256k-entry vocabulary is half a million small values), so
// the two big members of a BPE/WordPiece/WordLevel model, "model.vocab" (an
// object of ids) and "model.merges", are read straight into their final form
// while the rest of the file becomes an ordinary JSON tree, where those two
// members are left as null.
//
// The text is read once by the single-pass scanner (json_scanner.h). When
// that fails for any reason, the JSON library's parser reads it again from
// the start and its outcome stands: errors keep the library's wording, and
// the few forms the scanner leaves to the library still load.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "tokenizer/models/model.h"

namespace qv::tokenizer {

struct ParsedDefinition {
  nlohmann::json root;
  StreamedModelParts model_parts;  // "model.vocab" (when an object) and "model.merges"
};

// Fails with "invalid JSON: ..." on a syntax error, or with the reason a
// vocabulary or merge entry is malformed.
Result<ParsedDefinition> parse_definition(std::string_view text);

}  // namespace qv::tokenizer
