// Small glue over JsonWriter for the shared records: every record family
// declares `void write_json(JsonWriter&, const Record&)` beside its struct;
// these helpers write lists of them and turn one into its compact JSON text.
#pragma once

#include <string>
#include <vector>

#include "core/json_writer.h"

namespace qv {

// Writes a JSON array with one element per record, in order ([] when empty).
template <typename Record>
void write_json_array(JsonWriter& out, const std::vector<Record>& records) {
  out.begin_array();
  for (const auto& record : records) write_json(out, record);
  out.end_array();
}

// Writes an array of strings.
inline void write_json_array(JsonWriter& out, const std::vector<std::string>& texts) {
  out.begin_array();
  for (const auto& text : texts) out.value(text);
  out.end_array();
}

// The compact JSON text of one record (or list of records).
template <typename Record>
std::string to_json_text(const Record& record) {
  JsonWriter out;
  if constexpr (requires { write_json(out, record); }) {
    write_json(out, record);
  } else {
    write_json_array(out, record);
  }
  return out.take();
}

}  // namespace qv
