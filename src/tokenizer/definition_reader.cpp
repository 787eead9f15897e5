// Streaming reader of tokenizer definitions; see definition_reader.h.
#include "tokenizer/definition_reader.h"

#include "tokenizer/json_scanner.h"

namespace qv::tokenizer {
namespace {

using Json = nlohmann::json;
using DomBuilder = nlohmann::detail::json_sax_dom_parser<Json>;
constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);

// Events go to a tree builder, except inside model.vocab and model.merges,
// which are collected directly.
class DefinitionHandler final : public JsonEvents {
 public:
  explicit DefinitionHandler(ParsedDefinition& out) : out_(out), dom_(out.root, true) {}

  // Member that is being streamed, if any.
  enum class Mode { tree, vocab, merges };

  bool null() override { return streamed_scalar() || dom_.null(); }
  bool boolean(bool value) override { return streamed_scalar() || dom_.boolean(value); }
  bool number_integer(std::int64_t value) override {
    if (mode_ == Mode::vocab) return bad_vocab_id();
    return streamed_scalar() || dom_.number_integer(value);
  }
  bool number_unsigned(std::uint64_t value) override {
    if (mode_ == Mode::vocab) {
      if (value > UINT32_MAX) return bad_vocab_id();
      vocab_.add(pending_key_, static_cast<std::uint32_t>(value));
      return true;
    }
    return streamed_scalar() || dom_.number_unsigned(value);
  }
  bool number_float(double value) override {
    if (mode_ == Mode::vocab) return bad_vocab_id();
    // The tree builder keeps the value and ignores the text.
    Json::string_t unused;
    return streamed_scalar() || dom_.number_float(value, unused);
  }
  bool string(std::string_view value) override {
    if (mode_ == Mode::vocab) return bad_vocab_id();
    if (mode_ == Mode::merges) return merge_string(value);
    Json::string_t text(value);
    return dom_.string(text);
  }

  bool start_object() override {
    if (mode_ != Mode::tree) return fail_with(mode_ == Mode::vocab ? vocab_error() : merges_error());
    if (path_is_model_member("vocab")) {
      mode_ = Mode::vocab;
      vocab_ = Vocabulary::Builder();
      return true;
    }
    path_.push_back({true, {}});
    return dom_.start_object(kUnknownSize);
  }
  bool key(std::string_view value) override {
    if (mode_ == Mode::vocab) {
      pending_key_ = value;  // valid until the next key
      return true;
    }
    path_.back().key = value;
    Json::string_t text(value);
    return dom_.key(text);
  }
  bool end_object() override {
    if (mode_ == Mode::vocab) {
      mode_ = Mode::tree;
      out_.model_parts.vocab = std::move(vocab_).build();
      return dom_.null();  // placeholder in the tree
    }
    path_.pop_back();
    return dom_.end_object();
  }
  bool start_array() override {
    if (mode_ == Mode::vocab) return fail_with(vocab_error());
    if (mode_ == Mode::merges) {
      if (in_pair_) return fail_with(merges_error());
      in_pair_ = true;
      pair_size_ = 0;
      return true;
    }
    if (path_is_model_member("merges")) {
      mode_ = Mode::merges;
      out_.model_parts.merges.emplace();
      return true;
    }
    path_.push_back({false, {}});
    return dom_.start_array(kUnknownSize);
  }
  bool end_array() override {
    if (mode_ == Mode::merges) {
      if (in_pair_) {
        in_pair_ = false;
        if (pair_size_ != 2) return fail_with(merges_error());
        out_.model_parts.merges->add(pair_left_, pair_right_);
        return true;
      }
      mode_ = Mode::tree;
      return dom_.null();
    }
    path_.pop_back();
    return dom_.end_array();
  }
  // A syntax error found by the JSON library.
  bool parse_error(const nlohmann::detail::exception& error) {
    std::string text = error.what();
    if (text.starts_with("[json.exception.")) {
      const std::size_t end = text.find("] ");
      if (end != std::string::npos) text.erase(0, end + 2);
    }
    return fail_with("invalid JSON: " + text);
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  struct Level {
    bool is_object;
    std::string key;  // current key, for objects
  };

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
  bool merge_string(std::string_view value) {
    if (in_pair_) {
      // Only the first two are kept; a pair of any other size is refused at
      // its end. The right one is kept as a view: the pair ends before the
      // next string.
      if (pair_size_ == 0) pair_left_.assign(value);
      if (pair_size_ == 1) pair_right_ = value;
      ++pair_size_;
      return true;
    }
    // "left right": exactly one space; "#version" lines are comments.
    if (value.starts_with("#version")) return true;
    const std::size_t space = value.find(' ');
    if (space == std::string::npos || value.find(' ', space + 1) != std::string::npos) {
      return fail_with("model BPE: merge " + std::to_string(out_.model_parts.merges->size() + 1) +
                       " is not two tokens separated by one space");
    }
    out_.model_parts.merges->add(value.substr(0, space), value.substr(space + 1));
    return true;
  }
  bool bad_vocab_id() {
    return fail_with("model: the id of vocabulary entry \"" + std::string(pending_key_) +
                     "\" is not a 32-bit unsigned integer");
  }
  std::string vocab_error() const { return "model: \"vocab\" must map each token to an id"; }
  std::string merges_error() const {
    return "model BPE: merge " + std::to_string(out_.model_parts.merges->size() + 1) +
           " must be a \"left right\" text or a [left, right] pair";
  }
  bool fail_with(std::string message) {
    if (!error_) error_ = std::move(message);
    return false;
  }

  ParsedDefinition& out_;
  DomBuilder dom_;
  std::vector<Level> path_;
  Mode mode_ = Mode::tree;
  Vocabulary::Builder vocab_;
  std::string_view pending_key_;
  bool in_pair_ = false;
  std::string pair_left_;  // reused, so a merge allocates nothing once it has grown
  std::string_view pair_right_;
  std::size_t pair_size_ = 0;
  std::optional<std::string> error_;
};

// The JSON library's SAX interface, passed on to a DefinitionHandler.
class LibraryEvents {
 public:
  explicit LibraryEvents(DefinitionHandler& handler) : handler_(handler) {}

  bool null() { return handler_.null(); }
  bool boolean(bool value) { return handler_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return handler_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return handler_.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return handler_.number_float(value); }
  // The library reuses its token buffer while it reads the next token.
  bool string(Json::string_t& value) {
    string_ = std::move(value);
    return handler_.string(string_);
  }
  bool binary(Json::binary_t&) { return false; }  // JSON text holds no binary values
  bool start_object(std::size_t) { return handler_.start_object(); }
  bool key(Json::string_t& value) {
    key_ = std::move(value);
    return handler_.key(key_);
  }
  bool end_object() { return handler_.end_object(); }
  bool start_array(std::size_t) { return handler_.start_array(); }
  bool end_array() { return handler_.end_array(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    return handler_.parse_error(error);
  }

 private:
  DefinitionHandler& handler_;
  // The last string and key, kept as long as the scanner keeps its own.
  std::string string_;
  std::string key_;
};

}  // namespace

Result<ParsedDefinition> parse_definition(std::string_view text) {
  {
    ParsedDefinition parsed;
    DefinitionHandler handler(parsed);
    if (scan_json(text, handler) == JsonScan::complete && !handler.error()) return parsed;
  }
  // The scanner gives no reasons, and leaves a few rare forms to the library:
  // the library's parser reads the text again, words the error the way it
  // always has, or accepts what the scanner left to it.
  ParsedDefinition parsed;
  DefinitionHandler handler(parsed);
  LibraryEvents events(handler);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &events, Json::input_format_t::json, true, false);
  if (!ok || handler.error()) return fail(handler.error().value_or("invalid JSON"));
  return parsed;
}

}  // namespace qv::tokenizer
