// The text tokenizer: reads a tokenizer definition file ("tokenizer.json", the
// published format of the models' tokenizer library) and turns query texts
// into the token ids the text encoder expects, including the definition's
// special tokens, with truncation and padding set by the caller.
//
// The pipeline, in order: added tokens are cut out of the raw text, the rest
// is normalized, pre-tokenized into words, each word is split by the model,
// the result is truncated, the post-processor adds the special tokens, and the
// result is padded. Each stage is built from its part of the definition; a
// component type this library does not implement makes loading fail (it is
// never skipped, so a file is either encoded faithfully or refused).
//
// Used by the embedding runner (load, configure, encode one query at a time).
//
// Thread safety: encode() and token_to_id() are const and may run on many
// threads at once. set_truncation() and set_padding() must happen before the
// tokenizer is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qv::tokenizer {

class AddedVocabulary;
class Model;
class Normalizer;
class PostProcessor;
class PreTokenizer;

enum class TruncationDirection { right, left };
enum class TruncationStrategy { longest_first, only_first, only_second };

struct TruncationParams {
  std::size_t max_length = 512;  // ids at most, special tokens included
  std::size_t stride = 0;        // overlap of overflowing windows (not produced here)
  TruncationStrategy strategy = TruncationStrategy::longest_first;
  TruncationDirection direction = TruncationDirection::right;  // right: drop from the end
};

enum class PaddingDirection { right, left };

// The longest a definition may ask sequences to be padded to (a fixed
// length or a multiple). Text encoders take a few hundred tokens; far larger
// values only make every query allocate without bound.
inline constexpr std::size_t kMaxPaddedLength = 65536;

struct PaddingParams {
  std::optional<std::size_t> fixed_length;  // pad to this many ids; absent: to the sequence's own length
  PaddingDirection direction = PaddingDirection::right;
  std::optional<std::size_t> pad_to_multiple_of;  // round the target length up to a multiple
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;
  std::string pad_token = "[PAD]";
};

struct EncodeOptions {
  bool add_special_tokens = true;  // the definition's special tokens around the sequence
};

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::string> tokens;            // the text of each token (the pad token for padding)
  std::vector<std::uint32_t> attention_mask;  // 1 for real tokens, 0 for padding
};

class Tokenizer {
 public:
  // Loads a definition file. The error is the reason alone (file unreadable,
  // not JSON, a missing field, an unsupported component type); callers that
  // report it put it into format_tokenizer_error().
  static Result<Tokenizer> from_file(const std::filesystem::path& path);
  // The same from the file's text.
  static Result<Tokenizer> from_json_text(std::string_view json_text);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Encodes one sequence. Ill-formed UTF-8 in `text` is read as U+FFFD. Fails
  // when the definition cannot encode the text (a model without the unknown
  // token it needs, a pattern the regular expression engine gives up on) or
  // memory runs out; it never throws.
  Result<Encoding> encode(std::string_view text, const EncodeOptions& options = {}) const;

  // Id of `token`, added tokens first, then the model's vocabulary.
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;

  // Replaces the truncation and padding the definition file set (absent: none).
  void set_truncation(std::optional<TruncationParams> truncation) { truncation_ = std::move(truncation); }
  void set_padding(std::optional<PaddingParams> padding) { padding_ = std::move(padding); }
  const std::optional<TruncationParams>& truncation() const { return truncation_; }
  const std::optional<PaddingParams>& padding() const { return padding_; }

  // Number of special tokens the post-processor adds around one sequence.
  std::size_t special_tokens_added() const;

 private:
  Tokenizer();
  Result<Encoding> encode_unguarded(std::string_view text, const EncodeOptions& options) const;

  std::unique_ptr<Normalizer> normalizer_;
  std::unique_ptr<PreTokenizer> pre_tokenizer_;
  std::unique_ptr<Model> model_;
  std::unique_ptr<PostProcessor> post_processor_;
  std::unique_ptr<AddedVocabulary> added_;
  std::optional<TruncationParams> truncation_;
  std::optional<PaddingParams> padding_;
};

// "failed to load tokenizer: {cause}".
std::string format_tokenizer_error(std::string_view cause);

}  // namespace qv::tokenizer
