// Tokenizer benchmark: writes a synthetic SentencePiece-style BPE definition
// with 256,000 vocabulary entries (and as many merges) to a temporary folder,
// then measures loading it and encoding 10,000 short queries with the
// embedding runner's settings (truncate and pad to 64).
//
// Goals: load under 300 ms; encode under 20 us per short query.
// Output: the figures, then one line
//   tokenizer: <load> ms load, <encode> us/query (goal 300 ms, 20 us/query) PASS|MISS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "embedding/tokenizer/tokenizer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kVocabularySize = 256000;
constexpr int kQueries = 10000;

const std::vector<std::string> kWords = {
    "green", "velvet", "sofa", "oak", "chair", "marble", "kitchen", "brass", "lamp", "wool", "rug", "linen",
    "curtain", "walnut", "sideboard", "ceramic", "vase", "terrazzo", "floor", "rattan", "loft", "concrete",
    "steel", "shelf", "mirror", "round", "white", "black", "window", "frame", "bedroom", "living", "room",
    "modern", "scandinavian", "industrial", "minimalist", "cozy", "bright", "dark", "wood", "tile", "wall"};

// Vocabulary: specials, the 256 byte tokens, the letters, then merged pieces
// built by joining two existing pieces, so every merge is valid.
nlohmann::json make_definition() {
  std::vector<std::string> tokens = {"<pad>", "<eos>", "<bos>", "<unk>"};
  char name[8];
  for (int b = 0; b < 256; ++b) {
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    tokens.emplace_back(name);
  }
  std::unordered_set<std::string> seen(tokens.begin(), tokens.end());
  std::vector<std::string> pieces = {"\u2581"};
  for (char c = 'a'; c <= 'z'; ++c) pieces.emplace_back(1, c);
  for (const auto& p : pieces) {
    tokens.push_back(p);
    seen.insert(p);
  }
  nlohmann::json merges = nlohmann::json::array();
  // Real words first so queries merge into long pieces, then random joins.
  auto add_merge = [&](std::string left, std::string right) {  // copies: pieces grows below
    std::string merged = left + right;
    if (!seen.insert(merged).second) return;
    tokens.push_back(merged);
    pieces.push_back(merged);
    merges.push_back(nlohmann::json::array({left, right}));
  };
  for (const std::string& word : kWords) {
    std::string built = "\u2581";
    for (char c : word) {
      std::string next(1, c);
      add_merge(built, next);
      built += next;
    }
  }
  std::mt19937 random(42);
  while (tokens.size() < kVocabularySize) {
    const std::string left = pieces[random() % pieces.size()];
    const std::string right = pieces[random() % std::min<std::size_t>(pieces.size(), 400)];
    if (left.size() + right.size() > 16) continue;
    add_merge(left, right);
  }
  nlohmann::json vocab = nlohmann::json::object();
  for (std::size_t i = 0; i < tokens.size(); ++i) vocab[tokens[i]] = i;
  auto special = [](int id, const char* content) {
    return nlohmann::json{{"id", id}, {"content", content}, {"single_word", false}, {"lstrip", false},
                          {"rstrip", false}, {"normalized", false}, {"special", true}};
  };
  return {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", {special(0, "<pad>"), special(1, "<eos>"), special(2, "<bos>"), special(3, "<unk>")}},
      {"normalizer", {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "\u2581"}}},
      {"pre_tokenizer", nullptr},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", {{{"SpecialToken", {{"id", "<bos>"}, {"type_id", 0}}}}, {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                    {{"SpecialToken", {{"id", "<eos>"}, {"type_id", 0}}}}}},
        {"pair", nlohmann::json::array()},
        {"special_tokens",
         {{"<bos>", {{"id", "<bos>"}, {"ids", {2}}, {"tokens", {"<bos>"}}}},
          {"<eos>", {{"id", "<eos>"}, {"ids", {1}}, {"tokens", {"<eos>"}}}}}}}},
      {"decoder", nullptr},
      {"model",
       {{"type", "BPE"}, {"dropout", nullptr}, {"unk_token", "<unk>"}, {"continuing_subword_prefix", nullptr},
        {"end_of_word_suffix", nullptr}, {"fuse_unk", true}, {"byte_fallback", true}, {"ignore_merges", false},
        {"vocab", vocab}, {"merges", merges}}}};
}

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("qv_bench_tokenizer_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "tokenizer.json";
  {
    std::ofstream out(path, std::ios::binary);
    out << make_definition().dump();
  }
  std::printf("definition: %s (%.1f MB, %zu vocabulary entries)\n", path.c_str(),
              static_cast<double>(std::filesystem::file_size(path)) / 1e6, kVocabularySize);

  // Load three times and keep the median; the first also warms the page cache.
  std::vector<double> loads;
  std::optional<qv::Result<qv::tokenizer::Tokenizer>> loaded;
  for (int i = 0; i < 3; ++i) {
    loaded.reset();  // freeing the previous copy is not part of a load
    const auto start = Clock::now();
    loaded.emplace(qv::tokenizer::Tokenizer::from_file(path));
    loads.push_back(milliseconds_since(start));
    if (!loaded->ok()) {
      std::printf("load failed: %s\n", loaded->error().c_str());
      std::filesystem::remove_all(dir);
      return 1;
    }
  }
  std::sort(loads.begin(), loads.end());
  const double load_ms = loads[1];
  qv::tokenizer::Tokenizer& tokenizer = loaded->value();

  qv::tokenizer::TruncationParams truncation;
  truncation.max_length = 64;
  tokenizer.set_truncation(truncation);
  qv::tokenizer::PaddingParams padding;
  padding.fixed_length = 64;
  padding.pad_id = tokenizer.token_to_id("<pad>").value_or(0);
  tokenizer.set_padding(padding);

  std::mt19937 random(7);
  std::vector<std::string> queries;
  for (int i = 0; i < kQueries; ++i) {
    std::string query;
    const int words = 2 + static_cast<int>(random() % 5);
    for (int w = 0; w < words; ++w) {
      if (w > 0) query += ' ';
      query += kWords[random() % kWords.size()];
    }
    if (i % 10 == 0) query += " 42cm ✓";
    queries.push_back(std::move(query));
  }
  std::size_t total_ids = 0;
  const auto start = Clock::now();
  for (const std::string& query : queries) {
    auto encoded = tokenizer.encode(query);
    if (!encoded.ok()) {
      std::printf("encode failed: %s\n", encoded.error().c_str());
      return 1;
    }
    total_ids += encoded->ids.size();
  }
  const double encode_us = milliseconds_since(start) * 1000.0 / kQueries;
  std::filesystem::remove_all(dir);

  std::printf("load: %.1f ms (median of 3: %.1f / %.1f / %.1f)\n", load_ms, loads[0], loads[1], loads[2]);
  std::printf("encode: %.2f us per query over %d queries (%zu ids)\n", encode_us, kQueries, total_ids);
  const bool pass = load_ms < 300.0 && encode_us < 20.0;
  std::printf("tokenizer: %.0f ms load, %.1f us/query (goal 300 ms, 20 us/query) %s\n", load_ms, encode_us,
              pass ? "PASS" : "MISS");
  return 0;
}
