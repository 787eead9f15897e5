// Whether the selected model can run now, with its files' contents judged
// too. probe_model_runtime (model_files/runtime_status.h) only asks whether
// the required files are there: a truncated or garbled encoder, or a zeroed
// tokenizer, passes it and reports "ready", the embedding run then fails every
// asset it is given, and searches by meaning quietly find nothing. This probe
// answers "runtime_load_failed" with the load's own text for such a model,
// the status the runner loader gives it.
//
// A model's contents are judged by loading it (load_embedding_runner), once
// per set of files: the outcome is kept in the model directory's load record
// (model_files/load_record.h) and in memory (ModelLoadChecks), keyed by every
// required file's size, inode and times, so later probes cost a few stat
// calls, in this and in later processes. A new, replaced or rewritten file is
// loaded again at the next probe.
//
//   | probe_model_runtime says  | record for these files | answer                                   |
//   |---------------------------|------------------------|------------------------------------------|
//   | not available             | (not read)             | as probed                                |
//   | ready                     | loads                  | ready                                    |
//   | ready                     | fails                  | "runtime_load_failed", the load's text   |
//   | ready                     | none or stale          | loads the files now, records, as above   |
//
// The outcomes in memory and the lock of the checks live in a ModelLoadChecks
// object: the application owns one (as it owns its library state cache) and
// hands it to the model commands and the embedding run. A record that cannot
// be written (a read-only models folder) is kept there for the object's life.
//
// Thread rule: any thread. One load check runs at a time per object; a probe
// that needs one waits for the running one and then reads its outcome.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/records/model_profile.h"
#include "core/records/model_runtime_status.h"
#include "model_files/load_record.h"

namespace qv::embedding {

class ModelLoadChecks {
 public:
  ModelLoadChecks() = default;
  ModelLoadChecks(const ModelLoadChecks&) = delete;
  ModelLoadChecks& operator=(const ModelLoadChecks&) = delete;

  // The arguments of probe_model_runtime.
  ModelRuntimeStatus probe(const std::vector<ModelProfile>& profiles, const std::string& profile_id,
                           const std::string& runtime_provider_id, const std::string& models_dir);

  // Loads the profile's files now on the processor, whatever is recorded,
  // and records the outcome; answers the loader's status (available when
  // they load). For the end of a download, which has just written the files.
  ModelRuntimeStatus check_now(const ModelProfile& profile, const std::string& models_dir);

 private:
  ModelRuntimeStatus load_and_record(const std::vector<ModelProfile>& profiles, const std::string& profile_id,
                                     const std::string& models_dir, const ModelRuntimeStatus& probed,
                                     const std::vector<model_files::ModelFileStamp>& stamps);

  // Held for a whole check: two probes of a fresh model load it once.
  std::mutex mutex_;
  // Outcomes by model directory; guarded by mutex_.
  std::map<std::string, model_files::LoadRecord> remembered_;
};

// ModelLoadChecks::probe on checks of its own (the tests' form): what the
// models folder records still counts, nothing is kept in memory.
ModelRuntimeStatus probe_model_readiness(const std::vector<ModelProfile>& profiles, const std::string& profile_id,
                                         const std::string& runtime_provider_id, const std::string& models_dir);

}  // namespace qv::embedding
