// Builds a model from its definition object; see model.h.
#include "tokenizer/models/model.h"

#include "tokenizer/definition_json.h"
#include "tokenizer/models/bpe.h"
#include "tokenizer/models/unigram.h"
#include "tokenizer/models/word_level.h"
#include "tokenizer/models/word_piece.h"

namespace qv::tokenizer {
namespace {

using definition::Json;

// Accepts both spellings of a merge, "a b" and ["a", "b"], even mixed in one list. The rank of a
// merge is its position among the accepted items, so the order of the list must be kept. An absent
// or null "merges" gives an empty list, not an error.
Result<MergeList> merges_from_json(const Json& json, std::string_view where) {
  MergeList merges;
  const Json* list = definition::find_non_null(json, "merges");
  if (list == nullptr) return merges;
  if (!list->is_array()) return definition::field_error(where, "merges", "must be a list");
  std::size_t line = 0;
  for (const Json& item : *list) {
    if (item.is_string()) {
      // "left right": exactly one space; "#version" lines are comments.
      const std::string_view text = item.get_ref<const std::string&>();
      // Skipped before the count goes up, so a version line takes no rank and does not shift the
      // numbers in the error texts: after one such line, the first real merge is still merge 1.
      if (text.starts_with("#version")) continue;
      ++line;
      // For "ab c" the space is at 2, giving "ab" and "c". "abc" finds no space and "a b c" finds
      // a second one; both are load errors.
      const std::size_t space = text.find(' ');
      if (space == std::string::npos || text.find(' ', space + 1) != std::string::npos) {
        return fail(std::string(where) + ": merge " + std::to_string(line) + " is not two tokens separated by one space");
      }
      merges.add(text.substr(0, space), text.substr(space + 1));
    } else if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string()) {
      ++line;
      merges.add(item[0].get_ref<const std::string&>(), item[1].get_ref<const std::string&>());
    } else {
      // The counter has not been advanced for this item, hence the + 1; the text branch above
      // counts first and prints the number as it is.
      return fail(std::string(where) + ": merge " + std::to_string(line + 1) +
                  " must be a \"left right\" text or a [left, right] pair");
    }
  }
  return merges;
}

// The model's vocabulary: streamed, or read from the tree.
Result<Vocabulary> take_vocabulary(const Json& json, StreamedModelParts* streamed, std::string_view where,
                                   bool required) {
  // A streamed vocabulary wins over the tree's "vocab", which is then not even looked at.
  if (streamed != nullptr && streamed->vocab) {
    Vocabulary vocab = std::move(*streamed->vocab);
    // Moving from the contents leaves the optional engaged, so it is reset to show the caller that
    // the part has been taken.
    streamed->vocab.reset();
    return vocab;
  }
  const Json* vocab_json = definition::find_non_null(json, "vocab");
  if (vocab_json == nullptr) {
    // With `required` false an absent vocabulary becomes an empty one. BPE loads that way, while
    // WordPiece and WordLevel ask for an error.
    if (required) return definition::field_error(where, "vocab", "is missing");
    return Vocabulary();
  }
  return vocabulary_from_json(*vocab_json, where);
}

Result<std::unique_ptr<Model>> bpe_from_json(const Json& json, StreamedModelParts* streamed) {
  const std::string where = "model BPE";
  QV_TRY(Vocabulary vocab, take_vocabulary(json, streamed, where, false));
  MergeList merges;
  // An engaged but empty streamed list also counts as given, so the tree's "merges" is read only
  // when no list was streamed.
  if (streamed != nullptr && streamed->merges) {
    merges = std::move(*streamed->merges);
    streamed->merges.reset();
  } else {
    QV_TRY(merges, merges_from_json(json, where));
  }
  BpeOptions options;
  QV_TRY(options.unk_token, definition::optional_string(json, "unk_token", where));
  QV_TRY(options.continuing_subword_prefix, definition::optional_string(json, "continuing_subword_prefix", where));
  QV_TRY(options.end_of_word_suffix, definition::optional_string(json, "end_of_word_suffix", where));
  QV_TRY(options.fuse_unk, definition::boolean(json, "fuse_unk", false, where));
  QV_TRY(options.byte_fallback, definition::boolean(json, "byte_fallback", false, where));
  QV_TRY(options.ignore_merges, definition::boolean(json, "ignore_merges", false, where));
  // The value is range-checked and then dropped, with nothing stored in the options: 0.1 loads
  // like no dropout at all, while 1.5 is a load error.
  if (const Json* dropout = definition::find_non_null(json, "dropout"); dropout != nullptr) {
    if (!dropout->is_number()) return definition::field_error(where, "dropout", "must be a number or null");
    const double p = dropout->get<double>();
    if (p < 0.0 || p > 1.0) return definition::field_error(where, "dropout", "must lie between 0 and 1");
  }
  // `merges` is passed by reference and dies with this function, whereas the vocabulary and
  // options are moved into the model.
  QV_TRY(auto model, BpeModel::create(std::move(vocab), merges, std::move(options)));
  return std::unique_ptr<Model>(std::move(model));
}

Result<std::unique_ptr<Model>> word_piece_from_json(const Json& json, StreamedModelParts* streamed) {
  const std::string where = "model WordPiece";
  QV_TRY(Vocabulary vocab, take_vocabulary(json, streamed, where, true));
  WordPieceOptions options;
  QV_TRY(auto unk, definition::optional_string(json, "unk_token", where));
  // Assigned only when given, so that the default set in WordPieceOptions survives an absent
  // field.
  if (unk) options.unk_token = *unk;
  QV_TRY(auto prefix, definition::optional_string(json, "continuing_subword_prefix", where));
  if (prefix) options.continuing_subword_prefix = *prefix;
  QV_TRY(options.max_input_chars_per_word, definition::unsigned_or(json, "max_input_chars_per_word", 100, where));
  return std::unique_ptr<Model>(new WordPieceModel(std::move(vocab), std::move(options)));
}

Result<std::unique_ptr<Model>> word_level_from_json(const Json& json, StreamedModelParts* streamed) {
  const std::string where = "model WordLevel";
  QV_TRY(Vocabulary vocab, take_vocabulary(json, streamed, where, true));
  QV_TRY(auto unk, definition::optional_string(json, "unk_token", where));
  return std::unique_ptr<Model>(new WordLevelModel(std::move(vocab), unk.value_or("<unk>")));
}

// Takes no streamed parts: here "vocab" is a list of scored pairs, where the position of a pair is
// its id, and not an object of ids.
Result<std::unique_ptr<Model>> unigram_from_json(const Json& json) {
  const std::string where = "model Unigram";
  const Json* vocab_json = definition::find_non_null(json, "vocab");
  if (vocab_json == nullptr || !vocab_json->is_array()) {
    return definition::field_error(where, "vocab", "must be a list of [token, score] pairs");
  }
  std::vector<UnigramEntry> entries;
  entries.reserve(vocab_json->size());
  for (const Json& item : *vocab_json) {
    // The order of the tests matters: the elements are indexed only once the item is known to be
    // an array of two. Scores may be written as integers, since any JSON number passes and is read
    // as a double.
    if (!item.is_array() || item.size() != 2 || !item[0].is_string() || !item[1].is_number()) {
      return definition::field_error(where, "vocab", "must be a list of [token, score] pairs");
    }
    entries.push_back({item[0].get<std::string>(), item[1].get<double>()});
  }
  UnigramOptions options;
  QV_TRY(auto unk_id, definition::optional_unsigned(json, "unk_id", where));
  if (unk_id) {
    // Checked before the cast, which would wrap: 4294967296 would become 0 and silently name the
    // first entry. Whether the id lies inside the vocabulary is checked later, by
    // UnigramModel::create.
    if (*unk_id > UINT32_MAX) return definition::field_error(where, "unk_id", "is too large");
    options.unk_id = static_cast<std::uint32_t>(*unk_id);
  }
  QV_TRY(options.byte_fallback, definition::boolean(json, "byte_fallback", false, where));
  QV_TRY(auto model, UnigramModel::create(std::move(entries), options));
  return std::unique_ptr<Model>(std::move(model));
}

}  // namespace

// Ids are checked one by one for type and range only. Gaps between them, or two tokens sharing an
// id, pass through here.
Result<Vocabulary> vocabulary_from_json(const Json& object, std::string_view where) {
  if (!object.is_object()) return definition::field_error(where, "vocab", "must be an object of token ids");
  Vocabulary vocab;
  vocab.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) {
    // The JSON library keeps negative and fractional numbers as other types, so -1 and 1.0 both
    // fail the first test. The value is read as 64 bits so that 4294967296 is seen as too large
    // and not cut to 0.
    if (!it.value().is_number_unsigned() || it.value().get<std::uint64_t>() > UINT32_MAX) {
      return fail(std::string(where) + ": the id of vocabulary entry \"" + it.key() + "\" is not a 32-bit unsigned integer");
    }
    vocab.insert_or_assign(it.key(), static_cast<std::uint32_t>(it.value().get<std::uint64_t>()));
  }
  return vocab;
}

Result<std::unique_ptr<Model>> model_from_json(const Json& json, StreamedModelParts* streamed) {
  if (!json.is_object()) return fail("model must be a JSON object");
  std::string type;
  // A "type" that is not a string is treated like an absent one and leads to the guess below.
  if (const Json* tag = definition::find(json, "type"); tag != nullptr && tag->is_string()) {
    type = tag->get<std::string>();
  } else {
    // Files written before models carried a type tag: tell them apart by
    // what they hold.
    const Json* vocab = definition::find(json, "vocab");
    // Streamed merges are handed over outside the tree, so a search of the tree alone could take a
    // BPE model for another kind.
    const bool streamed_merges = streamed != nullptr && streamed->merges.has_value();
    // The tests run from the most telling field to the least. An object "vocab" fits BPE,
    // WordPiece and WordLevel alike, so it decides for WordLevel only after merges and the word
    // length limit have been ruled out.
    if (vocab != nullptr && vocab->is_array()) {
      type = "Unigram";
    } else if (streamed_merges || definition::find(json, "merges") != nullptr) {
      type = "BPE";
    } else if (definition::find(json, "max_input_chars_per_word") != nullptr) {
      type = "WordPiece";
    } else if (vocab != nullptr) {
      type = "WordLevel";
    } else {
      return fail("model has no \"type\"");
    }
  }
  if (type == "BPE") return bpe_from_json(json, streamed);
  if (type == "WordPiece") return word_piece_from_json(json, streamed);
  if (type == "WordLevel") return word_level_from_json(json, streamed);
  if (type == "Unigram") return unigram_from_json(json);
  return definition::unsupported("model", type);
}

}  // namespace qv::tokenizer
