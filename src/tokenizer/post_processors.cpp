// The post-processor types of the tokenizer definition format; see
// post_processors.h. Only single sequences are encoded here, so the pair
// templates are read for validity but never applied.
#include "tokenizer/post_processors.h"

#include <map>
#include <string>

#include "tokenizer/definition_json.h"

namespace qv::tokenizer {
namespace {

using definition::Json;

// The [CLS] ... [SEP] shape of BertProcessing and RobertaProcessing.
class WrapProcessor final : public PostProcessor {
 public:
  // Parameters run cls then sep, while the loader reads sep first, so check the argument order
  // when touching either side; both are Token and a swap would compile.
  WrapProcessor(Token cls, Token sep) : cls_(std::move(cls)), sep_(std::move(sep)) {}
  // Fixed at 2 to match the two push_back calls in process(). It does not depend on
  // add_special_tokens, so it describes the case where the flag is true.
  std::size_t added_tokens_single() const override { return 2; }
  std::vector<Token> process(std::vector<Token> tokens, bool add_special_tokens) const override {
    if (!add_special_tokens) return tokens;
    std::vector<Token> out;
    out.reserve(tokens.size() + 2);
    out.push_back(cls_);
    // The vector was taken by value, so its token strings can be moved out rather than copied.
    for (Token& t : tokens) out.push_back(std::move(t));
    out.push_back(sep_);
    return out;
  }

 private:
  Token cls_;
  Token sep_;
};

class PassThroughProcessor final : public PostProcessor {
 public:
  std::size_t added_tokens_single() const override { return 0; }
  std::vector<Token> process(std::vector<Token> tokens, bool) const override { return tokens; }
};

// A template piece: the sequence itself, or a named special token.
struct TemplatePiece {
  // False with an empty `special` is a valid state: it stands for $B, which puts nothing into the
  // output of a single sequence.
  bool is_sequence;
  std::vector<Token> special;  // the special token's ids, when !is_sequence
};

// Rebuilds the sequence by walking the template pieces in order. With "[CLS] $A [SEP]", ids 101
// and 102 for the specials and input ids 7, 8, the result is 101, 7, 8, 102 and added_ is 2.
class TemplateProcessor final : public PostProcessor {
 public:
  explicit TemplateProcessor(std::vector<TemplatePiece> single) : single_(std::move(single)) {
    // Sums over the member, since the `single` parameter has already been moved from. Sequence
    // pieces carry an empty `special` and count for nothing, while one special token may stand for
    // several ids and counts for each of them.
    for (const TemplatePiece& piece : single_) added_ += piece.special.size();
  }
  std::size_t added_tokens_single() const override { return added_; }
  std::vector<Token> process(std::vector<Token> tokens, bool add_special_tokens) const override {
    if (!add_special_tokens) return tokens;
    std::vector<Token> out;
    out.reserve(tokens.size() + added_);
    for (const TemplatePiece& piece : single_) {
      if (piece.is_sequence) {
        // Copied, not moved, because a template may name the sequence more than once and a later
        // piece would then find emptied strings.
        out.insert(out.end(), tokens.begin(), tokens.end());
      } else {
        out.insert(out.end(), piece.special.begin(), piece.special.end());
      }
    }
    return out;
  }

 private:
  std::vector<TemplatePiece> single_;
  std::size_t added_ = 0;
};

// Chains processors: the output of one is the input of the next, so list order decides nesting.
// Two wrapping parts give the second part's cls outermost, and the total added is 2 + 2 = 4.
class SequenceProcessor final : public PostProcessor {
 public:
  explicit SequenceProcessor(std::vector<std::unique_ptr<PostProcessor>> parts) : parts_(std::move(parts)) {}
  std::size_t added_tokens_single() const override {
    std::size_t total = 0;
    for (const auto& part : parts_) total += part->added_tokens_single();
    return total;
  }
  std::vector<Token> process(std::vector<Token> tokens, bool add_special_tokens) const override {
    // The flag goes to every part unchanged, so with false each part returns its input and the
    // chain leaves the tokens as they were.
    for (const auto& part : parts_) tokens = part->process(std::move(tokens), add_special_tokens);
    return tokens;
  }

 private:
  std::vector<std::unique_ptr<PostProcessor>> parts_;
};

// ["[CLS]", 101]
Result<Token> token_pair(const Json& json, std::string_view key, std::string_view where) {
  const Json* value = definition::find(json, key);
  // The checks run left to right and stop at the first failure, so the elements are indexed only
  // once the value is known to be an array of two. The range test comes before the narrowing cast
  // below, which would otherwise wrap 4294967296 to id 0.
  if (value == nullptr || !value->is_array() || value->size() != 2 || !(*value)[0].is_string() ||
      !(*value)[1].is_number_unsigned() || (*value)[1].get<std::uint64_t>() > UINT32_MAX) {
    return definition::field_error(where, key, "must be a [token, id] pair");
  }
  return Token{static_cast<std::uint32_t>((*value)[1].get<std::uint64_t>()), (*value)[0].get<std::string>()};
}

using SpecialTokens = std::map<std::string, std::vector<Token>, std::less<>>;

Result<SpecialTokens> special_tokens_from_json(const Json& json, std::string_view where) {
  SpecialTokens specials;
  const Json* map = definition::find_non_null(json, "special_tokens");
  // An absent or null map is accepted as empty. A template that then names a special token fails
  // later, in template_piece().
  if (map == nullptr) return specials;
  if (!map->is_object()) return definition::field_error(where, "special_tokens", "must be an object");
  for (auto it = map->begin(); it != map->end(); ++it) {
    const Json& entry = it.value();
    const Json* ids = definition::find(entry, "ids");
    const Json* tokens = definition::find(entry, "tokens");
    // The two lists are read by a shared index below, so equal length is what keeps that loop
    // within both of them.
    if (ids == nullptr || tokens == nullptr || !ids->is_array() || !tokens->is_array() || ids->size() != tokens->size()) {
      return fail(std::string(where) + ": special token \"" + it.key() + "\" must have as many ids as tokens");
    }
    std::vector<Token> list;
    for (std::size_t i = 0; i < ids->size(); ++i) {
      if (!(*ids)[i].is_number_unsigned() || (*ids)[i].get<std::uint64_t>() > UINT32_MAX || !(*tokens)[i].is_string()) {
        return fail(std::string(where) + ": special token \"" + it.key() + "\" has an invalid id or token");
      }
      // Position i of both lists makes one Token, so ids [5, 6] with tokens ["a", "b"] become two
      // tokens inserted together, in that order, wherever the name is used.
      list.push_back({static_cast<std::uint32_t>((*ids)[i].get<std::uint64_t>()), (*tokens)[i].get<std::string>()});
    }
    specials[it.key()] = std::move(list);
  }
  return specials;
}

// Reads one template piece: {"Sequence": {"id": "A", ...}}, {"SpecialToken":
// {"id": "[CLS]", ...}}, or the short text forms "$A", "$B", "[CLS]" (with an
// optional ":type_id" suffix).
Result<TemplatePiece> template_piece(const Json& json, const SpecialTokens& specials, std::string_view where) {
  std::string special_name;
  if (json.is_string()) {
    std::string text = json.get<std::string>();
    // Only a non-empty run of digits after the last colon counts as a type id: "[CLS]:0" becomes
    // "[CLS]", while "a:b" and "a:" stay whole. The final size test is needed because the digit
    // search also finds nothing wrong with an empty suffix. A colon at position 0 is kept, so the
    // name never becomes empty here.
    if (auto colon = text.rfind(':'); colon != std::string::npos && colon > 0 &&
                                       text.find_first_not_of("0123456789", colon + 1) == std::string::npos &&
                                       colon + 1 < text.size()) {
      text.resize(colon);
    }
    if (text.starts_with('$')) {
      const std::string rest = text.substr(1);
      // A bare "$" and a number such as "$0" both mean the sequence, just as "$A" does; the number
      // itself is not stored.
      if (rest.empty() || rest == "A" || rest == "a" || rest.find_first_not_of("0123456789") == std::string::npos) {
        return TemplatePiece{true, {}};
      }
      if (rest == "B" || rest == "b") return TemplatePiece{false, {}};  // pair only
      return fail(std::string(where) + ": unknown template piece \"" + json.get<std::string>() + "\"");
    }
    special_name = text;
  } else if (const Json* sequence = definition::find(json, "Sequence")) {
    auto id_result = definition::required_string(*sequence, "id", where);
    if (!id_result.ok()) return std::move(id_result).take_error();
    const std::string& id = id_result.value();
    if (id != "A" && id != "B") return fail(std::string(where) + ": unknown sequence id \"" + id + "\"");
    // $B in a single-sequence template adds nothing to one sequence.
    return TemplatePiece{id == "A", {}};
  } else if (const Json* special = definition::find(json, "SpecialToken")) {
    auto name_result = definition::required_string(*special, "id", where);
    if (!name_result.ok()) return std::move(name_result).take_error();
    special_name = name_result.value();
  } else {
    return fail(std::string(where) + ": a template piece must be a Sequence or a SpecialToken");
  }
  // Both the text form and the object form arrive here with a name, so an undefined special token
  // is reported while loading and not when text is encoded.
  auto it = specials.find(special_name);
  if (it == specials.end()) {
    return fail(std::string(where) + ": missing SpecialToken(s) with id(s) `" + special_name + "`");
  }
  // The token list is copied because several pieces, in either template, may refer to the same
  // entry.
  return TemplatePiece{false, it->second};
}

// An absent or null template yields an empty list, not an error. Text and array forms both go
// through template_piece(), so they share its checks.
Result<std::vector<TemplatePiece>> template_from_json(const Json& json, std::string_view key,
                                                      const SpecialTokens& specials, std::string_view where) {
  std::vector<TemplatePiece> pieces;
  const Json* value = definition::find_non_null(json, key);
  if (value == nullptr) return pieces;
  if (value->is_string()) {
    // The short form "[CLS] $A [SEP]": pieces separated by spaces.
    const std::string text = value->get<std::string>();
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find(' ', start);
      if (end == std::string::npos) end = text.size();
      // Skips the empty stretch between doubled spaces. For "[CLS] $A" the first round takes 0 to
      // 5 and moves start to 6; the second finds no space, takes 6 to 8 and sets start to 9, which
      // ends the loop.
      if (end > start) {
        // Wrapping the text in a Json string sends it down the string branch of template_piece().
        QV_TRY(TemplatePiece piece, template_piece(Json(text.substr(start, end - start)), specials, where));
        pieces.push_back(std::move(piece));
      }
      start = end + 1;
    }
    return pieces;
  }
  if (!value->is_array()) return definition::field_error(where, key, "must be a list of template pieces");
  for (const Json& item : *value) {
    QV_TRY(TemplatePiece piece, template_piece(item, specials, where));
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

}  // namespace

namespace {

// Declared ahead of its body because the public entry point sits between the two unnamed
// namespaces and calls it.
Result<std::unique_ptr<PostProcessor>> post_processor_from_json_at(const Json& json, int depth);

}  // namespace

Result<std::unique_ptr<PostProcessor>> post_processor_from_json(const Json& json) { return post_processor_from_json_at(json, 0); }

namespace {

// Picks the class from the type name and recurses for Sequence. QV_TRY hands the first error
// straight back, so a definition with one bad part builds nothing.
Result<std::unique_ptr<PostProcessor>> post_processor_from_json_at(const Json& json, int depth) {
  QV_TRY(const std::string type, definition::type_of(json, "post_processor"));
  const std::string where = "post_processor " + type;
  if (type == "BertProcessing" || type == "RobertaProcessing") {
    QV_TRY(Token sep, token_pair(json, "sep", where));
    QV_TRY(Token cls, token_pair(json, "cls", where));
    return std::unique_ptr<PostProcessor>(new WrapProcessor(std::move(cls), std::move(sep)));
  }
  if (type == "ByteLevel") return std::unique_ptr<PostProcessor>(new PassThroughProcessor());
  if (type == "TemplateProcessing") {
    QV_TRY(const SpecialTokens specials, special_tokens_from_json(json, where));
    QV_TRY(auto single, template_from_json(json, "single", specials, where));
    // Parsed against the same special tokens as "single", so a bad pair template fails the load
    // even though its pieces are dropped.
    QV_TRY(auto pair, template_from_json(json, "pair", specials, where));
    (void)pair;
    return std::unique_ptr<PostProcessor>(new TemplateProcessor(std::move(single)));
  }
  if (type == "Sequence") {
    // The outermost call has depth 0, and each nested list adds one. The test stands before the
    // children are visited, so recursion on a hostile or broken definition stays bounded.
    if (depth >= definition::kMaxSequenceNesting) return definition::nested_too_deep("post_processor");
    const Json* list = definition::find(json, "processors");
    if (list == nullptr || !list->is_array()) return definition::field_error(where, "processors", "must be a list");
    std::vector<std::unique_ptr<PostProcessor>> parts;
    for (const Json& item : *list) {
      QV_TRY(auto part, post_processor_from_json_at(item, depth + 1));
      parts.push_back(std::move(part));
    }
    return std::unique_ptr<PostProcessor>(new SequenceProcessor(std::move(parts)));
  }
  return definition::unsupported("post_processor", type);
}

}  // namespace

}  // namespace qv::tokenizer
