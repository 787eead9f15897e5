/*
 * Exercises the object that holds the state of a model download and the functions that turn that
 * state into a status to show. A download passes through begin, optional cancel, status updates
 * and finish on one control, and the tests follow that order because each call's result depends on
 * the calls before it. Reporting goes through the same control: a status is stored there first and
 * then handed to a sink. The last tests combine settings, runtime state and stored status into one
 * answer and check which of them wins.
 */
#include "model_download/download_control.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "model_download/model_manifest.h"
#include "model_download/scoped_env.h"

namespace qv::model_download {
namespace {

using testing::ScopedEnv;

// Leaves the remaining fields at their defaults, so a status that the control stored can be
// compared with a freshly built one.
ModelDownloadStatus status_of(const std::string& profile, const std::string& word) {
  ModelDownloadStatus status;
  status.profile_id = profile;
  status.status = word;
  return status;
}

// An empty `dir` stands for a runtime that names no folder of its own; the status functions then
// derive one from the models folder and the profile.
ModelRuntimeStatus runtime(const std::string& word, bool available, const std::string& reason = "r",
                           const std::string& dir = "") {
  ModelRuntimeStatus status;
  status.status = word;
  status.available = available;
  status.reason = reason;
  status.model_assets_dir = dir;
  return status;
}

TEST(ModelDownloadControl, AllowsOneDownloadAtATimeAndClearsCancelRequests) {
  ModelDownloadControl control;
  // With nothing running the request is refused and leaves no mark, so the check after it still
  // passes.
  EXPECT_FALSE(control.request_download_cancel());
  EXPECT_TRUE(control.check_download_cancelled().ok());
  EXPECT_EQ(control.last_download_status(), std::nullopt);

  ASSERT_TRUE(control.try_begin_download(status_of("a", "queued")));
  EXPECT_TRUE(control.is_download_running());
  EXPECT_TRUE(control.check_download_cancelled().ok());
  // The refusal holds across profiles: "b" cannot start while "a" runs, and the failed attempt
  // must not overwrite the stored status of "a".
  EXPECT_FALSE(control.try_begin_download(status_of("b", "queued")));
  EXPECT_EQ(control.last_download_status(), status_of("a", "queued"));

  EXPECT_TRUE(control.request_download_cancel());
  EXPECT_EQ(control.check_download_cancelled().error(), "Model download was cancelled.");
  // Finishing also drops the cancel request. If it stayed, the next download would be cancelled at
  // its first check.
  control.finish_download(status_of("a", "failed"));
  EXPECT_FALSE(control.is_download_running());
  EXPECT_TRUE(control.check_download_cancelled().ok());
  EXPECT_EQ(control.last_download_status(), status_of("a", "failed"));

  ASSERT_TRUE(control.try_begin_download(status_of("b", "queued")));
  EXPECT_TRUE(control.check_download_cancelled().ok());
  // Reset forgets the stored status too, whereas finishing keeps the final one for later readers.
  control.reset_download_control();
  EXPECT_FALSE(control.is_download_running());
  EXPECT_EQ(control.last_download_status(), std::nullopt);
}

TEST(ModelDownloadControl, MeetingAPoisonedLockIsFatal) {
  ModelDownloadControl control;
  control.TEST_mutex().mark_poisoned();
  // Caught by hand because the message is compared as well; `FAIL` ends the test if nothing was
  // thrown.
  try {
    control.is_download_running();
    FAIL() << "no fatal error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "model download control lock poisoned");
  }
  // This call normally answers with a status, but a poisoned lock must surface as an exception and
  // not be taken for an ordinary cancel.
  EXPECT_THROW(control.check_download_cancelled(), std::runtime_error);
}

TEST(ReportDownloadStatus, StoresBeforeSendingAndSurvivesAFailingSink) {
  auto control = std::make_shared<ModelDownloadControl>();
  std::vector<ModelDownloadStatus> sent;
  ModelDownloadReporter reporter{control, [&](const ModelDownloadStatus& status) {
                                   // Whoever reads after the event sees this status or a later one.
                                   EXPECT_EQ(control->last_download_status(), status);
                                   sent.push_back(status);
                                 }};
  ModelDownloadStatus current;
  set_download_status(current, reporter, status_of("a", "downloading"));
  EXPECT_EQ(current, status_of("a", "downloading"));
  EXPECT_EQ(sent, (std::vector<ModelDownloadStatus>{status_of("a", "downloading")}));
  // Storing a "downloading" status does not mark a download as running; that takes
  // `try_begin_download`.
  EXPECT_FALSE(control->is_download_running());

  ModelDownloadReporter throwing{control, [](const ModelDownloadStatus&) { throw std::runtime_error("window gone"); }};
  // The sink's exception stays inside the call, and the status is still stored because storing
  // comes before sending.
  report_download_status(throwing, status_of("a", "verifying"));
  EXPECT_EQ(control->last_download_status(), status_of("a", "verifying"));
}

TEST(DownloadStatusConstructors, FillAddressDirectoryAndRuntimeReasons) {
  ScopedEnv base(kManifestBaseUrlVariable, "https://h/models/");
  ScopedEnv url(kManifestUrlVariable, std::nullopt);
  const std::filesystem::path models = "/data/models";

  // The dot in "a.b" becomes an underscore in the address and the folder, while the profile id
  // keeps its dot.
  ModelDownloadStatus ready = ready_download_status(read_model_download_settings(), "a.b", models);
  EXPECT_EQ(to_json(ready),
            R"({"profileId":"a.b","status":"ready","reason":null,"manifestUrl":"https://h/models/a_b/latest.json",)"
            R"("modelAssetsDir":"/data/models/a_b","downloadedBytes":0,"totalBytes":null,"filesCompleted":0,)"
            R"("filesTotal":0,"currentFile":null})");
  ModelDownloadStatus queued = queued_download_status(read_model_download_settings(), "a.b", models);
  ready.status = "queued";
  EXPECT_EQ(queued, ready);

  struct Case {
    ModelRuntimeStatus runtime;
    std::string reason;
    std::string dir;
  };
  // A reason from the runtime is used as it stands. A blank one gives way to the status word plus
  // a full stop, and a folder named by the runtime wins over "/data/models/p".
  const Case cases[] = {
      {runtime("provider_unavailable", false, "Only the CPU ONNX Runtime provider is wired in this build."),
       "Model runtime is unavailable: Only the CPU ONNX Runtime provider is wired in this build.", "/data/models/p"},
      {runtime("provider_unavailable", false, " "), "Model runtime is unavailable: provider_unavailable.",
       "/data/models/p"},
      {runtime("runtime_load_failed", false, "bad graph", "/elsewhere/p"), "Model runtime is unavailable: bad graph",
       "/elsewhere/p"},
  };
  for (const auto& c : cases) {
    ModelDownloadStatus failed = failed_download_status(read_model_download_settings(), "p", models, c.runtime);
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.reason, c.reason);
    EXPECT_EQ(failed.model_assets_dir, c.dir);
    EXPECT_EQ(failed.manifest_url, "https://h/models/p/latest.json");
  }
}

TEST(CurrentDownloadStatus, PrefersReadyThenTheRunningDownloadThenTheStoredFailure) {
  const std::filesystem::path models = "/m";
  const auto missing = runtime("model_files_missing", false, "Model files are not installed for this profile.");
  ModelDownloadControl control;

  EXPECT_EQ(current_download_status(read_model_download_settings(), "a", models, missing, control).status, "missing");
  EXPECT_EQ(current_download_status(read_model_download_settings(), "a", models, missing, control).reason, "Model files are not installed yet.");

  ASSERT_TRUE(control.try_begin_download(status_of("a", "queued")));
  for (const char* word : {"downloading", "verifying", "installing"}) {
    control.store_status(status_of("a", word));
    EXPECT_EQ(current_download_status(read_model_download_settings(), "a", models, missing, control), status_of("a", word));
    EXPECT_EQ(current_download_status(read_model_download_settings(), "b", models, missing, control).status, "missing");
    // A ready runtime outranks the running download, even for the same profile.
    EXPECT_EQ(current_download_status(read_model_download_settings(), "a", models, runtime("ready", true), control).status, "ready");
  }
  control.finish_download(status_of("a", "failed"));
  EXPECT_EQ(current_download_status(read_model_download_settings(), "a", models, missing, control), status_of("a", "failed"));
  EXPECT_EQ(current_download_status(read_model_download_settings(), "b", models, missing, control).status, "missing");
  const auto unavailable = runtime("provider_unavailable", false, "no");
  // "a" still has a stored failure here, yet the unavailable runtime supplies the reason, so it
  // takes precedence over that failure.
  EXPECT_EQ(current_download_status(read_model_download_settings(), "a", models, unavailable, control).reason, "Model runtime is unavailable: no");

  control.reset_download_control();
  EXPECT_EQ(current_download_status(read_model_download_settings(), "a", models, missing, control).status, "missing");
}

}  // namespace
}  // namespace qv::model_download
