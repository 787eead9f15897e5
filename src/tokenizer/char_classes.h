// Character classes as the tokenizer definition format understands them. The
// format's rules are stated per code point ("is this white space", "is this
// punctuation", "lower-case this one character"), so these take one code point
// at a time; the normalizers, pre-tokenizers and added-token matcher use them.
//
// Thread safety: pure functions over ICU's read-only data.
#pragma once

#include <string>

namespace qv::tokenizer {

// White_Space property.
bool is_whitespace(char32_t c);

// ASCII punctuation (!"#$%&'()*+,-./:;<=>?@[\]^_`{|}~) or a general category
// P* (Pc, Pd, Ps, Pe, Pi, Pf, Po).
bool is_punctuation(char32_t c);

// General category Nd, Nl or No.
bool is_numeric(char32_t c);

// Alphabetic or numeric.
bool is_alphanumeric(char32_t c);

// A "word" character for single-word added tokens: alphanumeric, a mark,
// connector punctuation or a joiner.
bool is_word_character(char32_t c);

// General category Mn.
bool is_nonspacing_mark(char32_t c);

// General category M* (Mn, Mc, Me).
bool is_combining_mark(char32_t c);

// Control characters that the BERT-style text cleaning drops: categories Cc,
// Cf, Cs, Co and Cn, except tab, line feed and carriage return.
bool is_bert_control(char32_t c);

// Tab, line feed, carriage return or White_Space: the BERT-style cleaning
// turns these into a plain space.
bool is_bert_whitespace(char32_t c);

// The CJK ideograph blocks that the BERT-style normalizer isolates with spaces.
bool is_chinese_char(char32_t c);

// Appends the full lower-case mapping of one code point, with no context (a
// capital sigma always becomes the medial form).
void append_lowercase(std::string& out, char32_t c);

}  // namespace qv::tokenizer
