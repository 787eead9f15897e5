// The model and settings commands through the dispatcher, on a real catalogue,
// a real model folder and the loopback release service.
#include "app/model_commands.h"

#include <gtest/gtest.h>

#include <map>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/dispatcher_test_support.h"
#include "catalogue/settings.h"
#include "core/json_reader.h"
#include "core/model_catalogue.h"
#include "model_download/download_test_support.h"
#include "model_download/model_manifest.h"
#include "model_download/scoped_env.h"
#include "model_files/model_directories.h"
#include "model_files/runtime_status.h"
#include "core/records/json_text.h"
#include "support/model_server.h"
#include "support/recording_event_sink.h"

namespace qv::app {
namespace {

using testing::RecordingEventSink;

// Both the manifest entries and the installed test files come from this list, so a name added here
// needs a matching fixture under models/tiny-768.
const std::vector<std::string> kModelFiles{"model_manifest.json", "image_encoder.onnx", "preprocessor_config.json",
                                           "text_encoder.onnx", "tokenizer.json"};

// Runs the commands against objects the fixture also holds: what a command does to the state, the
// events or the download control can be checked from the test body without going through another
// command.
class ModelCommands : public testing::DispatcherFixture {
 protected:
  // The context is filled in completely before the dispatcher is built from it, so commands work
  // on this fixture's state, sink, control and threads.
  ModelCommands() {
    context_ = database_only_context();
    context_.state = state_;
    context_.events = sink_;
    context_.download_control = control_;
    context_.threads = threads_;
    // Stands in for the real embedding run: it only counts the call and returns an empty summary.
    // It captures the fixture, so it must not be called after the fixture is gone.
    context_.start_embedding_run = [this]() -> Result<EmbeddingRunSummary> {
      ++runs_started_;
      return EmbeddingRunSummary{};
    };
    dispatcher_ = std::make_unique<Dispatcher>(table_, context_, pool_);
  }

  // Strips the three characters of "ok:" and parses the rest. The checks do not stop the test:
  // "err:x" leaves ":x", which is no JSON, so both checks report and an empty value comes back.
  JsonValue json_of(const std::string& answer) {
    EXPECT_EQ(answer.rfind("ok:", 0), 0u) << answer;
    auto parsed = parse_json(answer.substr(3));
    EXPECT_TRUE(parsed.ok()) << answer;
    return parsed.ok() ? std::move(parsed).value() : JsonValue();
  }

  // Reduces a member to text that can be compared in one line. The bracketed markers keep an
  // absent key and a non-string value apart from real status words, and a JSON null reads as
  // "null". The answer must be an "ok:" one, since json_of checks that first.
  std::string field(const std::string& answer, const std::string& key) {
    JsonValue value = json_of(answer);
    const JsonValue* found = value.find(key);
    if (found == nullptr) return "(absent)";
    if (found->is_string()) return found->string_value();
    if (found->is_null()) return "null";
    return "(other)";
  }

  // Reads the selection from the catalogue file, not from state_, so a test can tell what was
  // stored from what was merely applied in memory.
  ModelRuntimeSettings stored_selection() {
    auto loaded = catalogue::load_model_runtime_settings(catalogue_.sqlite_path());
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? loaded.value() : ModelRuntimeSettings{};
  }

  // A file of the tiny colour model that stands in for the profile's model.
  static std::string tiny_model_file(const std::string& name) {
    return testing::read_file(testing::fixture_path("models/tiny-768/" + name));
  }

  // Serves the tiny model's files (`replaced` by other bytes of the same
  // length) and a manifest that gives their sizes but no digests.
  void serve_model(testing::ModelServer& server, const std::map<std::string, std::string>& replaced = {}) {
    std::string manifest = R"({"profileId":"siglip2_base","modelVersion":"v1","files":[)";
    for (std::size_t i = 0; i < kModelFiles.size(); ++i) {
      // A replaced file is served under its usual name, and its size in the manifest is taken from
      // the replacing bytes, so the size given always matches what is sent.
      const auto swap = replaced.find(kModelFiles[i]);
      const std::string content = swap != replaced.end() ? swap->second : tiny_model_file(kModelFiles[i]);
      server.serve("/releases/siglip2_base/" + kModelFiles[i], testing::ServedFile(content));
      // The comma goes before each entry but the first, which keeps the array valid JSON:
      // {"path":"a","sizeBytes":3},{"path":"b","sizeBytes":7}.
      manifest += (i ? "," : "") + std::string(R"({"path":")") + kModelFiles[i] + R"(","sizeBytes":)" +
                  std::to_string(content.size()) + "}";
    }
    manifest += "]}";
    // This path continues the "/releases" base address that the download tests put in the
    // environment; the two must change together.
    server.serve("/releases/siglip2_base/latest.json", testing::ServedFile(manifest));
  }

  // Waits until the download has ended; its last event's payload.
  std::string wait_for_download_end() {
    // The limit keeps a stuck download from hanging the test run. When it passes, the newest
    // payload seen so far is returned, or an empty string if there was none, and the caller's
    // check on the status fails with that text.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      auto events = sink_->delivered();
      if (!events.empty()) last = events.back().payload;
      const bool ended = last.find(R"("status":"ready")") != std::string::npos ||
                         last.find(R"("status":"failed")") != std::string::npos;
      // Both conditions are needed. On a retry the newest event may still be the "failed" of the
      // first download, and the control shows that the second one is still running; waiting for
      // the control also lets the next request start from a finished download.
      if (ended && !control_->is_download_running()) break;
      std::this_thread::yield();
    }
    return last;
  }

  // Gives the folder where the commands look for the profile's files. It does not create it, so
  // tests that install a model call create_directories first.
  std::filesystem::path model_dir() const {
    return model_files::model_directory(catalogue_.status().models_dir, "siglip2_base");
  }

  std::shared_ptr<state::AppState> state_ = std::make_shared<state::AppState>();
  std::shared_ptr<RecordingEventSink> sink_ = std::make_shared<RecordingEventSink>();
  std::shared_ptr<model_download::ModelDownloadControl> control_ = std::make_shared<model_download::ModelDownloadControl>();
  // Atomic, so that a run started from a background thread can be counted while the test thread
  // reads the number.
  std::atomic<int> runs_started_{0};
  std::shared_ptr<ThreadGroup> threads_ = std::make_shared<ThreadGroup>();
  CommandContext context_;
};

// The same empty folder has two names: the probe says "model_files_missing" and the download
// status says "missing". Asking must not send any event.
TEST_F(ModelCommands, ProbeAndStatusWithoutModelFiles) {
  EXPECT_EQ(field(call("models_probe_runtime", "{}"), "status"), "model_files_missing");
  EXPECT_EQ(field(call("models_get_download_status", "{}"), "status"), "missing");
  EXPECT_TRUE(sink_->delivered().empty());
}

TEST_F(ModelCommands, NoProfileConfigured) {
  // Empties the profile list in memory only. The two download commands then answer with an error,
  // while the probe still gives an ordinary answer whose status is "not_configured".
  ASSERT_TRUE(state_->update([](AppStateData& data) { data.model_profiles.clear(); }).ok());
  EXPECT_EQ(call("models_get_download_status", "{}"), "err:No model profile is configured.");
  EXPECT_EQ(call("models_start_download", "{}"), "err:No model profile is configured.");
  EXPECT_EQ(field(call("models_probe_runtime", "{}"), "status"), "not_configured");
}

TEST_F(ModelCommands, InstalledModelAnswersReadyAndStartsNothing) {
  std::filesystem::create_directories(model_dir());
  for (const auto& name : kModelFiles) testing::write_file(model_dir() / name, tiny_model_file(name));
  EXPECT_EQ(field(call("models_probe_runtime", "{}"), "status"), "ready");
  // No release service is set up in this test, so "ready" has to come from the installed files
  // alone.
  EXPECT_EQ(field(call("models_start_download", "{}"), "status"), "ready");
  EXPECT_FALSE(control_->is_download_running());
  EXPECT_TRUE(sink_->delivered().empty());

  // Files in place but the provider listed and unavailable: a failure that no
  // download can mend, so nothing starts.
  ASSERT_EQ(call("settings_update_model_runtime", R"({"update":{"selectedRuntimeProviderId":"cuda"}})"),
            R"(ok:{"selectedDefaultProfileId":"siglip2_base","selectedRuntimeProviderId":"cuda"})");
  // The refusal arrives as an "ok:" answer with status "failed", not as an "err:" answer, which is
  // why field() can read it.
  std::string failed = call("models_start_download", "{}");
  EXPECT_EQ(field(failed, "status"), "failed");
  // The probe's reason already ends with its full stop.
  EXPECT_EQ(field(failed, "reason"),
            std::string("Model runtime is unavailable: ") + model_files::kProviderUnavailableReason);
  EXPECT_FALSE(control_->is_download_running());
}

TEST_F(ModelCommands, RunningDownloadIsAnsweredNotRestarted) {
  // No thread works on this download; the record is only registered with the control. Whatever the
  // commands answer about it must therefore come from the record.
  ModelDownloadStatus running{"siglip2_base", "downloading", std::nullopt, "u", "d", 10, 100, 1, 5, "tokenizer.json"};
  ASSERT_TRUE(control_->try_begin_download(running));
  std::string answer = call("models_start_download", "{}");
  EXPECT_EQ(field(answer, "status"), "downloading");
  // The file name is the one in the record above, which shows that the start request returned the
  // running download's own status instead of a new "queued" one.
  EXPECT_EQ(field(answer, "currentFile"), "tokenizer.json");
  EXPECT_EQ(field(call("models_get_download_status", "{}"), "status"), "downloading");
  EXPECT_TRUE(sink_->delivered().empty());
}

TEST_F(ModelCommands, DownloadFromTheReleaseServiceEndsReady) {
  // The server is declared before the environment variables, so they are restored before it is
  // destroyed, and its address is known when the base variable is set.
  testing::ModelServer server;
  testing::ScopedEnv base(model_download::kManifestBaseUrlVariable, server.url("/releases"));
  // Keeps a manifest address set in the surrounding environment from steering the download away
  // from the loopback server.
  testing::ScopedEnv url(model_download::kManifestUrlVariable, std::nullopt);
  serve_model(server);

  // The request answers at once with "queued" and the transfer goes on in the background, hence
  // the wait before anything else is checked.
  EXPECT_EQ(field(call("models_start_download", "{}"), "status"), "queued");
  const std::string last = wait_for_download_end();
  auto events = sink_->delivered();
  // Must stop the test when it fails, because front() on an empty list is undefined.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().channel, "models://download");
  // Compares only the beginning of the payload: rfind with position 0 finds the text at the very
  // start or not at all. The first event has to be the "queued" one, whatever the fields after the
  // status hold.
  EXPECT_EQ(events.front().payload.rfind(R"({"type":"model_download_progress","status":{"profileId":"siglip2_base","status":"queued")", 0), 0u)
      << events.front().payload;
  EXPECT_NE(last.find(R"("status":"ready")"), std::string::npos) << last;
  EXPECT_EQ(field(call("models_get_download_status", "{}"), "status"), "ready");
  // No asset waits in a fresh catalogue: the run is not started.
  EXPECT_EQ(runs_started_.load(), 0);
}

// A manifest without digests and a server that sends the tokenizer as zero
// bytes of the right length: the files are all there, but the model does not
// load. The download fails instead of answering ready, leaves nothing behind,
// and the next download fetches every file again and ends ready.
TEST_F(ModelCommands, AModelWhoseFilesDoNotLoadIsNeverReadyAndADownloadReplacesIt) {
  testing::ModelServer server;
  testing::ScopedEnv base(model_download::kManifestBaseUrlVariable, server.url("/releases"));
  testing::ScopedEnv url(model_download::kManifestUrlVariable, std::nullopt);
  // The zeros have exactly the tokenizer's length, so neither a size check nor a check that the
  // file exists can notice them; only loading the model does.
  const std::string zeros(tiny_model_file("tokenizer.json").size(), '\0');
  serve_model(server, {{"tokenizer.json", zeros}});

  EXPECT_EQ(field(call("models_start_download", "{}"), "status"), "queued");
  const std::string failed = wait_for_download_end();
  EXPECT_NE(failed.find(R"("status":"failed")"), std::string::npos) << failed;
  EXPECT_NE(failed.find(model_download::kModelDoesNotLoadText), std::string::npos) << failed;
  // The whole folder must be gone, not just the bad tokenizer, so the probe below sees the same
  // state as before the first download.
  EXPECT_FALSE(std::filesystem::exists(model_dir()));
  EXPECT_EQ(field(call("models_probe_runtime", "{}"), "status"), "model_files_missing");
  // The status command still reports the failed attempt, whereas a model that was never asked for
  // reads "missing". The probe goes by the files alone.
  EXPECT_EQ(field(call("models_get_download_status", "{}"), "status"), "failed");

  // Retry, with the server mended.
  serve_model(server);
  // "queued" here also shows that the failed download gave up its claim on the control; otherwise
  // this request would be answered with the old one.
  EXPECT_EQ(field(call("models_start_download", "{}"), "status"), "queued");
  const std::string ready = wait_for_download_end();
  EXPECT_NE(ready.find(R"("status":"ready")"), std::string::npos) << ready;
  EXPECT_EQ(testing::read_file(model_dir() / "tokenizer.json"), tiny_model_file("tokenizer.json"));
}

// A model installed before its files were loaded at the end of a download
// (the same zeroed tokenizer): asking for the download replaces it.
TEST_F(ModelCommands, ADownloadReplacesAnInstalledModelThatDoesNotLoad) {
  testing::ModelServer server;
  testing::ScopedEnv base(model_download::kManifestBaseUrlVariable, server.url("/releases"));
  testing::ScopedEnv url(model_download::kManifestUrlVariable, std::nullopt);
  serve_model(server);
  std::filesystem::create_directories(model_dir());
  for (const auto& name : kModelFiles) testing::write_file(model_dir() / name, tiny_model_file(name));
  // Written after the loop, so it overwrites the intact tokenizer. All five files now exist with
  // their right sizes, and only the content of one is wrong.
  testing::write_file(model_dir() / "tokenizer.json", std::string(tiny_model_file("tokenizer.json").size(), '\0'));

  // With intact files the same request answers "ready" and starts nothing, so "queued" shows that
  // the files were judged by loading them and not by their presence.
  EXPECT_EQ(field(call("models_start_download", "{}"), "status"), "queued");
  const std::string ready = wait_for_download_end();
  EXPECT_NE(ready.find(R"("status":"ready")"), std::string::npos) << ready;
  // The event alone would not prove the replacement; the bytes on disk must be the served ones and
  // no longer zeros.
  EXPECT_EQ(testing::read_file(model_dir() / "tokenizer.json"), tiny_model_file("tokenizer.json"));
}

// A model installed whole and damaged before the program started (an encoder
// cut short): not ready, with the loader's text; the download status says the
// runtime cannot run it, and a download request replaces it (below).
TEST_F(ModelCommands, AnInstalledModelDamagedBeforeTheStartIsNotReadyAndSaysWhy) {
  std::filesystem::create_directories(model_dir());
  for (const auto& name : kModelFiles) testing::write_file(model_dir() / name, tiny_model_file(name));
  const std::string intact = tiny_model_file("image_encoder.onnx");
  // Keeps the first half of the encoder: the file is present under its name, but the model in it
  // is incomplete.
  testing::write_file(model_dir() / "image_encoder.onnx", intact.substr(0, intact.size() / 2));

  const std::string probed = call("models_probe_runtime", "{}");
  EXPECT_EQ(field(probed, "status"), "runtime_load_failed");
  // The value is a boolean, for which field() would give only "(other)", so the raw text is
  // searched.
  EXPECT_NE(probed.find(R"("available":false)"), std::string::npos) << probed;
  // The expected text stops after the colon. What follows is the loader's own wording, which the
  // test leaves open.
  const std::string load_text = "failed to load ONNX model " + (model_dir() / "image_encoder.onnx").string() + ": ";
  EXPECT_EQ(field(probed, "reason").rfind(load_text, 0), 0u) << probed;
  const std::string status = call("models_get_download_status", "{}");
  EXPECT_EQ(field(status, "status"), "failed");
  // The status command puts its own sentence in front of the probe's reason, so both answers name
  // the same file.
  EXPECT_EQ(field(status, "reason").rfind("Model runtime is unavailable: " + load_text, 0), 0u) << status;
  EXPECT_FALSE(control_->is_download_running());
  EXPECT_TRUE(sink_->delivered().empty());
}

TEST_F(ModelCommands, RuntimeSettingsAreCheckedWholeBeforeAnythingIsStored) {
  struct Case {
    std::string update;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"selectedDefaultProfileId":"nope","selectedRuntimeProviderId":"cpu"})", "err:unknown model profile: nope"},
      // The profile is checked first; the provider must not be stored alone.
      {R"({"selectedDefaultProfileId":"nope","selectedRuntimeProviderId":"zzz"})", "err:unknown model profile: nope"},
      {R"({"selectedDefaultProfileId":"siglip2_base","selectedRuntimeProviderId":"CPU"})",
       "err:unknown runtime provider: CPU"},
      {R"({"selectedDefaultProfileId":"SigLIP2_base"})", "err:unknown model profile: SigLIP2_base"},
      {R"({"selectedRuntimeProviderId":""})", "err:unknown runtime provider: "},
      {R"({"selectedDefaultProfileId":5})",
       "err:invalid args `update` for command `settings_update_model_runtime`: invalid type: integer `5`, expected a "
       "string"},
  };
  const ModelRuntimeSettings before = stored_selection();
  // The stored selection is read again after each refused update, so a partial write is reported
  // with the update that caused it. Names are matched with their case: "CPU" and "SigLIP2_base"
  // are both unknown.
  for (const auto& c : cases) {
    EXPECT_EQ(call("settings_update_model_runtime", R"({"update":)" + c.update + "}"), c.answer) << c.update;
    EXPECT_EQ(stored_selection(), before) << c.update;
  }
  // A refused update must leave the memory untouched as well; "cpu" is the provider selected
  // before the loop.
  auto selected = state_->read([](const AppStateData& d) { return d.selected_runtime_provider_id; });
  EXPECT_EQ(selected.value(), "cpu");

  // Only a provider: the profile stays; the change reaches state and catalogue.
  EXPECT_EQ(call("settings_update_model_runtime", R"({"update":{"selectedRuntimeProviderId":"cuda"}})"),
            R"(ok:{"selectedDefaultProfileId":"siglip2_base","selectedRuntimeProviderId":"cuda"})");
  EXPECT_EQ(stored_selection(), (ModelRuntimeSettings{"siglip2_base", "cuda"}));
  EXPECT_EQ(state_->read([](const AppStateData& d) { return d.selected_runtime_provider_id; }).value(), "cuda");
}

TEST_F(ModelCommands, SavingFailsWithoutChangingTheSelection) {
  // A catalogue that refuses writes to settings: the update answers the
  // catalogue's text and neither key is stored nor applied.
  {
    // The inner block closes this connection before the command runs; the triggers stay in the
    // catalogue.
    auto conn = catalogue_.connect();
    // Only the provider's row is refused, so a profile written separately would get through and
    // show up below. One trigger covers a new row and the other a change to an existing one.
    testing::exec_ok(conn, "CREATE TRIGGER no_provider BEFORE INSERT ON settings WHEN NEW.key = "
                           "'selected_runtime_provider_id' BEGIN SELECT RAISE(ABORT, 'settings are read-only'); END;"
                           "CREATE TRIGGER no_provider_u BEFORE UPDATE ON settings WHEN NEW.key = "
                           "'selected_runtime_provider_id' BEGIN SELECT RAISE(ABORT, 'settings are read-only'); END;");
  }
  std::vector<std::string> other_profiles;
  // The update needs a second profile that really exists. An unknown one would be turned down by
  // the check and never reach the write.
  for (const auto& p : builtin_model_profiles()) {
    if (p.id != "siglip2_base") other_profiles.push_back(p.id);
  }
  ASSERT_FALSE(other_profiles.empty());
  const ModelRuntimeSettings before = stored_selection();
  std::string answer = call("settings_update_model_runtime", R"({"update":{"selectedDefaultProfileId":")" +
                                                                 other_profiles[0] +
                                                                 R"(","selectedRuntimeProviderId":"cuda"}})");
  EXPECT_NE(answer.find("settings are read-only"), std::string::npos) << answer;
  EXPECT_EQ(stored_selection(), before);
  // The state must not run ahead of the catalogue: the new profile may be applied only once both
  // keys are stored.
  EXPECT_EQ(state_->read([](const AppStateData& d) { return d.selected_default_profile_id; }).value(), "siglip2_base");
}

TEST_F(ModelCommands, RouteUpdates) {
  auto routes = state_->read([](const AppStateData& d) { return d.scenario_routes; }).value();
  ASSERT_GE(routes.size(), 1u);
  const std::string scenario = routes[0].scenario;
  // An empty update changes nothing and answers with the current routes, which gives the text to
  // compare with for the unknown scenario. That one is skipped without an error.
  const std::string before = call("settings_update_model_routes", R"({"updates":[]})");
  EXPECT_EQ(call("settings_update_model_routes",
                 R"({"updates":[{"scenario":"no-such","primaryProfileId":"x","enabled":false}]})"),
            before);
  std::string after = call("settings_update_model_routes",
                           R"({"updates":[{"scenario":")" + scenario +
                               R"(","primaryProfileId":"p1","fallbackProfileId":null,"enabled":false}]})");
  auto now = state_->read([](const AppStateData& d) { return d.scenario_routes; }).value();
  EXPECT_EQ(now[0].primary_profile, "p1");
  EXPECT_EQ(now[0].fallback_profile, std::nullopt);
  EXPECT_FALSE(now[0].enabled);
  // The update carries no label, so the route must keep the one it had; only the two profiles and
  // the enabled flag are replaced.
  EXPECT_EQ(now[0].label, routes[0].label);
  for (std::size_t i = 1; i < routes.size(); ++i) EXPECT_EQ(now[i], routes[i]);
  // The answer is the full list of routes as now held in the state, not just the changed one.
  EXPECT_EQ(after, "ok:" + qv::to_json_text(now));
}

}  // namespace
}  // namespace qv::app
