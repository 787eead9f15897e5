#!/usr/bin/env python3
"""Writes the small tokenizer definitions the tokenizer tests run against
(tests/fixtures/tokenizers/*.tokenizer.json and components.cases.json), with
the input texts each is checked on. The expected ids beside them come from
make_expected.js, run once against the format's reference encoder.

Each family mirrors the shape of a real definition (BERT-style WordPiece,
CLIP-style byte-level BPE, SentencePiece-style BPE with byte fallback in its
old and new spellings, Unigram with Metaspace, T5-style Unigram with a SentencePiece character map),
with a vocabulary trained here on a few interior-design phrases so the files
stay a few KB.

The character map of the "Precompiled" families is compiled by SentencePiece
itself (Debian's python3-sentencepiece and python3-protobuf) from the small
rule table below, so its trie layout is SentencePiece's, not ours.

Usage: python3 tools/tokenizer_goldens/make_fixtures.py [--out FOLDER]
"""

import argparse
import collections
import json
import math
import os

CORPUS = """a green velvet sofa with oak legs
the modern kitchen has marble tiles and brass lamps
scandinavian chair in light wood next to a wool rug
café table with rattan chairs on the terrace
industrial loft with concrete floor and steel shelves
bathroom with terrazzo floor, brass taps and a round mirror
living room: linen curtains, walnut sideboard, ceramic vase
bedroom with upholstered headboard and velvet cushions
minimalist white walls, black window frames
the sofa is green and the chairs are oak""".split("\n")

INPUTS = [
    "A green velvet sofa",
    "the modern kitchen has marble tiles",
    "Café crème, naïve façade!",
    "école e\u0301cole",
    "中国家具 modern chair",
    "mixed中文text",
    "emoji 🛋️ lamp 😀 rug",
    "price 1234.50 $ and 7 chairs, 2nd floor",
    "multiple    spaces\tand\nnewlines",
    "UPPER CASE WORDS",
    "unknown ✓ ≠ ∞ chars",
    "",
    "   ",
    "don't you're we'll",
    "ﬁne ligature ① ２ ｆｕｌｌ",
    "bell\u0007 zero\u200bwidth soft\u00adhyphen",
    "Ελληνικά ΣΑΣ İstanbul",
    "  leading and trailing  ",
    " ".join(["velvet sofa and oak chair"] * 20),
]

# Extra inputs for the character-map families: graphemes of several
# characters, keys that share a prefix, removals, expansions, controls.
PRECOMPILED_INPUTS = [
    "\uff76\uff9e\u30e9\u30b9 \uff76 glass \uff8a\uff9f",
    "\u00c5 vs A\u030a and A\u030a\u0301",
    "\u33a1 20\u2122 \ufb02oor \ufb01ne \u2460\u2461",
    "\u200bstart x\u200b \u200b",
    "e\u0301\u0301\u0301 long a\u0300 c\u0327a",
    "ctrl\u0000\u0001\u000b\u001f\u007f\u008f\u009f end",
    "seps\u1680\u200d\u2028\u2029\u2581\ufeff\ufffd\u00a0end",
    "tab\tnew\nline\rret\u000cff",
    "\uff26\uff55\uff4c\uff4c\u3000\uff57\uff49\uff44\uff54\uff48\uff01",
    "\U0001f6cb\ufe0f \u2764\ufe0f #\ufe0f\u20e3 \U0001f44d\U0001f3fd \U0001f44d",
    "soft\u00adhyphen A",
]

# The character map's rules: source code points, then what they become.
PRECOMPILED_RULES = (
    [([c], [c - 0xFF01 + 0x21]) for c in range(0xFF01, 0xFF5F)]  # full-width ASCII
    + [([0x3000], [0x20]), ([0xFB01], [0x66, 0x69]), ([0xFB02], [0x66, 0x6C]), ([0x2460], [0x31]),
       ([0x2461], [0x32]), ([0x65, 0x301], [0xE9]), ([0x61, 0x300], [0xE0]), ([0x63, 0x327], [0xE7]),
       # "A" is a key and a prefix of the key "A" + ring: the shorter one wins.
       ([0x41], [0x61]), ([0x41, 0x30A], [0xC5]),
       ([0x200B], []), ([0xAD], []), ([0xFE0F], []),
       ([0x9], [0x20]), ([0xA], [0x20]), ([0xD], [0x20]), ([0x2028], [0x20]),
       ([0x33A1], [0x6D, 0x32]), ([0x2122], [0x54, 0x4D]), ([0x1F44D], [0x2B, 0x31]),
       ([0xFF76], [0x30AB]), ([0xFF9E], [0x3099]), ([0xFF76, 0xFF9E], [0x30AC]),
       ([0xFF8A], [0x30CF]), ([0xFF9F], [0x309A]), ([0xFF8A, 0xFF9F], [0x30D1])])


def precompiled_charsmap():
    """Base64 of the character map SentencePiece compiles from the rules."""
    import base64
    import io
    import tempfile
    import sentencepiece
    from sentencepiece import sentencepiece_model_pb2
    with tempfile.TemporaryDirectory() as scratch:
        rules_path = os.path.join(scratch, "rules.tsv")
        with open(rules_path, "w", encoding="utf-8") as f:
            for source, target in PRECOMPILED_RULES:
                f.write(" ".join("%X" % c for c in source) + "\t" + " ".join("%X" % c for c in target) + "\n")
        model = io.BytesIO()
        sentencepiece.SentencePieceTrainer.train(
            sentence_iterator=iter(CORPUS * 4), model_writer=model, vocab_size=40, model_type="unigram",
            normalization_rule_tsv=rules_path, hard_vocab_limit=False, minloglevel=2)
    proto = sentencepiece_model_pb2.ModelProto()
    proto.ParseFromString(model.getvalue())
    return base64.b64encode(proto.normalizer_spec.precompiled_charsmap).decode("ascii")


def rule_chars():
    return {chr(c) for source, target in PRECOMPILED_RULES for c in source + target}


# For the tiny colour model's WordLevel tokenizer (tests/fixtures/models).
TINY_MODEL_INPUTS = ["Red sofa", "a GREEN and blue chair, with oak!", "unknownword", "", "</s> red <pad>",
                     " ".join(["red chair"] * 10)]

BERT_SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]


def added(token_id, content, special=True, normalized=False, lstrip=False, rstrip=False, single_word=False):
    return {"id": token_id, "content": content, "single_word": single_word, "lstrip": lstrip,
            "rstrip": rstrip, "normalized": normalized, "special": special}


def definition(model, normalizer=None, pre_tokenizer=None, post_processor=None, added_tokens=(), decoder=None):
    return {"version": "1.0", "truncation": None, "padding": None, "added_tokens": list(added_tokens),
            "normalizer": normalizer, "pre_tokenizer": pre_tokenizer, "post_processor": post_processor,
            "decoder": decoder, "model": model}


def template(single, specials):
    pieces = []
    for piece in single.split():
        if piece == "$A":
            pieces.append({"Sequence": {"id": "A", "type_id": 0}})
        else:
            pieces.append({"SpecialToken": {"id": piece, "type_id": 0}})
    return {"type": "TemplateProcessing", "single": pieces,
            "pair": pieces + [{"Sequence": {"id": "B", "type_id": 1}}],
            "special_tokens": {name: {"id": name, "ids": [i], "tokens": [name]} for name, i in specials}}


def train_bpe(words, rounds, suffix=""):
    """Plain BPE on word counts; returns the merges in order."""
    counts = collections.Counter(words)
    split = {w: list(w[:-1]) + [w[-1] + suffix] for w in counts}
    merges = []
    for _ in range(rounds):
        pairs = collections.Counter()
        for w, n in counts.items():
            s = split[w]
            for a, b in zip(s, s[1:]):
                pairs[(a, b)] += n
        if not pairs:
            break
        best = max(sorted(pairs), key=lambda p: pairs[p])
        merges.append(best)
        for w in split:
            s, out, i = split[w], [], 0
            while i < len(s):
                if i + 1 < len(s) and (s[i], s[i + 1]) == best:
                    out.append(s[i] + s[i + 1])
                    i += 2
                else:
                    out.append(s[i])
                    i += 1
            split[w] = out
    return merges


def bert():
    words = sorted({w.strip(",:") for line in CORPUS for w in line.split()})
    vocab = {t: i for i, t in enumerate(BERT_SPECIALS)}
    pieces = ["cafe", "creme", "naive", "facade", "ecole", "un", "##known", "##s", "##ed", "##ing", "##er", "##al",
              "mod", "##ern", "中", "国", "家", "具", "文", "1", "2", "##3", "##4", "5", "##0", "7", "##nd", "$", ",",
              ".", "!", "'", ":", "t", "re", "ll", "don", "you", "we", "upper", "case", "word", "ελληνικα", "σας",
              "istanbul", "fine", "1", "2", "full", "bell", "zero", "##width", "soft", "##hyphen", "leading",
              "trailing", "price", "multiple", "spaces", "newlines", "emoji", "chars", "mixed", "text", "≠", "∞"]
    for t in words + pieces:
        vocab.setdefault(t, len(vocab))
    model = {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
             "max_input_chars_per_word": 100, "vocab": vocab}
    specials = [added(vocab[t], t) for t in BERT_SPECIALS]
    specials[4]["lstrip"] = True  # "[MASK]" swallows the space before it
    return definition(
        model,
        normalizer={"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                    "strip_accents": None, "lowercase": True},
        pre_tokenizer={"type": "BertPreTokenizer"},
        post_processor=template("[CLS] $A [SEP]", [("[CLS]", vocab["[CLS]"]), ("[SEP]", vocab["[SEP]"])]),
        added_tokens=specials,
        decoder={"type": "WordPiece", "prefix": "##", "cleanup": True})


def bytes_to_unicode():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    cs, n = bs[:], 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


def clip():
    table = bytes_to_unicode()
    byte_chars = [table[b] for b in range(256)]
    vocab = {}
    for c in byte_chars:
        vocab.setdefault(c, len(vocab))
    for c in byte_chars:
        vocab.setdefault(c + "</w>", len(vocab))
    words = ["".join(table[b] for b in w.encode()) for line in CORPUS for w in line.lower().replace(",", " ,").split()]
    merges = train_bpe(words, 120, suffix="</w>")
    for a, b in merges:
        vocab.setdefault(a + b, len(vocab))
    for t in ["<|startoftext|>", "<|endoftext|>"]:
        vocab[t] = len(vocab)
    pattern = (r"<\|startoftext\|>|<\|endoftext\|>|'s|'t|'re|'ve|'m|'ll|'d|[\p{L}]+|[\p{N}]|"
               r"[^\s\p{L}\p{N}]+")
    return definition(
        {"type": "BPE", "dropout": None, "unk_token": "<|endoftext|>", "continuing_subword_prefix": "",
         "end_of_word_suffix": "</w>", "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
         "vocab": vocab, "merges": [a + " " + b for a, b in merges]},
        normalizer={"type": "Sequence", "normalizers": [
            {"type": "NFC"}, {"type": "Replace", "pattern": {"Regex": r"\s+"}, "content": " "},
            {"type": "Lowercase"}]},
        pre_tokenizer={"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": pattern}, "behavior": "Removed", "invert": True},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": False}]},
        post_processor={"type": "RobertaProcessing", "sep": ["<|endoftext|>", vocab["<|endoftext|>"]],
                        "cls": ["<|startoftext|>", vocab["<|startoftext|>"]], "trim_offsets": False,
                        "add_prefix_space": False},
        added_tokens=[added(vocab["<|startoftext|>"], "<|startoftext|>"),
                      added(vocab["<|endoftext|>"], "<|endoftext|>")],
        decoder={"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True})


def sentencepiece_vocab():
    vocab = {"<unk>": 0, "<s>": 1, "</s>": 2, "<pad>": 3}
    for b in range(256):
        vocab["<0x%02X>" % b] = len(vocab)
    text = ["▁" + line.replace(" ", "▁") for line in CORPUS]
    for ch in sorted(set("".join(text))):
        vocab.setdefault(ch, len(vocab))
    words = []
    for line in text:
        words += ["▁" + w for w in line.split("▁") if w]
    merges = train_bpe(words, 150)
    for a, b in merges:
        vocab.setdefault(a + b, len(vocab))
    return vocab, merges


def sp_bpe(style):
    vocab, merges = sentencepiece_vocab()
    vocab["<room>"] = len(vocab)
    model = {"type": "BPE", "dropout": None, "unk_token": "<unk>", "continuing_subword_prefix": None,
             "end_of_word_suffix": None, "fuse_unk": True, "byte_fallback": True, "ignore_merges": False,
             "vocab": vocab, "merges": [[a, b] for a, b in merges]}
    added_tokens = [added(0, "<unk>"), added(1, "<s>"), added(2, "</s>"), added(3, "<pad>"),
                    added(vocab["<room>"], "<room>", special=False, rstrip=True)]
    post = template("<s> $A </s>", [("<s>", 1), ("</s>", 2)])
    if style == "prepend":
        return definition(model, normalizer={"type": "Sequence", "normalizers": [
            {"type": "Prepend", "prepend": "▁"},
            {"type": "Replace", "pattern": {"String": " "}, "content": "▁"}]},
            post_processor=post, added_tokens=added_tokens)
    return definition(model, pre_tokenizer={"type": "Metaspace", "replacement": "▁", "prepend_scheme": "first",
                                            "split": False},
                      post_processor=post, added_tokens=added_tokens)


def unigram():
    counts = collections.Counter()
    for line in CORPUS:
        for w in line.split():
            w = "▁" + w
            for i in range(len(w)):
                for j in range(i + 1, min(len(w), i + 7) + 1):
                    counts[w[i:j]] += 1
    entries = [["<pad>", 0.0], ["</s>", 0.0], ["<unk>", 0.0]]
    chars = sorted({c for line in CORPUS for c in line if c != " "} | {"▁"})
    seen = {e[0] for e in entries}
    for c in chars:
        entries.append([c, round(-8.0 - 0.01 * len(seen), 4)])
        seen.add(c)
    total = sum(counts.values())
    for piece, n in sorted(counts.items(), key=lambda kv: (-kv[1] * len(kv[0]), kv[0])):
        if piece in seen or n < 2 or len(piece) < 2:
            continue
        entries.append([piece, round(math.log(n / total) + 0.35 * len(piece), 4)])
        seen.add(piece)
        if len(entries) >= 400:
            break
    for b in range(256):
        entries.append(["<0x%02X>" % b, -20.0])
    return definition(
        {"type": "Unigram", "unk_id": 2, "vocab": entries, "byte_fallback": False},
        normalizer={"type": "Sequence", "normalizers": [
            {"type": "NFKC"}, {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
        pre_tokenizer={"type": "Sequence", "pretokenizers": [
            {"type": "WhitespaceSplit"},
            {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": True}]},
        post_processor=template("$A </s>", [("</s>", 1)]),
        added_tokens=[added(0, "<pad>"), added(1, "</s>"), added(2, "<unk>")],
        decoder={"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": True})


def t5_unigram(charsmap):
    """The shape of a T5/SigLIP-style definition: a character map, then
    Unigram pieces over Metaspace words, with "</s>" appended."""
    tokenizer = unigram()
    entries = tokenizer["model"]["vocab"]
    seen = {e[0] for e in entries}
    for c in sorted(rule_chars() | {c for t in INPUTS + PRECOMPILED_INPUTS for c in t} - {" "}):
        if c not in seen:
            entries.insert(len(entries) - 256, [c, -12.0])
            seen.add(c)
    tokenizer["normalizer"] = {"type": "Sequence", "normalizers": [
        {"type": "Precompiled", "precompiled_charsmap": charsmap},
        {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]}
    return tokenizer


def precompiled_chars(charsmap):
    """One WordPiece id per character, so every change the character map and
    the nmt cleaning make shows in the ids."""
    chars = rule_chars() | {c for t in INPUTS + PRECOMPILED_INPUTS for c in t}
    chars -= {" ", "\t", "\n", "\r"}
    vocab = {"[UNK]": 0, "[CLS]": 1, "[SEP]": 2}
    for c in sorted(chars):
        vocab.setdefault(c, len(vocab))
    for c in sorted(chars):
        vocab.setdefault("##" + c, len(vocab))
    model = {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
             "max_input_chars_per_word": 100, "vocab": vocab}
    return definition(
        model,
        normalizer={"type": "Sequence", "normalizers": [
            {"type": "Precompiled", "precompiled_charsmap": charsmap}, {"type": "Nmt"}]},
        pre_tokenizer={"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "first", "split": True},
        post_processor=bert_post(model))


# ---------------------------------------------------------------------------
# Component cases: one small definition per behaviour, over a WordPiece model
# of single characters, so every piece boundary shows in the ids (the first
# character of a piece has its plain id, the rest their "##" ids).

COMPONENT_INPUTS = [
    "Hello, World! 42 apples",
    "a--b  c...d",
    "Café crème e\u0301cole",
    "ﬁ ① ２ Å",
    "x [m] y zz ab abc ab_ ab! _ab Nn nN",
    "  padded text  ",
    "Ünïcödé ΣΑΣ",
    "tab\there 2024-01-31",
    "中文 and ▁marker",
    "カタカナーと漢字 ひらがな, Ελληνικά!",
    "",
]


def char_wordpiece(extra=()):
    chars = set()
    for t in COMPONENT_INPUTS:
        chars |= set(t)
    chars |= set("▁Ġ") | set(extra)
    import unicodedata
    for t in COMPONENT_INPUTS:
        for form in ("NFC", "NFD", "NFKC", "NFKD"):
            chars |= set(unicodedata.normalize(form, t))
            chars |= set(unicodedata.normalize(form, t.lower()))
    chars -= {" ", "\t"}
    vocab = {"[UNK]": 0, "[CLS]": 1, "[SEP]": 2, "<s>": 3, "</s>": 4}
    for c in sorted(chars):
        vocab.setdefault(c, len(vocab))
    for c in sorted(chars):
        vocab.setdefault("##" + c, len(vocab))
    for w in ["ab", "zz", "nn", "[m]", "  [m]  ", "Hello", "hello", "world"]:
        vocab.setdefault(w, len(vocab))
    return {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
            "max_input_chars_per_word": 100, "vocab": vocab}


def bert_post(model):
    return {"type": "BertProcessing", "sep": ["[SEP]", model["vocab"]["[SEP]"]],
            "cls": ["[CLS]", model["vocab"]["[CLS]"]]}


def components():
    model = char_wordpiece()
    ws = {"type": "WhitespaceSplit"}
    cases = []

    def case(name, normalizer=None, pre=ws, post=None, added_tokens=(), word_model="chars", max_length=6):
        tokenizer = definition(None, normalizer, pre, post, added_tokens)
        del tokenizer["model"]
        cases.append({"name": name, "model": word_model, "max_length": max_length, "tokenizer": tokenizer})

    for behavior in ["Removed", "Isolated", "MergedWithPrevious", "MergedWithNext", "Contiguous"]:
        for invert in [False, True]:
            case("split_regex_%s%s" % (behavior, "_inverted" if invert else ""),
                 pre={"type": "Split", "pattern": {"Regex": r"\s+|[,.!-]"}, "behavior": behavior, "invert": invert})
        case("split_string_" + behavior,
             pre={"type": "Split", "pattern": {"String": "-"}, "behavior": behavior, "invert": False})
        case("punctuation_" + behavior, pre={"type": "Sequence", "pretokenizers": [
            ws, {"type": "Punctuation", "behavior": behavior}]})
    case("whitespace", pre={"type": "Whitespace"})
    case("whitespace_split")
    case("bert_pre_tokenizer", pre={"type": "BertPreTokenizer"})
    case("digits_individual", pre={"type": "Sequence", "pretokenizers": [
        ws, {"type": "Digits", "individual_digits": True}]})
    case("digits_grouped", pre={"type": "Sequence", "pretokenizers": [
        ws, {"type": "Digits", "individual_digits": False}]})
    case("unicode_scripts", pre={"type": "UnicodeScripts"})
    case("unicode_scripts_after_whitespace", pre={"type": "Sequence", "pretokenizers": [
        ws, {"type": "UnicodeScripts"}]})
    case("char_delimiter", pre={"type": "CharDelimiterSplit", "delimiter": "a"})
    for scheme in ["always", "first", "never"]:
        for split in [True, False]:
            case("metaspace_%s_%s" % (scheme, "split" if split else "whole"),
                 pre={"type": "Metaspace", "replacement": "▁", "prepend_scheme": scheme, "split": split},
                 added_tokens=[added(model["vocab"]["[CLS]"], "[CLS]")])
    case("metaspace_legacy_prefix", pre={"type": "Metaspace", "replacement": "▁", "add_prefix_space": True,
                                            "str_rep": "▁"})
    case("metaspace_after_strip", normalizer={"type": "Strip", "strip_left": True, "strip_right": True},
         pre={"type": "Metaspace", "replacement": "▁", "prepend_scheme": "first", "split": True})
    case("byte_level_prefix", pre={"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True,
                                   "use_regex": True},
         word_model="bytes")
    for form in ["NFC", "NFD", "NFKC", "NFKD"]:
        case("normalizer_" + form, normalizer={"type": form})
    case("lowercase_strip_accents", normalizer={"type": "Sequence", "normalizers": [
        {"type": "NFD"}, {"type": "StripAccents"}, {"type": "Lowercase"}]})
    case("strip_left_only", normalizer={"type": "Strip", "strip_left": True, "strip_right": False},
         pre={"type": "Split", "pattern": {"String": " "}, "behavior": "Isolated", "invert": False})
    case("replace_string", normalizer={"type": "Replace", "pattern": {"String": "ab"}, "content": "Hello"})
    case("replace_regex_empty", normalizer={"type": "Replace", "pattern": {"Regex": "[aeiou]"}, "content": ""})
    case("prepend", normalizer={"type": "Prepend", "prepend": "▁"}, pre=None)
    case("bert_normalizer_keep_case", normalizer={"type": "BertNormalizer", "clean_text": True,
                                                  "handle_chinese_chars": True, "strip_accents": None,
                                                  "lowercase": False})
    case("bert_normalizer_strip_no_lower", normalizer={"type": "BertNormalizer", "clean_text": False,
                                                       "handle_chinese_chars": False, "strip_accents": True,
                                                       "lowercase": False})
    case("bert_processing", post=bert_post(model))
    # Limits at and below the two special tokens.
    case("bert_processing_max_length_2", post=bert_post(model), max_length=2)
    case("bert_processing_max_length_1", post=bert_post(model), max_length=1)
    case("roberta_processing", post={"type": "RobertaProcessing", "sep": ["</s>", 4], "cls": ["<s>", 3],
                                     "trim_offsets": True, "add_prefix_space": True})
    case("sequence_processing", post={"type": "Sequence", "processors": [
        {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        template("[CLS] $A [SEP] [SEP]", [("[CLS]", 1), ("[SEP]", 2)])]})
    case("added_tokens_flags", normalizer={"type": "Lowercase"}, post=bert_post(model), added_tokens=[
        added(model["vocab"]["ab"], "ab", special=False, single_word=True),
        added(model["vocab"]["[m]"], "[m]", lstrip=True, rstrip=True),
        added(model["vocab"]["nn"], "Nn", special=False, normalized=True),
        added(999, "zz", special=False),
        added(999, "brand-new", special=False),
        added(999, "another-new", special=True)])
    case("word_level", word_model="words", normalizer={"type": "Lowercase"}, pre={"type": "Whitespace"})
    models = {"chars": model, "bytes": char_wordpiece(extra=bytes_to_unicode().values()),
              "words": {"type": "WordLevel", "unk_token": "<unk>", "vocab": {
                  "<unk>": 0, "hello": 1, "world": 2, "42": 3, ",": 4, "!": 5, "apples": 6}}}
    return models, cases


def main():
    parser = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--out", default=os.path.join(here, "..", "..", "tests", "fixtures", "tokenizers"))
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    families = {"bert": (bert(), 12), "clip": (clip(), 16), "sp_bpe": (sp_bpe("prepend"), 12),
                "sp_bpe_metaspace": (sp_bpe("metaspace"), 12), "unigram": (unigram(), 10)}
    charsmap = precompiled_charsmap()
    precompiled_families = {"t5_unigram": (t5_unigram(charsmap), 16),
                            "precompiled_chars": (precompiled_chars(charsmap), 12)}
    for name, (tokenizer, max_length) in families.items():
        with open(os.path.join(args.out, name + ".tokenizer.json"), "w", encoding="utf-8") as f:
            json.dump(tokenizer, f, ensure_ascii=False, indent=1)
            f.write("\n")
        write_skeleton(os.path.join(args.out, name + ".expected.json"),
                       {"max_length": max_length, "cases": [{"text": t} for t in INPUTS]})
    for name, (tokenizer, max_length) in precompiled_families.items():
        with open(os.path.join(args.out, name + ".tokenizer.json"), "w", encoding="utf-8") as f:
            json.dump(tokenizer, f, ensure_ascii=False, indent=1)
            f.write("\n")
        write_skeleton(os.path.join(args.out, name + ".expected.json"),
                       {"max_length": max_length, "cases": [{"text": t} for t in INPUTS + PRECOMPILED_INPUTS]})
    write_skeleton(os.path.join(args.out, "tiny_wordlevel.expected.json"),
                   {"tokenizer_path": "models/tiny-8/tokenizer.json", "max_length": 8,
                    "cases": [{"text": t} for t in TINY_MODEL_INPUTS]})
    models, cases = components()
    write_skeleton(os.path.join(args.out, "components.expected.json"),
                   {"inputs": COMPONENT_INPUTS, "models": models, "cases": cases})


def write_skeleton(path, content):
    """The inputs without ids; make_expected.js fills the ids in."""
    with open(path, "w", encoding="utf-8") as f:
        json.dump(content, f, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main()
