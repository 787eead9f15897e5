// Conversions of JSON number text to binary floats, shared by the strict
// reader (core/json_reader.h), the typed decoders (core/json_decode.h) and any
// fast path that scans numbers itself (the vector store).
//
// Both round the decimal text once, to the nearest value of the target type,
// and never depend on the process locale.
#pragma once

#include <optional>
#include <string_view>

namespace qv {

// Requires: `text` matches the JSON number grammar.
// The nearest double; ±0 when the magnitude is below the smallest double;
// nullopt when it is beyond the largest finite double.
std::optional<double> json_number_to_double(std::string_view text);

// Requires: `text` matches the JSON number grammar.
// The nearest float; ±infinity beyond the f32 range, ±0 below it.
float json_number_to_float(std::string_view text);

}  // namespace qv
