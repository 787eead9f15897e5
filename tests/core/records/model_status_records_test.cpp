// The JSON forms of ModelRuntimeStatus and ModelDownloadStatus, and of the
// "model_download_progress" event that nests the latter.
#include <gtest/gtest.h>

#include "core/records/model_download_status.h"
#include "core/records/model_runtime_status.h"

namespace qv {
namespace {

TEST(ModelRuntimeStatusJson, WritesTheTenKeysInOrderWithNullDimension) {
  // Ten values by position, matching the ten keys. The dimension is absent and both file lists are
  // empty, giving null for the first and [] for the other two.
  ModelRuntimeStatus status{"p", "unknown", "cpu", "/m", false, "not_configured", "No model profile is configured.",
                            std::nullopt, {}, {}};
  EXPECT_EQ(to_json(status),
            R"({"selectedProfileId":"p","modelName":"unknown","runtimeProviderId":"cpu","modelAssetsDir":"/m",)"
            R"("available":false,"status":"not_configured","reason":"No model profile is configured.",)"
            R"("embeddingDim":null,"requiredFiles":[],"missingFiles":[]})");
  // 2^32 - 1, the largest 32-bit dimension. Handled as a signed 32-bit number it would come out as
  // -1.
  status.embedding_dim = 4294967295u;
  // The two lists differ, so a writer that used one of them for both keys would be caught.
  status.required_files = {"a", "b"};
  status.missing_files = {"b"};
  status.reason = "";  // an empty reason stays a string
  EXPECT_EQ(to_json(status),
            R"({"selectedProfileId":"p","modelName":"unknown","runtimeProviderId":"cpu","modelAssetsDir":"/m",)"
            R"("available":false,"status":"not_configured","reason":"","embeddingDim":4294967295,)"
            R"("requiredFiles":["a","b"],"missingFiles":["b"]})");
}

// Checks the status on its own first and then inside the event, where it must appear unchanged as
// the value of the "status" key. The outer "status" is an object while the inner one is a word.
TEST(ModelDownloadStatusJson, WritesKeysInOrderAndNestsInTheProgressEvent) {
  ModelDownloadStatus status;
  status.profile_id = "siglip2_base";
  status.status = "downloading";
  status.manifest_url = "https://h/siglip2_base/latest.json";
  status.model_assets_dir = "/m/siglip2_base";
  status.downloaded_bytes = 18446744073709551615ULL;
  status.files_completed = 1;
  status.files_total = 5;
  // Kept in a variable because it is used twice: as the whole text, and again between the event's
  // opening and its closing brace. The optionals not set above, reason, totalBytes and
  // currentFile, are null in it.
  const std::string expected =
      R"({"profileId":"siglip2_base","status":"downloading","reason":null,)"
      R"("manifestUrl":"https://h/siglip2_base/latest.json","modelAssetsDir":"/m/siglip2_base",)"
      R"("downloadedBytes":18446744073709551615,"totalBytes":null,"filesCompleted":1,"filesTotal":5,"currentFile":null})";
  EXPECT_EQ(to_json(status), expected);
  EXPECT_EQ(model_download_progress_event_json(status),
            R"({"type":"model_download_progress","status":)" + expected + "}");

  // From here the three optionals hold values. Each must replace its null in the same place,
  // without moving the keys around it.
  status.reason = "Verifying model file.";
  status.total_bytes = 18446744073709551615ULL;
  // One backslash in the name, written as two in the JSON text.
  status.current_file = "a\\b.onnx";
  EXPECT_EQ(model_download_progress_event_json(status),
            R"({"type":"model_download_progress","status":{"profileId":"siglip2_base","status":"downloading",)"
            R"("reason":"Verifying model file.","manifestUrl":"https://h/siglip2_base/latest.json",)"
            R"("modelAssetsDir":"/m/siglip2_base","downloadedBytes":18446744073709551615,)"
            R"("totalBytes":18446744073709551615,"filesCompleted":1,"filesTotal":5,"currentFile":"a\\b.onnx"}})");
}

}  // namespace
}  // namespace qv
