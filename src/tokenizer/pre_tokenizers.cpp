// The pre-tokenizer types of the tokenizer definition format; see
// pre_tokenizers.h.
#include "tokenizer/pre_tokenizers.h"

#include <unicode/uscript.h>

#include <string>
#include <vector>

#include "core/unicode.h"
#include "tokenizer/byte_level.h"
#include "tokenizer/char_classes.h"
#include "tokenizer/definition_json.h"

namespace qv::tokenizer {
namespace {

using definition::Json;

// Words and runs of other visible characters; white space goes.
constexpr const char* kWhitespacePattern = R"(\w+|[^\w\s]+)";

// The byte-level word pattern: contractions, letters, digits, other symbols
// (each optionally after one space), and white space, where a run followed by
// a visible character leaves its last space to that character.
constexpr const char* kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Names are compared exactly, including case, so "removed" is an error and does not fall back to a
// default.
Result<SplitDelimiterBehavior> behavior_from_text(const std::string& text, std::string_view where) {
  if (text == "Removed") return SplitDelimiterBehavior::removed;
  if (text == "Isolated") return SplitDelimiterBehavior::isolated;
  if (text == "MergedWithPrevious") return SplitDelimiterBehavior::merged_with_previous;
  if (text == "MergedWithNext") return SplitDelimiterBehavior::merged_with_next;
  if (text == "Contiguous") return SplitDelimiterBehavior::contiguous;
  return fail(std::string(where) + ": unknown split behavior \"" + text + "\"");
}

// The fallback applies only when the field is absent; text that is present but unknown is still an
// error.
Result<SplitDelimiterBehavior> behavior_field(const Json& json, SplitDelimiterBehavior fallback, std::string_view where) {
  QV_TRY(auto text, definition::optional_string(json, "behavior", where));
  if (!text) return fallback;
  return behavior_from_text(*text, where);
}

class WhitespacePreTokenizer final : public PreTokenizer {
 public:
  explicit WhitespacePreTokenizer(Regex words) : words_(std::move(words)) {}
  void pre_tokenize(PreTokenizedString& text) const override {
    // The pattern describes what to keep, so its matches are inverted: the gaps between them
    // become the delimiters, and those are removed. In "Hi you" the matches are "Hi" and "you",
    // and the space is the gap that goes.
    text.split([this](NormalizedString piece) {
      return piece.split(invert(words_.find_matches(piece.text())), SplitDelimiterBehavior::removed);
    });
  }

 private:
  Regex words_;
};

class WhitespaceSplitPreTokenizer final : public PreTokenizer {
 public:
  void pre_tokenize(PreTokenizedString& text) const override {
    text.split([](NormalizedString piece) {
      // Two spaces in a row, or spaces at the ends, leave no empty pieces behind, because
      // PreTokenizedString::split() drops them.
      return piece.split(match_chars(piece.text(), is_whitespace), SplitDelimiterBehavior::removed);
    });
  }
};

// Works in two passes, the second running on the pieces the first produced. "Stop. Go" first gives
// "Stop." and "Go", then the full stop is set apart as a piece of its own.
class BertPreTokenizer final : public PreTokenizer {
 public:
  void pre_tokenize(PreTokenizedString& text) const override {
    text.split([](NormalizedString piece) {
      return piece.split(match_chars(piece.text(), is_whitespace), SplitDelimiterBehavior::removed);
    });
    text.split([](NormalizedString piece) {
      // Isolated keeps the punctuation as tokens for the model, unlike the white space above,
      // which is discarded.
      return piece.split(match_chars(piece.text(), is_punctuation), SplitDelimiterBehavior::isolated);
    });
  }
};

class PunctuationPreTokenizer final : public PreTokenizer {
 public:
  explicit PunctuationPreTokenizer(SplitDelimiterBehavior behavior) : behavior_(behavior) {}
  void pre_tokenize(PreTokenizedString& text) const override {
    text.split([this](NormalizedString piece) {
      return piece.split(match_chars(piece.text(), is_punctuation), behavior_);
    });
  }

 private:
  SplitDelimiterBehavior behavior_;
};

class DigitsPreTokenizer final : public PreTokenizer {
 public:
  explicit DigitsPreTokenizer(bool individual) : individual_(individual) {}
  void pre_tokenize(PreTokenizedString& text) const override {
    // Decides whether neighbouring digits stay together: "a123" gives "a", "1", "2", "3" when
    // isolated and "a", "123" when contiguous. The digits are kept in both cases.
    const auto behavior = individual_ ? SplitDelimiterBehavior::isolated : SplitDelimiterBehavior::contiguous;
    text.split([behavior](NormalizedString piece) {
      return piece.split(match_chars(piece.text(), is_numeric), behavior);
    });
  }

 private:
  bool individual_;
};

class CharDelimiterPreTokenizer final : public PreTokenizer {
 public:
  explicit CharDelimiterPreTokenizer(char32_t delimiter) : delimiter_(delimiter) {}
  void pre_tokenize(PreTokenizedString& text) const override {
    text.split([this](NormalizedString piece) {
      // The comparison is on whole code points, so a delimiter of several UTF-8 bytes cannot match
      // part of another character.
      return piece.split(match_chars(piece.text(), [this](char32_t c) { return c == delimiter_; }),
                         SplitDelimiterBehavior::removed);
    });
  }

 private:
  char32_t delimiter_;
};

class SplitPreTokenizer final : public PreTokenizer {
 public:
  SplitPreTokenizer(Regex pattern, SplitDelimiterBehavior behavior, bool inverted)
      : pattern_(std::move(pattern)), behavior_(behavior), inverted_(inverted) {}
  void pre_tokenize(PreTokenizedString& text) const override {
    text.split([this](NormalizedString piece) {
      auto spans = pattern_.find_matches(piece.text());
      // Without inversion the pattern finds delimiters; with it, the text between matches takes
      // that role. The behavior then applies to whichever side is the delimiter, so inverted with
      // "Removed" keeps just what the pattern matched.
      return piece.split(inverted_ ? invert(std::move(spans)) : std::move(spans), behavior_);
    });
  }

 private:
  Regex pattern_;
  SplitDelimiterBehavior behavior_;
  bool inverted_;
};

// Tells when the marker is put in front of a piece that does not already begin with it; replacing
// spaces happens under all three.
enum class PrependScheme { always, first, never };

// Turns spaces into a visible marker and cuts before each marker. With "_" as marker and scheme
// always, "hi there" becomes "hi_there", then "_hi_there", then the pieces "_hi" and "_there".
class MetaspacePreTokenizer final : public PreTokenizer {
 public:
  MetaspacePreTokenizer(char32_t replacement, PrependScheme scheme, bool split)
      : replacement_(replacement), scheme_(scheme), split_(split) {
    // The marker is held in two forms: UTF-8 text for replacing, prefix tests and prepending, and
    // a code point for finding the cuts. Both must come from the same character.
    append_code_point(replacement_text_, replacement);
  }
  void pre_tokenize(PreTokenizedString& text) const override {
    text.split([this](NormalizedString piece) {
      // Must precede the prefix test: " hi" becomes "_hi" here and is then seen to have its
      // marker, so it does not get a second one.
      piece.replace_matches(match_chars(piece.text(), [](char32_t c) { return c == U' '; }), replacement_text_);
      const bool starts_with_replacement = piece.text().starts_with(replacement_text_);
      switch (scheme_) {
        case PrependScheme::always:
          if (!starts_with_replacement) piece.prepend(replacement_text_);
          break;
        case PrependScheme::first:
          // Only the piece that begins the input gets the marker, so text
          // after an added token is not treated as a new word start.
          if (!starts_with_replacement && piece.original_start() == 0) piece.prepend(replacement_text_);
          break;
        case PrependScheme::never:
          break;
      }
      if (!split_) return std::vector<NormalizedString>{std::move(piece)};
      // Merging with the next piece keeps the marker at the front of the word it introduces, so
      // the model can tell a word start from a continuation.
      return piece.split(match_chars(piece.text(), [this](char32_t c) { return c == replacement_; }),
                         SplitDelimiterBehavior::merged_with_next);
    });
  }

 private:
  char32_t replacement_;
  std::string replacement_text_;
  PrependScheme scheme_;
  bool split_;
};

// Splits the real text first and rewrites it into the byte alphabet afterwards. The order matters,
// because the pattern looks for letters, digits and spaces, which the mapping would have replaced.
class ByteLevelPreTokenizer final : public PreTokenizer {
 public:
  ByteLevelPreTokenizer(bool add_prefix_space, std::optional<Regex> words)
      : add_prefix_space_(add_prefix_space), words_(std::move(words)) {}
  void pre_tokenize(PreTokenizedString& text) const override {
    text.split([this](NormalizedString piece) {
      // Applies to every unresolved piece, so text that follows an added token gets a space too,
      // not just the start of the input.
      if (add_prefix_space_ && !piece.text().starts_with(' ')) piece.prepend(" ");
      if (!words_) return std::vector<NormalizedString>{std::move(piece)};
      // Isolated turns each match into a piece and loses no text. "a  b" gives "a", " " and " b":
      // the white space run gives its last space to the letter after it.
      return piece.split(words_->find_matches(piece.text()), SplitDelimiterBehavior::isolated);
    });
    const auto& table = byte_level_chars();
    // normalize() skips pieces already resolved to tokens, so added tokens are not rewritten.
    text.normalize([&table](NormalizedString& piece) {
      piece.map_chars([&table](char32_t c, std::string& out) {
        std::string bytes;
        append_code_point(bytes, c);
        // A character becomes one table entry per UTF-8 byte, so "é", bytes C3 A9, turns into two.
        // The cast is needed because plain char may be signed, and a byte above 7F would then
        // index before the table.
        for (char b : bytes) out += table[static_cast<unsigned char>(b)];
      });
    });
  }

 private:
  bool add_prefix_space_;
  std::optional<Regex> words_;
};

// Parts edit the same PreTokenizedString in list order, so a later part sees only the pieces an
// earlier one left and cannot join them again.
class SequencePreTokenizer final : public PreTokenizer {
 public:
  explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> parts) : parts_(std::move(parts)) {}
  void pre_tokenize(PreTokenizedString& text) const override {
    for (const auto& part : parts_) part->pre_tokenize(text);
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> parts_;
};

// Cuts where the script changes. Japanese kana count as Han so mixed
// Japanese stays together; a space belongs to no script and never starts a
// piece, so spaces before the first scripted character are dropped, as the
// reference does.
class UnicodeScriptsPreTokenizer final : public PreTokenizer {
 public:
  // For "hi мир" cuts are made at 0 and 3, and the end, 9, is added after the loop, giving "hi "
  // and "мир". The space stays with the piece before it.
  void pre_tokenize(PreTokenizedString& text) const override {
    text.split([](NormalizedString piece) {
      const std::string& s = piece.text();
      std::vector<std::size_t> cuts;
      std::optional<int> last_script;
      std::size_t offset = 0;
      while (offset < s.size()) {
        std::size_t length = 0;
        const std::optional<int> script = script_of(code_point_at(s, offset, length));
        // last_script starts empty, so the first scripted character always opens a piece. Spaces
        // leave it untouched, so two words of one script with a space between them are not cut
        // apart.
        if (script && last_script != script) cuts.push_back(offset);
        if (script) last_script = script;
        offset += length;
      }
      // Closes the last piece. It also means text made up of spaces has this one entry and no pair
      // to slice, so it yields no pieces.
      cuts.push_back(s.size());
      std::vector<NormalizedString> pieces;
      for (std::size_t i = 0; i + 1 < cuts.size(); ++i) pieces.push_back(piece.slice(cuts[i], cuts[i + 1]));
      return pieces;
    });
  }

 private:
  // The script used for cutting; nothing for the space.
  static std::optional<int> script_of(char32_t c) {
    if (c == U' ') return std::nullopt;
    // Handled before ICU is asked, so that this character counts with the kana around it and does
    // not cause a cut inside a word.
    if (c == 0x30FC) return USCRIPT_HAN;
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
    // A failed lookup is not reported; the character is treated as having a script of its own
    // kind, which cuts it off from known neighbours.
    if (U_FAILURE(status)) return USCRIPT_UNKNOWN;
    if (script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA || script == USCRIPT_KATAKANA_OR_HIRAGANA) {
      return USCRIPT_HAN;
    }
    return script;
  }
};

// A field that must hold exactly one character.
Result<char32_t> single_char(const Json& json, std::string_view key, std::string_view where) {
  QV_TRY(const std::string text, definition::required_string(json, key, where));
  std::size_t length = 0;
  // Validity is tested before decoding, and the comma expression decodes the first character to
  // learn its byte length. "é" has length 2 of 2 and passes; "ab" has length 1 of 2 and is
  // refused, as is a letter followed by a separate combining accent.
  if (text.empty() || !qv::is_valid_utf8(text) || (code_point_at(text, 0, length), length != text.size())) {
    return definition::field_error(where, key, "must be exactly one character");
  }
  return code_point_at(text, 0, length);
}

Result<PrependScheme> prepend_scheme(const Json& json, std::string_view where) {
  QV_TRY(auto scheme, definition::optional_string(json, "prepend_scheme", where));
  PrependScheme result = PrependScheme::always;
  if (scheme) {
    if (*scheme == "always") {
      result = PrependScheme::always;
    } else if (*scheme == "first") {
      result = PrependScheme::first;
    } else if (*scheme == "never") {
      result = PrependScheme::never;
    } else {
      return fail(std::string(where) + ": unknown prepend_scheme \"" + *scheme + "\"");
    }
  }
  // Older files say add_prefix_space; when both are given they must agree
  // (no scheme means "always").
  if (const Json* legacy = definition::find_non_null(json, "add_prefix_space")) {
    if (!legacy->is_boolean()) return definition::field_error(where, "add_prefix_space", "must be true or false");
    // True agrees with both always and first, false with never alone. A definition that gives
    // add_prefix_space false and no scheme is therefore refused, as the scheme still stands at
    // always.
    if (legacy->get<bool>() != (result != PrependScheme::never)) {
      return fail(std::string(where) + ": add_prefix_space does not match declared prepend_scheme");
    }
  }
  return result;
}

}  // namespace

namespace {

Result<std::unique_ptr<PreTokenizer>> pre_tokenizer_from_json_at(const Json& json, int depth);

}  // namespace

// Starts the nesting count at 0; the recursive builder raises it for the members of a Sequence.
Result<std::unique_ptr<PreTokenizer>> pre_tokenizer_from_json(const Json& json) { return pre_tokenizer_from_json_at(json, 0); }

namespace {

// Reads and checks all fields, and compiles patterns, before creating the object, so a
// pre-tokenizer that exists has what pre_tokenize() needs and that call has no error to return.
Result<std::unique_ptr<PreTokenizer>> pre_tokenizer_from_json_at(const Json& json, int depth) {
  QV_TRY(const std::string type, definition::type_of(json, "pre_tokenizer"));
  const std::string where = "pre_tokenizer " + type;
  if (type == "Whitespace") {
    QV_TRY(Regex words, Regex::compile(kWhitespacePattern));
    return std::unique_ptr<PreTokenizer>(new WhitespacePreTokenizer(std::move(words)));
  }
  if (type == "UnicodeScripts") return std::unique_ptr<PreTokenizer>(new UnicodeScriptsPreTokenizer());
  if (type == "WhitespaceSplit") return std::unique_ptr<PreTokenizer>(new WhitespaceSplitPreTokenizer());
  if (type == "BertPreTokenizer") return std::unique_ptr<PreTokenizer>(new BertPreTokenizer());
  if (type == "Punctuation") {
    // Here the behavior may be left out, whereas Split below demands it.
    QV_TRY(const auto behavior, behavior_field(json, SplitDelimiterBehavior::isolated, where));
    return std::unique_ptr<PreTokenizer>(new PunctuationPreTokenizer(behavior));
  }
  if (type == "Digits") {
    QV_TRY(const bool individual, definition::boolean(json, "individual_digits", false, where));
    return std::unique_ptr<PreTokenizer>(new DigitsPreTokenizer(individual));
  }
  if (type == "CharDelimiterSplit") {
    QV_TRY(const char32_t delimiter, single_char(json, "delimiter", where));
    return std::unique_ptr<PreTokenizer>(new CharDelimiterPreTokenizer(delimiter));
  }
  if (type == "Split") {
    QV_TRY(Regex pattern, pattern_from_json(json, where));
    QV_TRY(const std::string behavior_text, definition::required_string(json, "behavior", where));
    QV_TRY(const auto behavior, behavior_from_text(behavior_text, where));
    QV_TRY(const bool inverted, definition::boolean(json, "invert", false, where));
    return std::unique_ptr<PreTokenizer>(new SplitPreTokenizer(std::move(pattern), behavior, inverted));
  }
  if (type == "Metaspace") {
    QV_TRY(const char32_t replacement, single_char(json, "replacement", where));
    QV_TRY(const PrependScheme scheme, prepend_scheme(json, where));
    // Splitting is on unless the definition turns it off, in which case the marked text goes on as
    // one piece.
    QV_TRY(const bool split, definition::boolean(json, "split", true, where));
    return std::unique_ptr<PreTokenizer>(new MetaspacePreTokenizer(replacement, scheme, split));
  }
  if (type == "ByteLevel") {
    QV_TRY(const bool add_prefix_space, definition::boolean(json, "add_prefix_space", true, where));
    QV_TRY(const bool use_regex, definition::boolean(json, "use_regex", true, where));
    // Left empty when use_regex is false, which pre_tokenize() reads as "do not split"; the byte
    // mapping still takes place.
    std::optional<Regex> words;
    if (use_regex) {
      QV_TRY(Regex compiled, Regex::compile(kByteLevelPattern));
      words.emplace(std::move(compiled));
    }
    return std::unique_ptr<PreTokenizer>(new ByteLevelPreTokenizer(add_prefix_space, std::move(words)));
  }
  if (type == "Sequence") {
    // Refuses a Sequence found at the nesting limit before looking at its list; other types at
    // that depth still load, since they do not recurse.
    if (depth >= definition::kMaxSequenceNesting) return definition::nested_too_deep("pre_tokenizer");
    const Json* list = definition::find(json, "pretokenizers");
    if (list == nullptr || !list->is_array()) return definition::field_error(where, "pretokenizers", "must be a list");
    std::vector<std::unique_ptr<PreTokenizer>> parts;
    // An empty list is accepted and gives a sequence that changes nothing.
    for (const Json& item : *list) {
      QV_TRY(auto part, pre_tokenizer_from_json_at(item, depth + 1));
      parts.push_back(std::move(part));
    }
    return std::unique_ptr<PreTokenizer>(new SequencePreTokenizer(std::move(parts)));
  }
  return definition::unsupported("pre_tokenizer", type);
}

}  // namespace

}  // namespace qv::tokenizer
