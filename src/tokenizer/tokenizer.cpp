// Encoding with a loaded tokenizer; see tokenizer.h. Loading lives in
// tokenizer_loading.cpp.
#include "tokenizer/tokenizer.h"

#include <exception>
#include <new>
#include <string>

#include "core/unicode.h"
#include "tokenizer/added_tokens.h"
#include "tokenizer/models/model.h"
#include "tokenizer/normalizers.h"
#include "tokenizer/post_processors.h"
#include "tokenizer/pre_tokenizers.h"
#include "tokenizer/regex.h"

namespace qv::tokenizer {

// Encodes a text into ids, token strings and an attention mask by running the loaded components in
// a fixed order. encode wraps encode_unguarded and turns standard exceptions into error results.
// encode_unguarded gathers the tokens of all splits, truncates them, post-processes them and pads
// last, so that padding sees the final length. The normalizer, pre-tokenizer and post-processor
// may be null, while added_ and model_ are used without a check. The special members are defaulted
// here because the header only forward-declares the types its unique_ptr members own.
Tokenizer::Tokenizer() = default;
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

std::string format_tokenizer_error(std::string_view cause) {
  return "failed to load tokenizer: " + std::string(cause);
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto id = added_->token_to_id(token)) return id;
  return model_->token_to_id(token);
}

std::size_t Tokenizer::special_tokens_added() const {
  return post_processor_ ? post_processor_->added_tokens_single() : 0;
}

namespace {

// Cutting five tokens to three keeps the first three for `right` and the last three for `left`.
// The early return keeps the subtraction below from going before the start.
void truncate(std::vector<Token>& tokens, std::size_t max_length, TruncationDirection direction) {
  if (tokens.size() <= max_length) return;
  if (direction == TruncationDirection::right) {
    tokens.resize(max_length);
  } else {
    tokens.erase(tokens.begin(), tokens.end() - static_cast<std::ptrdiff_t>(max_length));
  }
}

}  // namespace

Result<Encoding> Tokenizer::encode(std::string_view text, const EncodeOptions& options) const {
  try {
    return encode_unguarded(text, options);
  } catch (const RegexSearchError& error) {
    return fail(error.what());
  } catch (const std::bad_alloc&) {
    return fail("out of memory while encoding the text");
  } catch (const std::exception& error) {
    return fail(std::string("cannot encode the text: ") + error.what());
  }
}

Result<Encoding> Tokenizer::encode_unguarded(std::string_view text, const EncodeOptions& options) const {
  // Declared outside the branch because `text` may be a view of it for the rest of the call.
  std::string repaired;
  if (!qv::is_valid_utf8(text)) {
    repaired = qv::to_valid_utf8(text);
    text = repaired;
  }

  PreTokenizedString pieces = added_->extract_and_normalize(text, normalizer_.get());
  if (pre_tokenizer_) pre_tokenizer_->pre_tokenize(pieces);

  std::vector<Token> tokens;
  std::vector<std::size_t> word_ends;  // per token: index after the last token of its word
  for (PreTokenSplit& split : pieces.splits) {
    // A split that already carries tokens bypasses the model; its tokens can be moved out because
    // `pieces` is local.
    if (split.tokens) {
      for (Token& token : *split.tokens) tokens.push_back(std::move(token));
    } else {
      QV_TRY_STATUS(model_->tokenize(split.normalized.text(), tokens));
    }
    // resize fills only the entries added by this split: words of two and three tokens give 2, 2,
    // 5, 5, 5.
    word_ends.resize(tokens.size(), tokens.size());
  }

  if (truncation_) {
    // encode takes a single sequence, so this strategy fails for every text, even one within the
    // limit.
    if (truncation_->strategy == TruncationStrategy::only_second) {
      return fail("Truncation error: Second sequence not provided");
    }
    std::size_t limit = truncation_->max_length;
    const std::size_t added = special_tokens_added();
    if (options.add_special_tokens && added > 0 && limit < added) {
      // The special tokens alone exceed the limit. The format's reference
      // encoder then keeps the first `limit` tokens and the rest of the word
      // the last of them belongs to; the caller cuts the result to length.
      if (limit < tokens.size() && truncation_->direction == TruncationDirection::right) {
        // With a limit of 1, two special tokens and a first word of three tokens, the limit
        // becomes 3. The test for 0 keeps the index from wrapping.
        limit = limit == 0 ? 0 : word_ends[limit - 1];
      }
    } else if (options.add_special_tokens && added > 0) {
      // The limit is at least `added` here, so this cannot wrap: 512 with two special tokens
      // leaves 510.
      limit -= added;  // room for the special tokens
    }
    truncate(tokens, limit, truncation_->direction);
  }

  // Runs even when special tokens are not wanted; the flag is passed on to the post-processor.
  if (post_processor_) tokens = post_processor_->process(std::move(tokens), options.add_special_tokens);

  Encoding encoding;
  encoding.ids.reserve(tokens.size());
  encoding.tokens.reserve(tokens.size());
  for (Token& token : tokens) {
    encoding.ids.push_back(token.id);
    encoding.tokens.push_back(std::move(token.value));
  }
  // Set before padding, so special tokens count as real ones.
  encoding.attention_mask.assign(encoding.ids.size(), 1);

  if (padding_) {
    // set_padding() takes any values; loading already refused these.
    if (padding_->fixed_length.value_or(0) > kMaxPaddedLength ||
        padding_->pad_to_multiple_of.value_or(0) > kMaxPaddedLength) {
      return fail("padding longer than " + std::to_string(kMaxPaddedLength) + " tokens");
    }
    // A fixed length of 10 with a multiple of 8 gives 10 + 8 - 2 = 16. A sequence already longer
    // than the target is left uncut.
    std::size_t target = padding_->fixed_length.value_or(encoding.ids.size());
    if (padding_->pad_to_multiple_of && *padding_->pad_to_multiple_of > 0 && target % *padding_->pad_to_multiple_of != 0) {
      target += *padding_->pad_to_multiple_of - target % *padding_->pad_to_multiple_of;
    }
    if (encoding.ids.size() < target) {
      const std::size_t count = target - encoding.ids.size();
      const bool at_end = padding_->direction == PaddingDirection::right;
      auto where = [at_end](auto& list) { return at_end ? list.end() : list.begin(); };
      encoding.ids.insert(where(encoding.ids), count, padding_->pad_id);
      encoding.tokens.insert(where(encoding.tokens), count, padding_->pad_token);
      encoding.attention_mask.insert(where(encoding.attention_mask), count, 0u);
    }
  }
  return encoding;
}

}  // namespace qv::tokenizer
