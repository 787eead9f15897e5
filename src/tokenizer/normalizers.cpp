// The normalizer types of the tokenizer definition format; see normalizers.h.
#include "tokenizer/normalizers.h"

#include <unicode/ubrk.h>
#include <unicode/unorm2.h>
#include <unicode/utext.h>

#include <optional>
#include <string>
#include <vector>

#include "core/unicode.h"
#include "tokenizer/byte_level.h"
#include "tokenizer/char_classes.h"
#include "tokenizer/definition_json.h"
#include "tokenizer/precompiled_charsmap.h"

namespace qv::tokenizer {
namespace {

using definition::Json;

// Builds normalizer objects from a JSON definition and rewrites text through them.
// normalizer_from_json picks a class by the type name, reads its options, and builds the parts of
// a Sequence recursively up to a nesting limit. The normalizers change a NormalizedString in place
// through its own editing methods, so the origins follow the text. Unicode forms, whose changes
// reach across characters, are applied run by run, while the precompiled map works grapheme by
// grapheme and records change counts for transform. normalize is const, so settings stay fixed
// once an object is built.
enum class NormalForm { nfc, nfd, nfkc, nfkd };

std::string apply_form(std::string_view text, NormalForm form) {
  switch (form) {
    case NormalForm::nfc: return qv::normalize_nfc(text);
    case NormalForm::nfd: return qv::normalize_nfd(text);
    case NormalForm::nfkc: return qv::normalize_nfkc(text);
    case NormalForm::nfkd: return qv::normalize_nfkd(text);
  }
  return std::string(text);
}

// ICU owns these shared instances, so the result must not be deleted. On failure the result is
// null, and normalize_form then treats each character as a run of its own.
const UNormalizer2* icu_instance(NormalForm form) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* instance = nullptr;
  switch (form) {
    case NormalForm::nfc: instance = unorm2_getNFCInstance(&status); break;
    case NormalForm::nfd: instance = unorm2_getNFDInstance(&status); break;
    case NormalForm::nfkc: instance = unorm2_getNFKCInstance(&status); break;
    case NormalForm::nfkd: instance = unorm2_getNFKDInstance(&status); break;
  }
  return U_SUCCESS(status) ? instance : nullptr;
}

// Normalises to `form`, keeping origins: the text is cut where the form has a
// boundary (nothing before it can combine with what follows), each run is
// normalised alone, and its output takes the origin of the run's first
// character.
void normalize_form(NormalizedString& text, NormalForm form) {
  const std::string& current = text.text();
  // Normalising the whole text first lets text that is already in the form return early with its
  // origins untouched.
  std::string whole = apply_form(current, form);
  if (whole == current) return;
  const UNormalizer2* instance = icu_instance(form);
  std::string result;
  std::vector<std::uint32_t> origins;
  std::size_t run_begin = 0;
  auto flush = [&](std::size_t run_end) {
    if (run_end == run_begin) return;
    const std::string part = apply_form(std::string_view(current).substr(run_begin, run_end - run_begin), form);
    const std::uint32_t origin = text.origin_at(run_begin);
    std::size_t offset = 0;
    // assign wants one origin per character, not per byte, so the run's output is walked by
    // characters. Under NFD a lone é at offset 4 becomes e and U+0301, which adds the origin 4
    // twice.
    while (offset < part.size()) {
      std::size_t length = 0;
      code_point_at(part, offset, length);
      origins.push_back(origin);
      offset += length;
    }
    result += part;
  };
  std::size_t offset = 0;
  while (offset < current.size()) {
    std::size_t length = 0;
    const char32_t c = code_point_at(current, offset, length);
    // Offset 0 makes no cut because no run precedes it. For a, e, U+0301 under NFC a cut falls
    // before e but not before the accent, so the last two are normalised together and compose to
    // é.
    if (offset > 0 && (instance == nullptr || unorm2_hasBoundaryBefore(instance, static_cast<UChar32>(c)))) {
      flush(offset);
      run_begin = offset;
    }
    offset += length;
  }
  flush(current.size());
  text.assign(std::move(result), origins);
}

// Finds marks only where they are separate code points, so the text has to be decomposed first;
// BertNormalizer applies NFD just before calling this.
void strip_nonspacing_marks(NormalizedString& text) {
  text.map_chars([](char32_t c, std::string& out) {
    if (!is_nonspacing_mark(c)) append_code_point(out, c);
  });
}

void lowercase(NormalizedString& text) {
  text.map_chars([](char32_t c, std::string& out) { append_lowercase(out, c); });
}

class FormNormalizer final : public Normalizer {
 public:
  explicit FormNormalizer(NormalForm form) : form_(form) {}
  void normalize(NormalizedString& text) const override { normalize_form(text, form_); }

 private:
  NormalForm form_;
};

class LowercaseNormalizer final : public Normalizer {
 public:
  void normalize(NormalizedString& text) const override { lowercase(text); }
};

// Removes combining marks without decomposing first, so a precomposed é passes unchanged unless an
// earlier step, such as NFD in a Sequence, has split it.
class StripAccentsNormalizer final : public Normalizer {
 public:
  void normalize(NormalizedString& text) const override {
    text.map_chars([](char32_t c, std::string& out) {
      if (!is_combining_mark(c)) append_code_point(out, c);
    });
  }
};

class StripNormalizer final : public Normalizer {
 public:
  StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
  void normalize(NormalizedString& text) const override {
    const std::string& s = text.text();
    // begin and end close in on the range to keep and stay on character boundaries. Text made of
    // whitespace alone ends with the two equal and becomes empty.
    std::size_t begin = 0;
    std::size_t end = s.size();
    if (left_) {
      while (begin < end) {
        std::size_t length = 0;
        if (!is_whitespace(code_point_at(s, begin, length))) break;
        begin += length;
      }
    }
    if (right_) {
      while (end > begin) {
        // Decoding needs the first byte of the last character, so start moves back over
        // continuation bytes, at most as far as begin.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t length = 0;
        if (!is_whitespace(code_point_at(s, start, length))) break;
        end = start;
      }
    }
    if (begin == 0 && end == s.size()) return;
    // The piece keeps its own start: only characters are dropped, the piece
    // still stands for the same stretch of input.
    std::vector<std::uint32_t> origins;
    // Origins are gathered before assign is called, because assign overwrites both the text s
    // refers to and the origins read here. Stripping " ab" at input offset 0 leaves "ab" with the
    // origins 1 and 2.
    std::size_t offset = begin;
    while (offset < end) {
      std::size_t length = 0;
      code_point_at(s, offset, length);
      origins.push_back(text.origin_at(offset));
      offset += length;
    }
    text.assign(s.substr(begin, end - begin), origins);
  }

 private:
  bool left_;
  bool right_;
};

class ReplaceNormalizer final : public Normalizer {
 public:
  ReplaceNormalizer(Regex pattern, std::string content) : pattern_(std::move(pattern)), content_(std::move(content)) {}
  void normalize(NormalizedString& text) const override {
    // The spans must cover unmatched stretches as well as matches, since replace_matches builds
    // the new text from the spans alone and a gap would lose text.
    text.replace_matches(pattern_.find_matches(text.text()), content_);
  }

 private:
  Regex pattern_;
  std::string content_;
};

class PrependNormalizer final : public Normalizer {
 public:
  explicit PrependNormalizer(std::string prefix) : prefix_(std::move(prefix)) {}
  void normalize(NormalizedString& text) const override {
    if (!text.empty()) text.prepend(prefix_);
  }

 private:
  std::string prefix_;
};

struct BertOptions {
  bool clean_text = true;
  bool handle_chinese_chars = true;
  // Unset means follow lowercase: with the defaults accents are stripped, with lowercase off they
  // are kept, and an explicit value overrides either.
  std::optional<bool> strip_accents;
  bool lowercase = true;
};

class BertNormalizer final : public Normalizer {
 public:
  explicit BertNormalizer(BertOptions options) : options_(options) {}
  void normalize(NormalizedString& text) const override {
    if (options_.clean_text) {
      text.map_chars([](char32_t c, std::string& out) {
        // The drop test comes before the whitespace test, so a character that both predicates
        // accept disappears instead of becoming a space.
        if (c == 0 || c == 0xFFFD || is_bert_control(c)) return;
        append_code_point(out, is_bert_whitespace(c) ? U' ' : c);
      });
    }
    if (options_.handle_chinese_chars) {
      text.map_chars([](char32_t c, std::string& out) {
        if (is_chinese_char(c)) {
          // The added spaces take the character's own origin: 中 at offset 3 becomes five bytes,
          // all with origin 3. Two such characters side by side end up with two spaces between
          // them.
          out.push_back(' ');
          append_code_point(out, c);
          out.push_back(' ');
        } else {
          append_code_point(out, c);
        }
      });
    }
    // NFD has to come first: it splits é into e and U+0301, and then the mark can be dropped on
    // its own. The remaining e still carries the origin of é.
    if (options_.strip_accents.value_or(options_.lowercase)) {
      normalize_form(text, NormalForm::nfd);
      strip_nonspacing_marks(text);
    }
    if (options_.lowercase) lowercase(text);
  }

 private:
  BertOptions options_;
};

class ByteLevelNormalizer final : public Normalizer {
 public:
  void normalize(NormalizedString& text) const override {
    const auto& table = byte_level_chars();
    text.map_chars([&table](char32_t c, std::string& out) {
      // The character is encoded back to UTF-8 so that each of its bytes picks a table entry; é
      // has two bytes and yields two entries, both with the origin of é.
      std::string bytes;
      append_code_point(bytes, c);
      for (char b : bytes) out += table[static_cast<unsigned char>(b)];
    });
  }
};

// Byte offsets of the extended grapheme cluster boundaries of `text`, its
// start and end included. ICU's iterator is costly to open, so each thread
// keeps one.
std::vector<std::size_t> grapheme_boundaries(const std::string& text) {
  struct Closer {
    void operator()(UBreakIterator* it) const { ubrk_close(it); }
  };
  // Opened at a thread's first call and closed when the thread ends. A failed open leaves it null
  // for the life of the thread, which then uses the character-by-character fallback below.
  thread_local std::unique_ptr<UBreakIterator, Closer> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    return std::unique_ptr<UBreakIterator, Closer>(U_SUCCESS(status) ? it : nullptr);
  }();
  std::vector<std::size_t> bounds{0};
  UErrorCode status = U_ZERO_ERROR;
  // The UText reads the string in place, so text must outlive the loop, and the iterator reports
  // byte offsets rather than UTF-16 indexes.
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  // Binding new text puts the kept iterator back at the start, so the first ubrk_next returns the
  // boundary after 0, which bounds already holds.
  if (iterator && U_SUCCESS(status)) ubrk_setUText(iterator.get(), utext, &status);
  if (iterator && U_SUCCESS(status)) {
    for (int32_t at = ubrk_next(iterator.get()); at != UBRK_DONE; at = ubrk_next(iterator.get())) {
      bounds.push_back(static_cast<std::size_t>(at));
    }
  } else {
    // Without ICU's iterator every character stands alone.
    std::size_t offset = 0;
    while (offset < text.size()) {
      std::size_t length = 0;
      code_point_at(text, offset, length);
      offset += length;
      bounds.push_back(offset);
    }
  }
  utext_close(utext);
  // The caller reads neighbouring entries as begin and end, so the last one has to be the end of
  // the text. Empty text keeps the single 0, which forms no pair.
  if (bounds.back() != text.size()) bounds.push_back(text.size());
  return bounds;
}

// SentencePiece's character map. A grapheme shorter than six bytes is looked
// up whole; otherwise, or when the whole finds nothing, each of its
// characters is looked up alone. The change counts follow the reference so
// the pieces keep the same alignment it gives them.
class PrecompiledNormalizer final : public Normalizer {
 public:
  explicit PrecompiledNormalizer(PrecompiledCharsmap map) : map_(std::move(map)) {}

  void normalize(NormalizedString& text) const override {
    const std::string& s = text.text();
    std::vector<NormalizedString::CharChange> changes;
    changes.reserve(s.size());
    bool modified = false;
    const std::vector<std::size_t> bounds = grapheme_boundaries(s);
    for (std::size_t g = 0; g + 1 < bounds.size(); ++g) {
      const std::string_view grapheme = std::string_view(s).substr(bounds[g], bounds[g + 1] - bounds[g]);
      if (grapheme.size() < 6) {
        if (auto replacement = map_.transform(grapheme)) {
          modified = true;
          replace(changes, grapheme, *replacement);
          continue;
        }
      }
      std::size_t offset = 0;
      while (offset < grapheme.size()) {
        std::size_t length = 0;
        const char32_t c = code_point_at(grapheme, offset, length);
        const std::string_view part = grapheme.substr(offset, length);
        if (auto replacement = map_.transform(part)) {
          modified = true;
          replace(changes, part, *replacement);
        } else {
          // A character the map does not know still needs an entry, as transform builds the new
          // text from the changes alone.
          changes.push_back({c, 0});
        }
        offset += length;
      }
    }
    // With no replacement the changes would merely spell out the old text, so the rebuild is
    // skipped.
    if (modified) text.transform(changes);
  }

 private:
  static std::size_t count_chars(std::string_view text) {
    std::size_t count = 0;
    for (char byte : text) count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80 ? 1 : 0;
    return count;
  }

  // More characters than replaced: the extra ones count as inserted. Fewer:
  // the last character written so far (possibly one of an earlier grapheme)
  // takes the removal, as the reference does.
  static void replace(std::vector<NormalizedString::CharChange>& changes, std::string_view old_part,
                      std::string_view new_part) {
    const auto old_count = static_cast<long>(count_chars(old_part));
    const auto new_count = static_cast<long>(count_chars(new_part));
    std::size_t offset = 0;
    while (offset < new_part.size()) {
      std::size_t length = 0;
      changes.push_back({code_point_at(new_part, offset, length), 0});
      offset += length;
    }
    // The difference is in characters, not bytes. One character replaced by three gives the
    // changes 0, 1, 1; three replaced by one give a single -2, which makes transform step over all
    // three.
    const long diff = new_count - old_count;
    if (diff > 0) {
      for (std::size_t i = changes.size() - static_cast<std::size_t>(diff); i < changes.size(); ++i) {
        changes[i].change = 1;
      }
    } else if (diff < 0 && !changes.empty()) {
      // Added rather than set, since that last character may already carry a count from an earlier
      // replacement.
      changes.back().change += static_cast<int>(diff);
    }
  }

  PrecompiledCharsmap map_;
};

// SentencePiece's "nmt" cleaning: drops most C0 and some C1 controls and
// turns line breaks, tabs, zero-width and similar characters into spaces.
class NmtNormalizer final : public Normalizer {
 public:
  void normalize(NormalizedString& text) const override {
    text.map_chars([](char32_t c, std::string& out) {
      // Tab, line feed, form feed and carriage return are left out of these ranges because they
      // become spaces below; NUL is in neither test and passes through.
      if ((c >= 0x0001 && c <= 0x0008) || c == 0x000B || (c >= 0x000E && c <= 0x001F) || c == 0x007F ||
          c == 0x008F || c == 0x009F) {
        return;
      }
      const bool to_space = c == 0x0009 || c == 0x000A || c == 0x000C || c == 0x000D || c == 0x1680 ||
                            (c >= 0x200B && c <= 0x200F) || c == 0x2028 || c == 0x2029 || c == 0x2581 ||
                            c == 0xFEFF || c == 0xFFFD;
      append_code_point(out, to_space ? U' ' : c);
    });
  }
};

class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> parts) : parts_(std::move(parts)) {}
  void normalize(NormalizedString& text) const override {
    // Order matters, as each part works on what the one before it left: NFD followed by
    // StripAccents removes accents that the reverse order keeps. An empty list changes nothing.
    for (const auto& part : parts_) part->normalize(text);
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> parts_;
};

}  // namespace

// A Replace or Split pattern: {"String": "..."} or {"Regex": "..."}.
Result<Regex> pattern_from_json(const Json& owner, std::string_view where) {
  const Json* pattern = definition::find(owner, "pattern");
  if (pattern == nullptr || !pattern->is_object()) return definition::field_error(where, "pattern", "is missing");
  // String is tried first, so it wins when both keys hold strings. A key whose value is not a
  // string is passed over as if absent.
  if (const Json* literal = definition::find(*pattern, "String"); literal != nullptr && literal->is_string()) {
    return Regex::literal(literal->get<std::string>());
  }
  if (const Json* regex = definition::find(*pattern, "Regex"); regex != nullptr && regex->is_string()) {
    return Regex::compile(regex->get<std::string>());
  }
  return definition::field_error(where, "pattern", "must hold a \"String\" or a \"Regex\"");
}

namespace {

// Declared ahead because normalizer_from_json, outside the unnamed namespace, calls it before its
// definition.
Result<std::unique_ptr<Normalizer>> normalizer_from_json_at(const Json& json, int depth);

}  // namespace

Result<std::unique_ptr<Normalizer>> normalizer_from_json(const Json& json) { return normalizer_from_json_at(json, 0); }

namespace {

Result<std::unique_ptr<Normalizer>> normalizer_from_json_at(const Json& json, int depth) {
  QV_TRY(const std::string type, definition::type_of(json, "normalizer"));
  const std::string where = "normalizer " + type;
  if (type == "NFC") return std::unique_ptr<Normalizer>(new FormNormalizer(NormalForm::nfc));
  if (type == "NFD") return std::unique_ptr<Normalizer>(new FormNormalizer(NormalForm::nfd));
  if (type == "NFKC") return std::unique_ptr<Normalizer>(new FormNormalizer(NormalForm::nfkc));
  if (type == "NFKD") return std::unique_ptr<Normalizer>(new FormNormalizer(NormalForm::nfkd));
  if (type == "Lowercase") return std::unique_ptr<Normalizer>(new LowercaseNormalizer());
  if (type == "StripAccents") return std::unique_ptr<Normalizer>(new StripAccentsNormalizer());
  if (type == "ByteLevel") return std::unique_ptr<Normalizer>(new ByteLevelNormalizer());
  if (type == "Strip") {
    QV_TRY(const bool left, definition::boolean(json, "strip_left", true, where));
    QV_TRY(const bool right, definition::boolean(json, "strip_right", true, where));
    return std::unique_ptr<Normalizer>(new StripNormalizer(left, right));
  }
  if (type == "Replace") {
    QV_TRY(Regex pattern, pattern_from_json(json, where));
    QV_TRY(std::string content, definition::required_string(json, "content", where));
    return std::unique_ptr<Normalizer>(new ReplaceNormalizer(std::move(pattern), std::move(content)));
  }
  if (type == "Prepend") {
    QV_TRY(std::string prefix, definition::required_string(json, "prepend", where));
    return std::unique_ptr<Normalizer>(new PrependNormalizer(std::move(prefix)));
  }
  if (type == "BertNormalizer") {
    BertOptions options;
    QV_TRY(options.clean_text, definition::boolean(json, "clean_text", true, where));
    QV_TRY(options.handle_chinese_chars, definition::boolean(json, "handle_chinese_chars", true, where));
    QV_TRY(options.lowercase, definition::boolean(json, "lowercase", true, where));
    if (const Json* strip = definition::find_non_null(json, "strip_accents")) {
      if (!strip->is_boolean()) return definition::field_error(where, "strip_accents", "must be true, false or null");
      options.strip_accents = strip->get<bool>();
    }
    return std::unique_ptr<Normalizer>(new BertNormalizer(options));
  }
  if (type == "Nmt") return std::unique_ptr<Normalizer>(new NmtNormalizer());
  if (type == "Precompiled") {
    QV_TRY(std::string encoded, definition::required_string(json, "precompiled_charsmap", where));
    // The map is decoded while the definition is read, so a bad one is reported here and not when
    // text is normalised.
    auto map = PrecompiledCharsmap::from_base64(encoded);
    if (!map.ok()) return fail(where + ": " + map.error());
    return std::unique_ptr<Normalizer>(new PrecompiledNormalizer(std::move(map).value()));
  }
  if (type == "Sequence") {
    // Bounds the recursion before the list is entered. The outermost Sequence has depth 0, so
    // kMaxSequenceNesting of them may stand inside one another and the next one is refused.
    if (depth >= definition::kMaxSequenceNesting) return definition::nested_too_deep("normalizer");
    const Json* list = definition::find(json, "normalizers");
    if (list == nullptr || !list->is_array()) return definition::field_error(where, "normalizers", "must be a list");
    std::vector<std::unique_ptr<Normalizer>> parts;
    for (const Json& item : *list) {
      QV_TRY(auto part, normalizer_from_json_at(item, depth + 1));
      parts.push_back(std::move(part));
    }
    return std::unique_ptr<Normalizer>(new SequenceNormalizer(std::move(parts)));
  }
  return definition::unsupported("normalizer", type);
}

}  // namespace

}  // namespace qv::tokenizer
