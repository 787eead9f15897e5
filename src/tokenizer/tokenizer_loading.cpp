// Reads a tokenizer definition file into a Tokenizer; see tokenizer.h. Every
// exception of the JSON library (or an allocation failure on a huge file)
// stops here and becomes the load error.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "core/fd_io.h"
#include "core/unique_fd.h"
#include "tokenizer/added_tokens.h"
#include "tokenizer/definition_json.h"
#include "tokenizer/definition_reader.h"
#include "tokenizer/models/model.h"
#include "tokenizer/normalizers.h"
#include "tokenizer/post_processors.h"
#include "tokenizer/pre_tokenizers.h"
#include "tokenizer/tokenizer.h"

namespace qv::tokenizer {
namespace {

using definition::Json;

// Turns definition text, or a file holding it, into a ready Tokenizer. from_file reads the whole
// file into memory and hands it to from_json_text, which parses it, builds each component from its
// part of the root object and then reads the added tokens, truncation and padding. The helpers
// report the first bad field as an error result, and QV_TRY passes it up to the caller. An
// optional section that is absent or null leaves its member empty, which encoding takes as a stage
// to leave out.
Result<std::vector<AddedToken>> added_tokens_from_json(const Json& root) {
  std::vector<AddedToken> tokens;
  const Json* list = definition::find_non_null(root, "added_tokens");
  if (list == nullptr) return tokens;
  if (!list->is_array()) return fail("\"added_tokens\" must be a list");
  for (const Json& item : *list) {
    const std::string where = "added token";
    if (!item.is_object()) return fail("an added token must be a JSON object");
    AddedToken token;
    QV_TRY(token.content, definition::required_string(item, "content", where));
    QV_TRY(token.single_word, definition::boolean(item, "single_word", false, where));
    QV_TRY(token.lstrip, definition::boolean(item, "lstrip", false, where));
    QV_TRY(token.rstrip, definition::boolean(item, "rstrip", false, where));
    // This flag defaults to true when absent, unlike the other four.
    QV_TRY(token.normalized, definition::boolean(item, "normalized", true, where));
    QV_TRY(token.special, definition::boolean(item, "special", false, where));
    tokens.push_back(std::move(token));
  }
  return tokens;
}

// True for "Left", false for "Right" (also when absent).
Result<bool> direction_is_left(const Json& json, const std::string& where) {
  const Json* value = definition::find_non_null(json, "direction");
  if (value == nullptr) return false;
  // The comparison is exact: "left" in lower case is an error, not the default.
  if (*value == "Left") return true;
  if (*value == "Right") return false;
  return fail(where + ": \"direction\" must be \"Right\" or \"Left\"");
}

// An absent section is a success holding an empty optional, which the caller can tell apart from
// an error.
Result<std::optional<TruncationParams>> truncation_from_json(const Json& root) {
  const Json* json = definition::find_non_null(root, "truncation");
  if (json == nullptr) return std::optional<TruncationParams>();
  const std::string where = "truncation";
  TruncationParams params;
  // These fallbacks repeat the defaults of TruncationParams, so the two places have to change
  // together.
  QV_TRY(params.max_length, definition::unsigned_or(*json, "max_length", 512, where));
  QV_TRY(params.stride, definition::unsigned_or(*json, "stride", 0, where));
  QV_TRY(auto strategy, definition::optional_string(*json, "strategy", where));
  // Without a strategy the default, longest_first, stays. "OnlySecond" loads without an error, but
  // encode then refuses each text.
  if (strategy) {
    if (*strategy == "LongestFirst") {
      params.strategy = TruncationStrategy::longest_first;
    } else if (*strategy == "OnlyFirst") {
      params.strategy = TruncationStrategy::only_first;
    } else if (*strategy == "OnlySecond") {
      params.strategy = TruncationStrategy::only_second;
    } else {
      return fail("truncation: unknown strategy \"" + *strategy + "\"");
    }
  }
  QV_TRY(const bool left, direction_is_left(*json, where));
  if (left) params.direction = TruncationDirection::left;
  return std::optional<TruncationParams>(params);
}

Result<std::optional<PaddingParams>> padding_from_json(const Json& root) {
  const Json* json = definition::find_non_null(root, "padding");
  if (json == nullptr) return std::optional<PaddingParams>();
  const std::string where = "padding";
  PaddingParams params;
  // The strategy is either the string "BatchLongest" or an object such as {"Fixed": 128}. Leaving
  // it out has the same effect as "BatchLongest": fixed_length stays empty and encode takes the
  // sequence's own length as the target.
  if (const Json* strategy = definition::find_non_null(*json, "strategy")) {
    if (strategy->is_string() && strategy->get<std::string>() == "BatchLongest") {
      params.fixed_length.reset();
    } else if (const Json* fixed = definition::find(*strategy, "Fixed"); fixed != nullptr && fixed->is_number_unsigned()) {
      // Only an unsigned JSON integer gets here; -1 or 128.0 falls through to the error below.
      params.fixed_length = fixed->get<std::size_t>();
      if (*params.fixed_length > kMaxPaddedLength) {
        return fail("padding: \"Fixed\" must be at most " + std::to_string(kMaxPaddedLength));
      }
    } else {
      return fail("padding: \"strategy\" must be \"BatchLongest\" or {\"Fixed\": length}");
    }
  }
  QV_TRY(const bool left, direction_is_left(*json, where));
  if (left) params.direction = PaddingDirection::left;
  QV_TRY(auto multiple, definition::optional_unsigned(*json, "pad_to_multiple_of", where));
  if (multiple && *multiple > kMaxPaddedLength) {
    return fail("padding: \"pad_to_multiple_of\" must be at most " + std::to_string(kMaxPaddedLength));
  }
  // A multiple of 0 is accepted and has no effect, since encode rounds only for values above 0.
  if (multiple) params.pad_to_multiple_of = *multiple;
  QV_TRY(const auto pad_id, definition::unsigned_or(*json, "pad_id", 0, where));
  QV_TRY(const auto pad_type_id, definition::unsigned_or(*json, "pad_type_id", 0, where));
  // The range is tested before the casts below, which would otherwise silently turn 4294967296
  // into 0.
  if (pad_id > UINT32_MAX || pad_type_id > UINT32_MAX) return fail("padding: pad ids must be 32-bit unsigned integers");
  params.pad_id = static_cast<std::uint32_t>(pad_id);
  params.pad_type_id = static_cast<std::uint32_t>(pad_type_id);
  QV_TRY(auto pad_token, definition::optional_string(*json, "pad_token", where));
  if (pad_token) params.pad_token = *pad_token;
  return std::optional<PaddingParams>(params);
}

// "[json.exception.parse_error.101] parse error at ..." without the bracket.
std::string json_error_text(const std::exception& error) {
  std::string text = error.what();
  if (text.starts_with("[json.exception.")) {
    const std::size_t end = text.find("] ");
    // Text without a closing "] " is kept as it is; otherwise the bracket and the space after it
    // go too.
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

}  // namespace

Result<Tokenizer> Tokenizer::from_json_text(std::string_view json_text) {
  try {
    // `parsed` has to outlive the steps below: `root` refers into it, and the model builder gets a
    // pointer to its model_parts.
    QV_TRY(ParsedDefinition parsed, parse_definition(json_text));
    const Json& root = parsed.root;
    if (!root.is_object()) return fail("the tokenizer definition must be a JSON object");

    Tokenizer tokenizer;
    if (const Json* normalizer = definition::find_non_null(root, "normalizer")) {
      QV_TRY(tokenizer.normalizer_, normalizer_from_json(*normalizer));
    }
    if (const Json* pre_tokenizer = definition::find_non_null(root, "pre_tokenizer")) {
      QV_TRY(tokenizer.pre_tokenizer_, pre_tokenizer_from_json(*pre_tokenizer));
    }
    const Json* model = definition::find_non_null(root, "model");
    // The model is the one required component, because encode and token_to_id dereference it
    // without a check.
    if (model == nullptr) return fail("the tokenizer definition has no \"model\"");
    QV_TRY(tokenizer.model_, model_from_json(*model, &parsed.model_parts));
    if (const Json* post_processor = definition::find_non_null(root, "post_processor")) {
      QV_TRY(tokenizer.post_processor_, post_processor_from_json(*post_processor));
    }
    // The decoder only turns ids back into text, which this program never
    // does, so its type is not checked.
    QV_TRY(const auto added_tokens, added_tokens_from_json(root));
    // Comes after the model and normalizer because build takes both of them.
    tokenizer.added_ = std::make_unique<AddedVocabulary>(
        AddedVocabulary::build(added_tokens, *tokenizer.model_, tokenizer.normalizer_.get()));
    QV_TRY(tokenizer.truncation_, truncation_from_json(root));
    QV_TRY(tokenizer.padding_, padding_from_json(root));
    return tokenizer;
  } catch (const Json::exception& error) {
    // Json::exception derives from std::exception, so its handler has to come first; the general
    // one would leave the library's bracketed prefix in the message.
    return fail("invalid tokenizer definition: " + json_error_text(error));
  } catch (const std::exception& error) {
    return fail(std::string("cannot load the tokenizer definition: ") + error.what());
  }
}

// Parsing runs after the try block, since from_json_text turns its own exceptions into errors and
// its messages should not get the "cannot read" prefix.
Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  // One read into a buffer of the file's size, left uninitialised: growing a
  // stream buffer, or zeroing the buffer first, cost a 30 MB definition a
  // third of its load.
  std::unique_ptr<char[]> text;
  std::size_t length = 0;
  try {
    std::error_code ec;
    // Opening a directory read-only succeeds on POSIX systems and only reading it fails, so
    // without this test the message would be a plain read error. The error_code overload keeps the
    // test itself from throwing.
    if (std::filesystem::is_directory(path, ec)) return fail("cannot read " + path.string() + ": it is a directory");
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
      // The second look at the path only picks the wording; the open has already failed.
      return fail("cannot read " + path.string() + ": " +
                  (std::filesystem::exists(path, ec) ? "permission denied or unreadable" : "no such file"));
    }
    struct stat info {};
    // One byte more than the size, so that a file that grew since is read on.
    std::size_t capacity = (::fstat(file.get(), &info) == 0 && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0) + 1;
    text.reset(new char[capacity]);
    while (true) {
      const ReadAllResult got = read_all(file.get(), text.get() + length, capacity - length);
      if (got.error != 0) return fail("cannot read " + path.string() + ": read error");
      length += got.count;
      // Room left in the buffer is taken as the end of the file. A full buffer proves nothing, so
      // it is enlarged and reading goes on behind the bytes already held.
      if (length < capacity) break;
      std::unique_ptr<char[]> larger(new char[capacity * 2]);
      // Only the first `length` bytes hold data. The old buffer must stay alive until they are
      // copied, so it is replaced afterwards.
      std::memcpy(larger.get(), text.get(), length);
      text = std::move(larger);
      capacity *= 2;
    }
  } catch (const std::exception& error) {
    return fail("cannot read " + path.string() + ": " + error.what());
  }
  // The buffer has no terminating NUL, so the length goes along with it; `text` keeps the bytes
  // alive until parsing returns.
  return from_json_text(std::string_view(text.get(), length));
}

}  // namespace qv::tokenizer
