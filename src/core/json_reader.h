// The program's one strict JSON reader: text in, JsonValue (core/json_value.h)
// out. Every JSON input goes through it: worker protocol lines, model profiles
// and manifests, vector store files, command arguments, download and runtime
// files. Typed decoding of the result lives in core/json_decode.h.
//
// Strictness:
//   - exactly one value; only blanks, tabs, carriage returns and line feeds
//     may surround it;
//   - strings must be valid UTF-8 with no raw control characters; escapes are
//     \" \\ \/ \b \f \n \r \t and \uXXXX, where a surrogate must be a proper
//     high/low pair (a lone one is an error);
//   - numbers follow the JSON grammar (no leading zeros, "+", ".5", "1.", hex,
//     NaN or Infinity); floats are rounded correctly; a float beyond the f64
//     range is an error, one below it reads as zero;
//   - nesting deeper than JsonReadOptions::max_depth is an error, so hostile
//     input cannot exhaust the stack.
//
// Error texts (the position names the offending byte; at the end of the text,
// the last byte read; columns count bytes):
//
//   | text                                                  | when                                  |
//   |-------------------------------------------------------|---------------------------------------|
//   | "EOF while parsing a value at line L column C"        | text ends where a value must start,   |
//   |                                                       | also right after a ":" or a ","       |
//   | "EOF while parsing an array at line L column C"       | text ends inside [ ... ] elsewhere    |
//   | "EOF while parsing an object at line L column C"      | text ends inside { ... } elsewhere    |
//   | "EOF while parsing a string at line L column C"       | text ends inside a string             |
//   | "expected value at line L column C"                   | a byte that cannot start a value      |
//   | "invalid literal at line L column C"                  | misspelt true, false or null          |
//   | "invalid number at line L column C"                   | a number off the JSON grammar         |
//   | "number out of range at line L column C"              | a float beyond the f64 range          |
//   | "key must be a string at line L column C"             | an object key that is not a string    |
//   | "expected `:` at line L column C"                     | no colon after a key                  |
//   | "expected `,` or `]` at line L column C"              | bad separator in an array             |
//   | "expected `,` or `}` at line L column C"              | bad separator in an object            |
//   | "trailing comma at line L column C"                   | [1,] or {"a":1,}                      |
//   | "invalid escape at line L column C"                   | unknown escape or bad hex digit       |
//   | "unpaired surrogate in hex escape at line L column C" | \uD800 without its partner, or alone  |
//   | "control character found while parsing a string at line L column C" | raw byte < 0x20   |
//   | "invalid UTF-8 in string at line L column C"          | malformed, overlong or surrogate bytes|
//   | "trailing characters at line L column C"              | anything but blanks after the value   |
//   | "recursion limit exceeded at line L column C"         | nesting deeper than max_depth         |
//
// Thread rule: pure function; call it from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/json_value.h"
#include "core/result.h"

namespace qv {

// Whether parsed values carry their line and column (JsonValue::position), so
// that decoding errors end in " at line L column C".
enum class JsonPositions {
  kRecord,
  // Decoding errors are then bare texts such as "missing field `x`", as the
  // command argument records must report them.
  kOmit,
};

struct JsonReadOptions {
  JsonPositions positions = JsonPositions::kRecord;
  // Deepest nesting of arrays and objects accepted; the top level counts 1.
  std::size_t max_depth = 128;
};

// Reads `text` as one JSON value. On failure returns one of the texts above.
Result<JsonValue> parse_json(std::string_view text, const JsonReadOptions& options = {});

}  // namespace qv
