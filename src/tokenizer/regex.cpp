// Oniguruma behind Regex; see regex.h.
#include "tokenizer/regex.h"

#include <oniguruma.h>

#include <memory>
#include <mutex>

#include "core/unicode.h"

namespace qv::tokenizer {
namespace {

// Compiles patterns with Oniguruma and cuts a text into matches and the gaps between them. compile
// sets the library up once, reports a bad pattern as an error result and hands the compiled form
// to a Regex, whose deleter frees it; literal escapes its input and then goes through compile too.
// find_matches searches repeatedly from a moving position and throws when a search ends in an
// error other than a mismatch.
void initialize_oniguruma() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

// The second argument of onig_region_free asks for the region itself to be freed along with its
// arrays.
struct RegionDeleter {
  void operator()(OnigRegion* region) const { onig_region_free(region, 1); }
};

std::size_t char_length_at(std::string_view text, std::size_t offset) {
  return qv::decode_utf8(text, offset).length;
}

}  // namespace

void Regex::Deleter::operator()(void* regex) const { onig_free(static_cast<regex_t*>(regex)); }

Result<Regex> Regex::compile(std::string_view pattern) {
  initialize_oniguruma();
  regex_t* compiled = nullptr;
  OnigErrorInfo info{};
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  // The pattern is passed as a begin and end pointer, so it needs no terminating NUL.
  const int rc = onig_new(&compiled, begin, begin + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                          ONIG_SYNTAX_DEFAULT, &info);
  if (rc != ONIG_NORMAL) {
    OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(message, rc, &info);
    return fail("invalid regular expression \"" + std::string(pattern) +
                "\": " + reinterpret_cast<const char*>(message));
  }
  return Regex(std::string(pattern), compiled);
}

// Builds an escaped pattern byte by byte: "a.b" followed by a newline becomes a\.b\x0a. Bytes from
// 0x80 up are copied as they are, which keeps multi-byte characters whole.
Result<Regex> Regex::literal(std::string_view literal) {
  std::string escaped;
  escaped.reserve(literal.size() * 2);
  for (char c : literal) {
    const auto byte = static_cast<unsigned char>(c);
    // Every ASCII character that is not a letter or digit is escaped; in the
    // Ruby syntax an escaped punctuation or space character stands for itself.
    const bool plain = byte >= 0x80 || (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
                       (byte >= 'A' && byte <= 'Z');
    if (!plain && byte >= 0x20 && byte != 0x7F) escaped.push_back('\\');
    if (byte < 0x20 || byte == 0x7F) {
      // Control characters are written as hex escapes so none of them can
      // start an escape sequence of its own.
      static const char* digits = "0123456789abcdef";
      escaped += "\\x";
      escaped.push_back(digits[byte >> 4]);
      escaped.push_back(digits[byte & 15]);
      continue;
    }
    escaped.push_back(c);
  }
  return compile(escaped);
}

std::vector<MatchSpan> Regex::find_matches(std::string_view text) const {
  std::vector<MatchSpan> spans;
  if (text.empty()) {
    spans.push_back({0, 0, false});
    return spans;
  }
  auto* regex = static_cast<regex_t*>(compiled_.get());
  std::unique_ptr<OnigRegion, RegionDeleter> region(onig_region_new());
  const auto* start = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = start + text.size();

  std::size_t previous = 0;     // end of the last span pushed
  std::size_t search_from = 0;  // where the next search starts
  bool have_last_match = false;
  std::size_t last_match_end = 0;
  while (search_from <= text.size()) {
    onig_region_clear(region.get());
    // The search gets the start of the whole text as well as its own starting point, so lookbehind
    // and anchors still see what comes before search_from.
    const int rc = onig_search(regex, start, end, start + search_from, end, region.get(), ONIG_OPTION_NONE);
    if (rc == ONIG_MISMATCH) break;
    if (rc < 0) {
      OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
      onig_error_code_to_str(message, rc);
      throw RegexSearchError("regular expression \"" + pattern_ + "\" could not be matched against the text: " +
                             reinterpret_cast<const char*>(message));
    }
    const auto match_begin = static_cast<std::size_t>(region->beg[0]);
    const auto match_end = static_cast<std::size_t>(region->end[0]);
    // With a* on "ba" the first search matches empty at 0, the second finds the same and moves on
    // to 1, and the third matches "a". The spans are 0-0 match, 0-1 gap, 1-2 match.
    if (match_begin == match_end && have_last_match && last_match_end == match_end) {
      // An empty match where the previous one ended would repeat forever.
      if (search_from >= text.size()) break;
      // Moves by a whole character so that no search starts inside a UTF-8 sequence.
      search_from += char_length_at(text, search_from);
      continue;
    }
    search_from = match_end;
    have_last_match = true;
    last_match_end = match_end;
    if (previous != match_begin) spans.push_back({previous, match_begin, false});
    spans.push_back({match_begin, match_end, true});
    previous = match_end;
    if (match_begin == match_end && search_from >= text.size()) break;
  }
  // Adds the tail after the last match; a text without a match becomes one non-match span.
  if (previous != text.size()) spans.push_back({previous, text.size(), false});
  return spans;
}

}  // namespace qv::tokenizer
