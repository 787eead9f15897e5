// Streaming reader of tokenizer definitions; see definition_reader.h.
#include "embedding/tokenizer/definition_reader.h"

namespace qv::tokenizer {
namespace {

using Json = nlohmann::json;
using DomBuilder = nlohmann::detail::json_sax_dom_parser<Json>;

// SAX events go to a tree builder, except inside model.vocab and
// model.merges, which are collected directly.
class DefinitionHandler {
 public:
  // The tree builder writes straight into out.root, so the ParsedDefinition must outlive the
  // handler.
  explicit DefinitionHandler(ParsedDefinition& out) : out_(out), dom_(out.root, true) {}

  // Member that is being streamed, if any.
  enum class Mode { tree, vocab, merges };

  bool null() { return streamed_scalar() || dom_.null(); }
  bool boolean(bool value) { return streamed_scalar() || dom_.boolean(value); }
  // The parser reports non-negative integers through number_unsigned, so an integer arriving here
  // is negative and cannot be an id.
  bool number_integer(Json::number_integer_t value) {
    if (mode_ == Mode::vocab) return bad_vocab_id();
    return streamed_scalar() || dom_.number_integer(value);
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    if (mode_ == Mode::vocab) {
      // 4294967295 is the largest id accepted; 4294967296 would be silently cut to 0 by the cast
      // below without this check.
      if (value > UINT32_MAX) return bad_vocab_id();
      // A token listed twice keeps its last id.
      out_.model_parts.vocab->insert_or_assign(pending_key_, static_cast<std::uint32_t>(value));
      return true;
    }
    return streamed_scalar() || dom_.number_unsigned(value);
  }
  // An id written as 5.0 arrives here, as does an integer too large for 64 bits, so both are
  // refused.
  bool number_float(Json::number_float_t value, const Json::string_t& text) {
    if (mode_ == Mode::vocab) return bad_vocab_id();
    return streamed_scalar() || dom_.number_float(value, text);
  }
  bool string(Json::string_t& value) {
    if (mode_ == Mode::vocab) return bad_vocab_id();
    if (mode_ == Mode::merges) return merge_string(value);
    return dom_.string(value);
  }
  bool binary(Json::binary_t& value) { return dom_.binary(value); }

  bool start_object(std::size_t size) {
    if (mode_ != Mode::tree) return fail_with(mode_ == Mode::vocab ? vocab_error() : merges_error());
    // Only an object is streamed as the vocabulary; a "vocab" written as an array stays in the
    // tree. Neither path_ nor the builder hears of the streamed object, so end_object must not pop
    // or close anything for it.
    if (path_is_model_member("vocab")) {
      mode_ = Mode::vocab;
      out_.model_parts.vocab.emplace();
      // The parser passes -1 when it does not know the element count, and that must not reach
      // reserve.
      if (size != static_cast<std::size_t>(-1)) out_.model_parts.vocab->reserve(size);
      return true;
    }
    path_.push_back({true, {}});
    return dom_.start_object(size);
  }
  bool key(Json::string_t& value) {
    if (mode_ == Mode::vocab) {
      // Held until the number event that follows, which supplies the id; bad_vocab_id also quotes
      // it.
      pending_key_ = std::move(value);
      return true;
    }
    // Recorded before the builder gets the text, because path_is_model_member compares these keys
    // when the next container opens.
    path_.back().key = value;
    return dom_.key(value);
  }
  bool end_object() {
    if (mode_ == Mode::vocab) {
      mode_ = Mode::tree;
      return dom_.null();  // placeholder in the tree
    }
    path_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t size) {
    if (mode_ == Mode::vocab) return fail_with(vocab_error());
    if (mode_ == Mode::merges) {
      // Inside merges only one further level is allowed, the [left, right] pair.
      if (in_pair_) return fail_with(merges_error());
      in_pair_ = true;
      pair_.clear();
      return true;
    }
    if (path_is_model_member("merges")) {
      mode_ = Mode::merges;
      out_.model_parts.merges.emplace();
      if (size != static_cast<std::size_t>(-1)) out_.model_parts.merges->reserve(size);
      return true;
    }
    path_.push_back({false, {}});
    return dom_.start_array(size);
  }
  bool end_array() {
    if (mode_ == Mode::merges) {
      if (in_pair_) {
        in_pair_ = false;
        // The pair is judged when it closes, so one, three or no strings are all refused here.
        if (pair_.size() != 2) return fail_with(merges_error());
        out_.model_parts.merges->emplace_back(std::move(pair_[0]), std::move(pair_[1]));
        return true;
      }
      // No pair is open, so this bracket ends merges itself. The builder has already received the
      // key and gets null as its value, as for vocab.
      mode_ = Mode::tree;
      return dom_.null();
    }
    path_.pop_back();
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& error) {
    (void)position;
    (void)last_token;
    std::string text = error.what();
    if (text.starts_with("[json.exception.")) {
      const std::size_t end = text.find("] ");
      if (end != std::string::npos) text.erase(0, end + 2);
    }
    return fail_with("invalid JSON: " + text);
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  // One open container of the tree part; streamed containers never get a level.
  struct Level {
    bool is_object;
    std::string key;  // current key, for objects
  };

  // Matches by exact depth. When the object in {"model": {"vocab": {...}}} opens, path_ holds two
  // levels with the keys "model" and "vocab". A "vocab" nested higher or deeper does not match and
  // goes to the tree.
  bool path_is_model_member(std::string_view member) const {
    return path_.size() == 2 && path_[0].is_object && path_[0].key == "model" && path_[1].is_object &&
           path_[1].key == member;
  }
  // A scalar where only the streamed structures are allowed.
  bool streamed_scalar() {
    if (mode_ == Mode::tree) return false;
    fail_with(mode_ == Mode::vocab ? vocab_error() : merges_error());
    return false;
  }
  bool merge_string(Json::string_t& value) {
    // Strings of a pair are kept as they are, so unlike the one-text form their tokens may contain
    // spaces.
    if (in_pair_) {
      pair_.push_back(std::move(value));
      return true;
    }
    // "left right": exactly one space; "#version" lines are comments.
    if (value.starts_with("#version")) return true;
    const std::size_t space = value.find(' ');
    // "a b" gives the tokens "a" and "b"; "ab" and "a b c" are refused. The number in the message
    // counts stored merges from 1, so skipped "#version" lines are not included.
    if (space == std::string::npos || value.find(' ', space + 1) != std::string::npos) {
      return fail_with("model BPE: merge " + std::to_string(out_.model_parts.merges->size() + 1) +
                       " is not two tokens separated by one space");
    }
    out_.model_parts.merges->emplace_back(value.substr(0, space), value.substr(space + 1));
    return true;
  }
  bool bad_vocab_id() {
    return fail_with("model: the id of vocabulary entry \"" + pending_key_ + "\" is not a 32-bit unsigned integer");
  }
  std::string vocab_error() const { return "model: \"vocab\" must map each token to an id"; }
  std::string merges_error() const {
    return "model BPE: merge " + std::to_string(out_.model_parts.merges->size() + 1) +
           " must be a \"left right\" text or a [left, right] pair";
  }
  // The first error is kept, as later ones may only follow from it. The false result tells the
  // parser to stop when the caller returns it.
  bool fail_with(std::string message) {
    if (!error_) error_ = std::move(message);
    return false;
  }

  ParsedDefinition& out_;
  DomBuilder dom_;
  std::vector<Level> path_;
  Mode mode_ = Mode::tree;
  std::string pending_key_;
  bool in_pair_ = false;
  std::vector<std::string> pair_;
  std::optional<std::string> error_;
};

}  // namespace

Result<ParsedDefinition> parse_definition(std::string_view text) {
  ParsedDefinition parsed;
  DefinitionHandler handler(parsed);
  // The last two arguments make text after the JSON value an error and disallow comments.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &handler, Json::input_format_t::json, true, false);
  // A recorded error counts even if the parse ran to its end, since recording one does not by
  // itself stop the parser. The fallback text covers a stop that recorded none.
  if (!ok || handler.error()) return fail(handler.error().value_or("invalid JSON"));
  return parsed;
}

}  // namespace qv::tokenizer
