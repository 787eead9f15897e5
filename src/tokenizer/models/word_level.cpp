// WordLevel model; see word_level.h.
#include "tokenizer/models/word_level.h"

namespace qv::tokenizer {

// Looks the whole word up in the vocabulary, then tries the unknown token, and fails without
// touching out when neither is in it.
Status WordLevelModel::tokenize(std::string_view word, std::vector<Token>& out) const {
  if (auto id = find_token(vocab_, word)) {
    out.push_back({*id, std::string(word)});
    return ok_status();
  }
  if (auto unk = find_token(vocab_, unk_token_)) {
    out.push_back({*unk, unk_token_});
    return ok_status();
  }
  return fail("WordLevel error: Missing [UNK] token from the vocabulary");
}

}  // namespace qv::tokenizer
