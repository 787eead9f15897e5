// Tokenizer benchmark: writes a synthetic SentencePiece-style BPE definition
// the size of a real multilingual one (256,000 vocabulary entries and about
// as many merges, pieces of Latin with accents, Cyrillic, Greek, Arabic,
// Devanagari, Thai, Hangul and CJK characters: about 30 MB of indented
// JSON) to a temporary folder, then measures loading it and encoding 10,000
// short queries with the embedding runner's settings (truncate and pad to
// 64).
//
// Goal: load under 300 ms. The verdict uses CPU time (the median of three
// loads on this thread): on a shared machine the wall time includes waiting
// for a core; both are printed, with the load's throughput in MB/s and the
// page faults it took. The loads reuse memory that generating the definition
// freed, so they take few faults; the first load in a fresh process faults
// in every page it fills (about 85 MB here), which on some virtual machines
// costs more than the parsing. Encoding is measured and printed for reference
// (under 20 us per short query is the runner's budget) but is not part of the
// verdict.
// Output: the figures, then one line
//   tokenizer: <ms> ms to load a <MB> MB definition (goal < 300 ms) PASS|MISS
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "tokenizer/tokenizer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kVocabularySize = 256000;
constexpr int kQueries = 10000;
// Longest merged piece in bytes; sets the definition's size (about 30 MB).
constexpr std::size_t kMaxPieceBytes = 48;

const std::vector<std::string> kWords = {
    "green", "velvet", "sofa", "oak", "chair", "marble", "kitchen", "brass", "lamp", "wool", "rug", "linen",
    "curtain", "walnut", "sideboard", "ceramic", "vase", "terrazzo", "floor", "rattan", "loft", "concrete",
    "steel", "shelf", "mirror", "round", "white", "black", "window", "frame", "bedroom", "living", "room",
    "modern", "scandinavian", "industrial", "minimalist", "cozy", "bright", "dark", "wood", "tile", "wall"};

// Characters of the scripts a multilingual vocabulary covers: ranges of code
// points, each taken whole.
struct Script {
  char32_t first;
  char32_t last;
};
const Script kScripts[] = {{U'a', U'z'},         {0x00E0, 0x00FF},  // Latin, accented Latin
                           {0x0430, 0x044F},     {0x03B1, 0x03C9},  // Cyrillic, Greek
                           {0x0627, 0x064A},     {0x0905, 0x0939},  // Arabic, Devanagari
                           {0x0E01, 0x0E2E},     {0xAC00, 0xAC00 + 399},  // Thai, Hangul syllables
                           {0x4E00, 0x4E00 + 1199}};                      // CJK ideographs

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Vocabulary: specials, the 256 byte tokens, the characters of every script
// (alone and after the word mark), then merged pieces built by joining two
// existing pieces of one script, so every merge is valid and pieces look like
// the words and word parts of their language.
nlohmann::json make_definition() {
  std::vector<std::string> tokens = {"<pad>", "<eos>", "<bos>", "<unk>"};
  char name[8];
  for (int b = 0; b < 256; ++b) {
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    tokens.emplace_back(name);
  }
  std::unordered_set<std::string> seen(tokens.begin(), tokens.end());
  std::vector<std::string> pieces = {"\u2581"};
  std::vector<std::vector<std::size_t>> by_script(std::size(kScripts));  // indices into pieces
  for (std::size_t s = 0; s < std::size(kScripts); ++s) {
    for (char32_t c = kScripts[s].first; c <= kScripts[s].last; ++c) {
      by_script[s].push_back(pieces.size());
      pieces.push_back(utf8(c));
    }
  }
  for (const auto& p : pieces) {
    tokens.push_back(p);
    seen.insert(p);
  }
  nlohmann::json merges = nlohmann::json::array();
  // Real words first so queries merge into long pieces, then random joins.
  auto add_merge = [&](std::string left, std::string right, std::size_t script) {  // copies: pieces grows
    std::string merged = left + right;
    if (!seen.insert(merged).second) return;
    tokens.push_back(merged);
    if (script < by_script.size()) by_script[script].push_back(pieces.size());
    pieces.push_back(merged);
    merges.push_back(nlohmann::json::array({left, right}));
  };
  for (const std::string& word : kWords) {
    std::string built = "\u2581";
    for (char c : word) {
      std::string next(1, c);
      add_merge(built, next, 0);
      built += next;
    }
  }
  // Word-start pieces of every script, then random joins within a script
  // (the first characters of a script are its common ones and join most).
  for (std::size_t s = 0; s < std::size(kScripts); ++s) {
    const std::vector<std::size_t> letters = by_script[s];
    for (std::size_t i : letters) add_merge("\u2581", pieces[i], s);
  }
  std::mt19937 random(42);
  while (tokens.size() < kVocabularySize) {
    const std::size_t s = random() % std::size(kScripts);
    const std::vector<std::size_t>& own = by_script[s];
    const std::string left = pieces[own[random() % own.size()]];
    const std::string right = pieces[own[random() % std::min<std::size_t>(own.size(), 600)]];
    if (left.size() + right.size() > kMaxPieceBytes) continue;
    add_merge(left, right, s);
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

double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

long thread_page_faults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt + usage.ru_majflt;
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
    out << make_definition().dump(2);  // indented, as published definitions are
  }
  std::printf("definition: %s (%.1f MB, %zu vocabulary entries, pieces up to %zu bytes)\n", path.c_str(),
              static_cast<double>(std::filesystem::file_size(path)) / 1e6, kVocabularySize, kMaxPieceBytes);

  // Load three times and keep the medians; the first also warms the page cache.
  std::vector<double> loads;
  std::vector<double> load_cpu;
  std::vector<long> load_faults;
  std::optional<qv::Result<qv::tokenizer::Tokenizer>> loaded;
  for (int i = 0; i < 3; ++i) {
    loaded.reset();  // freeing the previous copy is not part of a load
    const long faults_start = thread_page_faults();
    const double cpu_start = thread_cpu_ms();
    const auto start = Clock::now();
    loaded.emplace(qv::tokenizer::Tokenizer::from_file(path));
    loads.push_back(milliseconds_since(start));
    load_cpu.push_back(thread_cpu_ms() - cpu_start);
    load_faults.push_back(thread_page_faults() - faults_start);
    if (!loaded->ok()) {
      std::printf("load failed: %s\n", loaded->error().c_str());
      std::filesystem::remove_all(dir);
      return 1;
    }
  }
  const std::vector<double> load_cpu_in_order = load_cpu;
  std::sort(loads.begin(), loads.end());
  std::sort(load_cpu.begin(), load_cpu.end());
  const double load_ms = load_cpu[1];
  const double megabytes = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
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
  const double encode_cpu_start = thread_cpu_ms();
  const auto start = Clock::now();
  for (const std::string& query : queries) {
    auto encoded = tokenizer.encode(query);
    if (!encoded.ok()) {
      std::printf("encode failed: %s\n", encoded.error().c_str());
      return 1;
    }
    total_ids += encoded->ids.size();
  }
  const double encode_wall_us = milliseconds_since(start) * 1000.0 / kQueries;
  const double encode_us = (thread_cpu_ms() - encode_cpu_start) * 1000.0 / kQueries;
  std::filesystem::remove_all(dir);

  std::printf("load: cpu %.1f ms = %.0f MB/s (sorted, of 3: %.1f / %.1f / %.1f); wall %.1f ms (of 3: %.1f / %.1f / %.1f)\n",
              load_ms, megabytes / (load_ms / 1000.0), load_cpu[0], load_cpu[1], load_cpu[2], loads[1], loads[0],
              loads[1], loads[2]);
  std::printf("load by run: cpu %.1f / %.1f / %.1f ms, page faults %ld / %ld / %ld\n", load_cpu_in_order[0],
              load_cpu_in_order[1], load_cpu_in_order[2], load_faults[0], load_faults[1], load_faults[2]);
  std::printf("encode: cpu %.2f us per query, wall %.2f us, over %d queries (%zu ids; budget 20 us)\n", encode_us,
              encode_wall_us, kQueries, total_ids);
  const bool pass = load_ms < 300.0;
  std::printf("tokenizer: %.0f ms to load a %.1f MB definition (goal < 300 ms) %s\n", load_ms, megabytes,
              pass ? "PASS" : "MISS");
  return 0;
}
