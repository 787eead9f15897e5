/*
 * Runs whole model installs against a test server and a temporary models folder, then checks the
 * final status, the sequence of reported statuses, the requests the server saw and the files on
 * disk. The fixture points the manifest address at the server and replaces the retry pause with a
 * callback that returns at once, so a test can count pauses and change what is served between two
 * attempts. A test first serves files and a manifest, then calls install(), which collects each
 * report. The thread tests start the thread function themselves with a control of their own,
 * because they check how it is released.
 */
#include "model_download/model_install.h"

#include <gtest/gtest.h>

#include "core/json_writer.h"
#include "core/model_catalogue.h"
#include "model_download/download_test_support.h"
#include "model_download/model_manifest.h"
#include "model_download/scoped_env.h"
#include "support/model_server.h"
#include "support/temp_dir.h"

namespace qv::model_download {
namespace {

namespace fs = std::filesystem;
using testing::model_bytes;
using testing::ModelServer;
using testing::read_file;
using testing::RecordedPauses;
using testing::ScopedEnv;
using testing::ServedFile;
using testing::sha256_hex;
using testing::write_file;

// One file as a test manifest lists it. The optional members let a test list a file without an
// address, a size or a digest, each of which changes how the install treats it.
struct Entry {
  std::string path;
  std::optional<std::string> url;
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha;
};

// Writes the entries in the order given, without sorting or checking them, so tests can list
// unsafe paths, a wrong profile or no files at all.
std::string manifest_json(const std::string& profile_id, const std::vector<Entry>& entries) {
  JsonWriter out;
  out.begin_object().field("profileId", profile_id).field("modelVersion", "v1").key("files").begin_array();
  for (const auto& e : entries) {
    out.begin_object().field("path", e.path).field("url", e.url).field("sizeBytes", e.size).field("sha256", e.sha);
    out.end_object();
  }
  out.end_array().end_object();
  return out.take();
}

// The order matters in two ways: serve_model() gives later names larger contents, and tests pick
// files by index, such as 3 for text_encoder.onnx. The message about missing files is expected in
// this order too.
const std::vector<std::string> kRequired{"model_manifest.json", "image_encoder.onnx", "preprocessor_config.json",
                                         "text_encoder.onnx", "tokenizer.json"};

// One status as the test remembers it: word, reason and the counters.
std::string summary(const ModelDownloadStatus& s) {
  // Absent values become "-", so a first report reads "downloading|Fetching model
  // manifest.|0|0/0|-". The total size and the manifest address are left out; tests that care
  // about them check the status itself.
  return s.status + "|" + s.reason.value_or("-") + "|" + std::to_string(s.downloaded_bytes) + "|" +
         std::to_string(s.files_completed) + "/" + std::to_string(s.files_total) + "|" + s.current_file.value_or("-");
}

// Holds the server, the folder and the hooks for one test. Reports, pauses and server requests
// pile up over several install() calls, so a test that installs more than once clears them or
// compares counts from before and after.
class ModelInstall : public ::testing::Test {
 protected:
  // The base address leads to the test server and the variable for a direct manifest address gets
  // no value, so the manifest is looked up under the base: /releases, then the profile id, then
  // latest.json.
  ModelInstall() : base_(kManifestBaseUrlVariable, server_.url("/releases")), url_(kManifestUrlVariable, std::nullopt) {
    for (const auto& p : builtin_model_profiles()) {
      if (p.id == "siglip2_base") profile_ = p;
    }
    options_.pacing = pauses_.pacing();
    // Replaces only the pause and keeps the other pacing settings assigned just before, so the
    // order of these two statements matters. The wait is logged before the callback runs, so the
    // callback's count starts at 1 for the first pause. Nothing sleeps here, which lets a test go
    // through many retries quickly.
    options_.pacing.pause = [this](std::chrono::milliseconds wait, const std::atomic<bool>*) {
      pause_log_.push_back(wait.count());
      if (on_pause_) on_pause_(pause_log_.size());
    };
  }

  // Serves the five files with sizes and digests (contents differ in size so
  // the order is known) and a manifest listing them.
  std::vector<Entry> serve_model(bool with_digests = true) {
    // Sizes are 1000, 71000, 141000, 211000 and 281000 bytes in the order of kRequired, 705000 in
    // total. Largest first therefore means tokenizer.json first and model_manifest.json last. The
    // size also serves as the second argument of model_bytes.
    std::vector<Entry> entries;
    std::size_t size = 1000;
    for (const auto& name : kRequired) {
      const std::string content = model_bytes(size, static_cast<unsigned>(size));
      contents_[name] = content;
      server_.serve("/releases/siglip2_base/" + name, ServedFile(content));
      // The entry has no address of its own, so the file is fetched from its path beside the
      // manifest. Without digests, only the size is left to judge a file by.
      entries.push_back(Entry{name, std::nullopt, content.size(),
                              with_digests ? std::optional<std::string>(sha256_hex(content)) : std::nullopt});
      size += 70'000;
    }
    return entries;
  }

  // The body replaces whatever the second argument held; that argument is there to carry a status
  // such as 503. Calling this again, even from a pause callback, changes what the next manifest
  // request gets.
  void serve_manifest(const std::string& body, ServedFile served = ServedFile()) {
    served.body = body;
    server_.serve(manifest_path_, served);
  }

  // Runs the install on the calling thread. Each status is stored before the test's callback sees
  // it, so a callback that cancels still leaves its triggering report in the list. The control is
  // not marked as running here; tests that cancel call try_begin_download first.
  ModelDownloadStatus install() {
    ModelDownloadReporter reporter{control_, [this](const ModelDownloadStatus& s) {
                                     reports_.push_back(s);
                                     if (on_report_) on_report_(s);
                                   }};
    return install_model_profile(profile_, models_.path(), reporter, options_);
  }

  std::vector<std::string> summaries() const {
    std::vector<std::string> out;
    for (const auto& r : reports_) out.push_back(summary(r));
    return out;
  }

  // Searches subfolders as well, since a manifest may list nested paths such as notes/readme.txt.
  bool partial_files_left() const {
    for (const auto& e : fs::recursive_directory_iterator(models_.path())) {
      if (e.path().extension() == ".download") return true;
    }
    return false;
  }

  // Members are built in the order they are declared, and base_ asks server_ for its address, so
  // server_ has to stay ahead of it.
  ModelServer server_;
  ScopedEnv base_;
  ScopedEnv url_;
  testing::TempDir models_;
  ModelProfile profile_;
  std::shared_ptr<ModelDownloadControl> control_ = std::make_shared<ModelDownloadControl>();
  RecordedPauses pauses_;
  ModelInstallOptions options_;
  std::vector<long> pause_log_;
  std::function<void(std::size_t)> on_pause_;
  std::function<void(const ModelDownloadStatus&)> on_report_;
  std::vector<ModelDownloadStatus> reports_;
  std::map<std::string, std::string> contents_;
  const std::string manifest_path_ = "/releases/siglip2_base/latest.json";
  fs::path model_dir() const { return models_ / "siglip2_base"; }
};

TEST_F(ModelInstall, DownloadsEveryFileLargestFirstAndEndsReady) {
  auto entries = serve_model();
  entries[2].url = "/files/preprocessor.json";  // relative to the manifest's folder
  // Despite its leading slash, the address is joined to the manifest's folder rather than to the
  // server's root. The file's usual path is still served as well, so the request counts below show
  // that the listed address wins over the path.
  server_.serve("/releases/siglip2_base/files/preprocessor.json", ServedFile(contents_["preprocessor_config.json"]));
  serve_manifest(manifest_json("siglip2_base", entries));

  ModelDownloadStatus final_status = install();
  ASSERT_EQ(final_status.status, "ready") << final_status.reason.value_or("");
  std::uint64_t total = 0;
  for (const auto& name : kRequired) {
    EXPECT_EQ(read_file(model_dir() / name), contents_[name]) << name;
    total += contents_[name].size();
  }
  EXPECT_FALSE(partial_files_left());
  EXPECT_EQ(final_status.reason, std::nullopt);
  EXPECT_EQ(final_status.total_bytes, total);
  EXPECT_EQ(final_status.downloaded_bytes, total);
  EXPECT_EQ(final_status.files_completed, 5u);
  EXPECT_EQ(final_status.files_total, 5u);
  EXPECT_EQ(final_status.current_file, std::nullopt);
  EXPECT_EQ(final_status.manifest_url, server_.url(manifest_path_));
  EXPECT_EQ(final_status.model_assets_dir, model_dir().string());
  EXPECT_EQ(server_.requests_for("/releases/siglip2_base/files/preprocessor.json").size(), 1u);
  EXPECT_TRUE(server_.requests_for("/releases/siglip2_base/preprocessor_config.json").empty());
  EXPECT_EQ(server_.requests_for(manifest_path_).at(0).user_agent, "Quorvel Desktop Model Downloader");

  const auto s = summaries();
  // Statuses are checked from both ends of the list, because the number of progress reports in
  // between is not fixed by the test.
  EXPECT_EQ(s.front(), "downloading|Fetching model manifest.|0|0/0|-");
  EXPECT_EQ(s[1], "downloading|Downloading 5 model files.|0|0/5|tokenizer.json");
  // The last download report, with all bytes and 5/5 files, names the same file as the report
  // before it. Which file finishes last is left open.
  EXPECT_EQ(s[s.size() - 3], "downloading|-|" + std::to_string(total) + "|5/5|" + *reports_[s.size() - 4].current_file);
  EXPECT_EQ(s[s.size() - 2], "installing|Finalizing model files.|" + std::to_string(total) + "|5/5|-");
  EXPECT_EQ(s.back(), "ready|-|" + std::to_string(total) + "|5/5|-");
  EXPECT_EQ(control_->last_download_status(), final_status);
}

TEST_F(ModelInstall, KeepsFilesAlreadyInPlaceAndFetchesTheRest) {
  auto entries = serve_model(false);
  for (std::size_t i = 0; i < 5; ++i) {
    // Leaves out only text_encoder.onnx, the one file the install then has to fetch.
    if (i != 3) write_file(model_dir() / kRequired[i], contents_[kRequired[i]]);
  }
  // Right size, no digest: counted as installed without being read.
  write_file(model_dir() / kRequired[1], std::string(contents_[kRequired[1]].size(), '?'));
  // With neither size nor digest, being present is enough for this file to count. It adds nothing
  // to the byte count, and its missing size leaves the total unknown, hence the empty total_bytes
  // below.
  entries.push_back(Entry{"notes/readme.txt", std::nullopt, std::nullopt, std::nullopt});
  write_file(model_dir() / "notes/readme.txt", "already here");
  serve_manifest(manifest_json("siglip2_base", entries));

  ModelDownloadStatus final_status = install();
  ASSERT_EQ(final_status.status, "ready") << final_status.reason.value_or("");
  EXPECT_EQ(final_status.total_bytes, std::nullopt);
  EXPECT_EQ(read_file(model_dir() / kRequired[1]), std::string(contents_[kRequired[1]].size(), '?'));
  EXPECT_EQ(read_file(model_dir() / "notes/readme.txt"), "already here");
  EXPECT_EQ(read_file(model_dir() / kRequired[3]), contents_[kRequired[3]]);
  std::size_t file_requests = 0;
  // Adds one for each request that is not for the manifest, as the comparison yields 0 or 1.
  for (const auto& r : server_.requests()) file_requests += r.path != manifest_path_;
  EXPECT_EQ(file_requests, 1u);

  const auto s = summaries();
  // The four required files in place add up to 1000 + 71000 + 141000 + 281000 = 494000 bytes; the
  // fetched one brings the final count to 705000.
  const std::uint64_t in_place = contents_[kRequired[0]].size() + contents_[kRequired[1]].size() +
                                 contents_[kRequired[2]].size() + contents_[kRequired[4]].size();
  // Report 0 is the manifest fetch, and reports 1 to 5 each count one file found in place, in
  // manifest order. Only then does report 6 announce the single download.
  EXPECT_EQ(s[1], "downloading|-|" + std::to_string(contents_[kRequired[0]].size()) + "|1/6|model_manifest.json");
  EXPECT_EQ(s[5], "downloading|-|" + std::to_string(in_place) + "|5/6|notes/readme.txt");
  EXPECT_EQ(s[6], "downloading|Downloading 1 model file.|" + std::to_string(in_place) + "|5/6|text_encoder.onnx");
  EXPECT_EQ(s.back(), "ready|-|" + std::to_string(in_place + contents_[kRequired[3]].size()) + "|6/6|-");
}

TEST_F(ModelInstall, GoesStraightToInstallingWhenEverythingIsInPlace) {
  auto entries = serve_model();
  for (const auto& name : kRequired) write_file(model_dir() / name, contents_[name]);
  serve_manifest(manifest_json("siglip2_base", entries));
  ASSERT_EQ(install().status, "ready");
  // The one request is for the manifest; checking files in place needs none.
  EXPECT_EQ(server_.requests().size(), 1u);
  const auto s = summaries();
  // Eight reports: one for the manifest, five for files in place, then installing and ready. No
  // "Downloading" report comes between them, so installing sits at index 6.
  ASSERT_EQ(s.size(), 8u);
  EXPECT_EQ(s[6].substr(0, 11), "installing|");
}

TEST_F(ModelInstall, RetriesTheManifestWithGrowingPauses) {
  const std::string valid = manifest_json("siglip2_base", serve_model());
  serve_manifest("", ServedFile().answer_status(503));
  // The valid manifest appears during the second pause, so attempts one and two fail, the third
  // succeeds, and the waits are 250 and 500.
  on_pause_ = [&](std::size_t count) {
    if (count == 2) serve_manifest(valid);
  };
  ASSERT_EQ(install().status, "ready");
  EXPECT_EQ(pause_log_, (std::vector<long>{250, 500}));
  EXPECT_EQ(server_.requests_for(manifest_path_).size(), 3u);
}

// A 408 (the server timed the request out) or a 429 (too many requests for
// now) says nothing lasting about the request: the manifest and a file so
// answered are asked for again after a pause, as after a server error.
TEST_F(ModelInstall, RetriesTheManifestAndFilesAfterATimeOutOrThrottlingLikeAServerError) {
  const auto files = serve_model();
  const std::string valid = manifest_json("siglip2_base", files);
  const std::string file_name = files.front().path;
  const std::string file_path = "/releases/siglip2_base/" + file_name;
  for (int status : {408, 429, 503}) {
    SCOPED_TRACE(status);
    // Without this, the next round would find the files of the previous one in place and skip the
    // file request under test.
    fs::remove_all(model_dir());
    pause_log_.clear();
    // The server's log spans all rounds, so each round counts only the requests added since this
    // point.
    const std::size_t manifests_before = server_.requests_for(manifest_path_).size();
    const std::size_t files_before = server_.requests_for(file_path).size();
    serve_manifest("", ServedFile().answer_status(status));
    server_.serve(file_path, ServedFile().answer_status(status));
    // The first pause is the manifest's, the second the file's: each is
    // served properly from its second request on.
    on_pause_ = [&](std::size_t count) {
      if (count == 1) serve_manifest(valid);
      if (count == 2) server_.serve(file_path, ServedFile(contents_[file_name]));
    };
    ModelDownloadStatus final_status = install();
    EXPECT_EQ(final_status.status, "ready") << final_status.reason.value_or("");
    // The file's first wait is 250 again, not 500: its pauses do not continue from the manifest's.
    EXPECT_EQ(pause_log_, (std::vector<long>{250, 250}));
    EXPECT_EQ(server_.requests_for(manifest_path_).size() - manifests_before, 2u);
    EXPECT_EQ(server_.requests_for(file_path).size() - files_before, 2u);
    EXPECT_EQ(read_file(model_dir() / file_name), contents_[file_name]);
  }
}

TEST_F(ModelInstall, GivesUpOnTheManifestAfterNineAttempts) {
  serve_manifest("", ServedFile().answer_status(503));
  ModelDownloadStatus final_status = install();
  EXPECT_EQ(final_status.status, "failed");
  EXPECT_EQ(final_status.reason,
            "failed to fetch model manifest after 9 attempts: failed to fetch model manifest: The requested URL "
            "returned error: 503");
  // Nine attempts have eight pauses between them. The wait doubles from 250 and stays at 2000 once
  // it gets there; no pause follows the last attempt.
  EXPECT_EQ(pause_log_, (std::vector<long>{250, 500, 1000, 2000, 2000, 2000, 2000, 2000}));
  EXPECT_EQ(server_.requests_for(manifest_path_).size(), 9u);
  EXPECT_EQ(summaries(), (std::vector<std::string>{"downloading|Fetching model manifest.|0|0/0|-",
                                                   "failed|" + *final_status.reason + "|0|0/0|-"}));
}

TEST_F(ModelInstall, ReadsNoManifestBodyBeyondTenMebibytes) {
  // A valid manifest padded with blanks to one byte over the limit.
  std::string body = manifest_json("siglip2_base", serve_model());
  body.append(kManifestBodyLimit + 1 - body.size(), ' ');
  serve_manifest(body);
  ModelDownloadStatus final_status = install();
  EXPECT_EQ(final_status.reason, "failed to read model manifest: the manifest is larger than 10485760 bytes");

  // One blank fewer makes the body exactly kManifestBodyLimit bytes, which is still accepted: the
  // limit is inclusive.
  body.pop_back();
  serve_manifest(body);
  EXPECT_EQ(install().status, "ready");
}

// What another attempt would meet again fails the download at once: a
// manifest too large or not a manifest, a refusal (4xx) of the manifest or of
// a file. A 408 or 429 and server errors are retried (above).
TEST_F(ModelInstall, LastingFailuresAreNotRetried) {
  std::string too_large(kManifestBodyLimit + 1, ' ');
  struct Case {
    std::string manifest;
    int status;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"not json", 200, "invalid model manifest: "},
      {too_large, 200, "failed to read model manifest: the manifest is larger than 10485760 bytes"},
      {"", 404, "failed to fetch model manifest: The requested URL returned error: 404"},
      {"", 403, "failed to fetch model manifest: The requested URL returned error: 403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const std::size_t before = server_.requests_for(manifest_path_).size();
    pause_log_.clear();
    serve_manifest(c.manifest, ServedFile().answer_status(c.status));
    ModelDownloadStatus final_status = install();
    EXPECT_EQ(final_status.status, "failed");
    ASSERT_TRUE(final_status.reason.has_value());
    // Compares only the start of the reason, since the parser's own text follows "invalid model
    // manifest: ".
    EXPECT_EQ(final_status.reason->rfind(c.reason, 0), 0u) << *final_status.reason;
    EXPECT_EQ(server_.requests_for(manifest_path_).size() - before, 1u);
    EXPECT_TRUE(pause_log_.empty());
  }

  // A file the server refuses is asked for once.
  const auto files = serve_model();
  server_.serve("/releases/siglip2_base/" + files.front().path, ServedFile().answer_status(404));
  serve_manifest(manifest_json("siglip2_base", files));
  pause_log_.clear();
  ModelDownloadStatus final_status = install();
  EXPECT_EQ(final_status.status, "failed");
  ASSERT_TRUE(final_status.reason.has_value());
  EXPECT_NE(final_status.reason->find("returned error: 404"), std::string::npos) << *final_status.reason;
  // An absolute count works here because every earlier case failed at the manifest, before any
  // file was requested.
  EXPECT_EQ(server_.requests_for("/releases/siglip2_base/" + files.front().path).size(), 1u);
  EXPECT_TRUE(pause_log_.empty());
}

TEST_F(ModelInstall, TakesACancelDuringTheManifestPauseBeforeTheNextAttempt) {
  // The cancel is requested on a control whose download has begun, so the test begins one itself;
  // install() does not.
  ASSERT_TRUE(control_->try_begin_download(ModelDownloadStatus{}));
  serve_manifest("", ServedFile().answer_status(502));
  on_pause_ = [&](std::size_t) { control_->request_download_cancel(); };
  ModelDownloadStatus final_status = install();
  EXPECT_EQ(final_status.reason, "Model download was cancelled.");
  // A single request shows that the cancel is noticed after the pause and before a second attempt.
  EXPECT_EQ(server_.requests_for(manifest_path_).size(), 1u);
}

TEST_F(ModelInstall, RejectsManifestsThatDoNotFit) {
  const std::string body = model_bytes(10);
  // Serves x with the size the manifests list, so it could be downloaded. Only a check made ahead
  // of the first transfer explains why it is not requested, even where a valid x precedes the bad
  // path.
  server_.serve("/releases/siglip2_base/x", ServedFile(body));
  struct Case {
    std::string manifest;
    std::string reason;
  };
  // The profile id is compared with its case. Paths are refused for a parent step, a backslash, a
  // control character or a drive-like prefix, and one bad entry rejects the whole manifest.
  const Case cases[] = {
      {manifest_json("SIGLIP2_BASE", {{"x", {}, 10, {}}}),
       "Model manifest profile mismatch: expected siglip2_base, got SIGLIP2_BASE."},
      {manifest_json("siglip2_base", {}), "Model manifest does not include any files."},
      {manifest_json("siglip2_base", {{"x", {}, 10, {}}, {"../x", {}, 10, {}}}), "Unsafe model manifest path: ../x"},
      {manifest_json("siglip2_base", {{"a/x", {}, 10, {}}, {"a\\x", {}, 10, {}}}), "Unsafe model manifest path: a\\x"},
      {manifest_json("siglip2_base", {{"x\ny", {}, 10, {}}}), "Unsafe model manifest path: x\ny"},
      {manifest_json("siglip2_base", {{"C:x", {}, 10, {}}}), "Unsafe model manifest path: C:x"},
  };
  for (const auto& c : cases) {
    reports_.clear();
    serve_manifest(c.manifest);
    ModelDownloadStatus final_status = install();
    EXPECT_EQ(final_status.status, "failed");
    EXPECT_EQ(final_status.reason, c.reason);
  }
  // Nothing was fetched: every check comes before the first file.
  EXPECT_TRUE(server_.requests_for("/releases/siglip2_base/x").empty());
  EXPECT_EQ(server_.requests_for(manifest_path_).size(), std::size(cases));
}

TEST_F(ModelInstall, FailsOnAPresentFileWithTheWrongDigestAndLeavesItAlone) {
  auto entries = serve_model();
  // The same length as the real file, so the size matches and only the digest can tell them apart.
  write_file(model_dir() / "image_encoder.onnx", std::string(contents_["image_encoder.onnx"].size(), 'z'));
  serve_manifest(manifest_json("siglip2_base", entries));
  ModelDownloadStatus final_status = install();
  EXPECT_EQ(final_status.status, "failed");
  EXPECT_EQ(final_status.reason, "SHA256 mismatch for image_encoder.onnx: expected " +
                                     sha256_hex(contents_["image_encoder.onnx"]) + ", got " +
                                     sha256_hex(std::string(contents_["image_encoder.onnx"].size(), 'z')) + ".");
  EXPECT_EQ(read_file(model_dir() / "image_encoder.onnx"), std::string(contents_["image_encoder.onnx"].size(), 'z'));
  // Only the manifest was requested: the mismatch ends the install before the absent files are
  // fetched, and the present file is not replaced by a fresh download.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(ModelInstall, FailsWhenADownloadedFileHasTheWrongDigestAndLeavesNoPartialFile) {
  auto entries = serve_model();
  // Keeps the listed size of 281000 bytes, so the transfer itself is complete and the failure
  // comes from the digest check.
  const std::string tampered = std::string(contents_["tokenizer.json"].size(), 't');
  server_.serve("/releases/siglip2_base/tokenizer.json", ServedFile(tampered));
  serve_manifest(manifest_json("siglip2_base", entries));
  ModelDownloadStatus final_status = install();
  EXPECT_EQ(final_status.status, "failed");
  EXPECT_EQ(final_status.reason, "SHA256 mismatch for tokenizer.json: expected " +
                                     sha256_hex(contents_["tokenizer.json"]) + ", got " + sha256_hex(tampered) + ".");
  EXPECT_EQ(final_status.current_file, std::nullopt);
  EXPECT_FALSE(fs::exists(model_dir() / "tokenizer.json"));
  // Only the failing file's partial goes; stopped transfers keep theirs.
  EXPECT_FALSE(fs::exists(model_dir() / "tokenizer.json.download"));
}

TEST_F(ModelInstall, ReportsMissingRequiredFilesInRequiredOrder) {
  auto entries = serve_model();
  // Listed: text_encoder.onnx, model_manifest.json, preprocessor_config.json.
  serve_manifest(manifest_json("siglip2_base", {entries[3], entries[0], entries[2]}));
  ModelDownloadStatus final_status = install();
  EXPECT_EQ(final_status.reason, "Downloaded model is incomplete. Missing files: image_encoder.onnx, tokenizer.json.");
  EXPECT_EQ(final_status.files_completed, 3u);
}

TEST_F(ModelInstall, TakesACancelThatArrivesAfterTheLastFile) {
  ASSERT_TRUE(control_->try_begin_download(ModelDownloadStatus{}));
  serve_manifest(manifest_json("siglip2_base", serve_model()));
  // The "installing" report comes after the last file and before "ready", so a cancel made inside
  // this callback arrives at the latest step the reports expose.
  on_report_ = [&](const ModelDownloadStatus& s) {
    if (s.status == "installing") control_->request_download_cancel();
  };
  ModelDownloadStatus final_status = install();
  EXPECT_EQ(final_status.status, "failed");
  EXPECT_EQ(final_status.reason, "Model download was cancelled.");
  EXPECT_EQ(final_status.files_completed, 5u);
  // The cancel changes the outcome to failed but leaves the finished files in place.
  for (const auto& name : kRequired) EXPECT_TRUE(fs::exists(model_dir() / name)) << name;
}

TEST_F(ModelInstall, ThreadSendsTheFinalStatusTwiceAndResumesOnlyWhenReady) {
  struct Case {
    bool serve_files;
    std::string final_word;
    int resumes;
  };
  for (const Case& c : {Case{true, "ready", 1}, Case{false, "failed", 0}}) {
    SCOPED_TRACE(c.final_word);
    // A folder and a control for each case keep the files and the state of the ready run out of
    // the failing one.
    testing::TempDir models;
    if (c.serve_files) {
      serve_manifest(manifest_json("siglip2_base", serve_model()));
    } else {
      serve_manifest("", ServedFile().answer_status(404));
    }
    auto control = std::make_shared<ModelDownloadControl>();
    ASSERT_TRUE(control->try_begin_download(queued_download_status(read_model_download_settings(), "siglip2_base", models.path())));
    std::vector<std::pair<std::string, bool>> events;  // word, running when sent
    int resumes = 0;
    // The hooks refer to this test's locals by reference. That holds because the thread is joined
    // before the locals are read or go out of scope.
    ModelInstallHooks hooks{
        [&](const ModelDownloadStatus& s) { events.emplace_back(s.status, control->is_download_running()); },
        [&] {
          // Resuming comes only after the control is released and its last status is "ready", so
          // code run from this hook can already rely on both.
          EXPECT_FALSE(control->is_download_running());
          EXPECT_EQ(control->last_download_status()->status, "ready");
          ++resumes;
        }};
    std::thread thread(install_model_thread, hooks, profile_, models.path(), control, options_);
    thread.join();
    // Makes sure the index two from the end is valid before it is used.
    ASSERT_GE(events.size(), 3u);
    // The final word is sent once while the download still counts as running and again after its
    // release, so a listener that checks the running flag sees it cleared with the second one.
    EXPECT_EQ(events[events.size() - 2], std::make_pair(c.final_word, true));
    EXPECT_EQ(events.back(), std::make_pair(c.final_word, false));
    EXPECT_EQ(resumes, c.resumes);
    EXPECT_FALSE(control->is_download_running());
    EXPECT_TRUE(control->check_download_cancelled().ok());
  }
}

TEST_F(ModelInstall, AThreadThatFailsUnexpectedlyStillReleasesTheControlAsFailed) {
  // The 503 is what makes the install reach its pause, where the replaced callback throws. An
  // exception that left the thread function would end the whole test program.
  serve_manifest("", ServedFile().answer_status(503));
  auto control = std::make_shared<ModelDownloadControl>();
  ASSERT_TRUE(control->try_begin_download(queued_download_status(read_model_download_settings(), "siglip2_base", models_.path())));
  ModelInstallOptions failing = options_;
  failing.pacing.pause = [](std::chrono::milliseconds, const std::atomic<bool>*) { throw std::runtime_error("clock failed"); };
  std::thread thread(install_model_thread, ModelInstallHooks{}, profile_, models_.path(), control, failing);
  thread.join();
  EXPECT_FALSE(control->is_download_running());
  ASSERT_TRUE(control->last_download_status().has_value());
  EXPECT_EQ(control->last_download_status()->status, "failed");
  // The exception's own text becomes the reason of the failed status.
  EXPECT_EQ(control->last_download_status()->reason, "clock failed");
  // The control can be taken again, so an unexpected failure does not block later downloads.
  EXPECT_TRUE(control->try_begin_download(queued_download_status(read_model_download_settings(), "siglip2_base", models_.path())));
}

TEST(ModelsDirOf, IsTheParentFolderAsText) {
  EXPECT_EQ(models_dir_of("/data/models/siglip2_base"), "/data/models");
  // A bare name has no parent folder, which gives empty text.
  EXPECT_EQ(models_dir_of("siglip2_base"), "");
  // The byte 0xff cannot occur in UTF-8, and a parent folder that holds it gives empty text
  // instead of an exception.
  EXPECT_EQ(models_dir_of("/data/\xff/siglip2_base"), "");
}

}  // namespace
}  // namespace qv::model_download
