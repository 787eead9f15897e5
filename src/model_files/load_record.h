// The outcome of the last load check of a model directory, kept beside the
// files it covers. Whether a model's files load (their ONNX graphs parse, the
// tokenizer reads) can only be learnt by loading them, which takes seconds for
// a real model; the record lets a probe tell "these very files were loaded"
// from their metadata alone, so only a changed or new file costs a load.
//
//   <model dir>/.load-check   (text, written whole by temporary file + rename)
//     line 1: "quorvel-load-check 1"
//     line 2: "loads" or "fails"
//     line 3: the load's failure text (empty when it loads)
//     then one line per required file: name, size, inode, modification and
//     change times in nanoseconds, separated by tabs
//
// A file replaced, rewritten, truncated or copied afresh changes its inode or
// change time (which no program can set back), so any such change makes the
// record stale. A record that cannot be read or parsed counts as absent.
//
// Thread rule: no lock; the caller orders the checks of one directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace qv::model_files {

inline constexpr const char* kLoadRecordFile = ".load-check";

// What identifies one file's contents without reading them.
struct ModelFileStamp {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  bool operator==(const ModelFileStamp&) const = default;
};

struct LoadRecord {
  std::vector<ModelFileStamp> files;
  bool loads = false;
  std::string failure;  // the load's text when it does not load

  bool operator==(const LoadRecord&) const = default;
};

// The stamps of `names` in `model_dir` (links followed), in that order;
// nothing when one of them cannot be read.
std::optional<std::vector<ModelFileStamp>> stamp_model_files(const std::filesystem::path& model_dir,
                                                             const std::vector<std::string>& names);

// The record in `model_dir`; nothing when there is none or it is unreadable.
std::optional<LoadRecord> read_load_record(const std::filesystem::path& model_dir);

// Replaces the record in `model_dir`. Failure: the system's text.
Status write_load_record(const std::filesystem::path& model_dir, const LoadRecord& record);

}  // namespace qv::model_files
