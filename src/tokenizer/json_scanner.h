// Single-pass reader of JSON text for the definition reader: reports what it
// reads as events carrying views of the text, builds no tree and allocates
// only for strings that hold escapes. A published definition is tens of
// megabytes of vocabulary and merges, which the JSON library's own lexer reads
// a byte at a time into a fresh string per token.
//
// It gives no reasons. Every text it accepts, the library's strict parser
// (nlohmann::json::sax_parse, no comments) accepts with the same events in the
// same order; on anything else it answers `rejected` and the caller asks the
// library, which words the error. Rejected although the library accepts them
// (rare enough to leave to it): a leading UTF-8 byte order mark, a NUL byte
// after the value (the library takes it for the end of the text, ignoring
// what follows), and a float whose value lies below the smallest subnormal
// double.
//
// Events follow the library's SAX interface:
//   - a negative integer that fits 64 bits is number_integer, a non-negative
//     one number_unsigned; any other number (fraction, exponent, overflow)
//     is number_float, and a float beyond the double range is an error;
//   - strings and keys arrive decoded (escapes resolved, \uXXXX surrogate
//     pairs joined, lone surrogates, raw control characters and malformed
//     UTF-8 refused);
//   - nesting has no limit (the reader keeps its own stack, not the call
//     stack).
//
// Thread rule: pure function of its text; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv::tokenizer {

// Receives the events of one scan. Each returns false to stop the scan.
class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  virtual bool null() = 0;
  virtual bool boolean(bool value) = 0;
  virtual bool number_integer(std::int64_t value) = 0;
  virtual bool number_unsigned(std::uint64_t value) = 0;
  virtual bool number_float(double value) = 0;
  // A string stays valid until the next string event, a key until the next
  // key event (or the end of the scan): a key can wait for its value, and
  // the first of two strings for the second, without a copy.
  virtual bool string(std::string_view value) = 0;
  virtual bool key(std::string_view value) = 0;
  virtual bool start_object() = 0;
  virtual bool end_object() = 0;
  virtual bool start_array() = 0;
  virtual bool end_array() = 0;
};

enum class JsonScan {
  complete,  // one well-formed value, every event accepted
  rejected,  // not (or not certainly) JSON the library accepts; see above
  stopped,   // an event answered false
};

JsonScan scan_json(std::string_view text, JsonEvents& events);

}  // namespace qv::tokenizer
