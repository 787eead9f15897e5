// The JSON form of ErrorItem: key order, nulls for absent optionals.
#include "core/records/error_item.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/records/json_text.h"

namespace qv {
namespace {

TEST(ErrorItemJson, KeysComeInOrderAndAbsentOptionalsAreNull) {
  // The attempts value is 2^64 - 1. A writer that went through a signed integer or a double would
  // change its digits. The path holds both backslashes and quotes, so both escapes are checked in
  // one string.
  ErrorItem item{.id = "job:embedding:a:p:v:image",
                 .library_id = "lib-1",
                 .asset_id = std::nullopt,
                 .path = "C:\\photos\\\"x\".jpg",
                 .stage = "embedding_image",
                 .error_kind = "retry_exhausted",
                 .message = "Retry limit reached",
                 .status = "error",
                 .attempts = 18446744073709551615u,
                 .updated_at = "2024-01-02 03:04:05"};
  EXPECT_EQ(to_json_text(item),
            R"({"id":"job:embedding:a:p:v:image","libraryId":"lib-1","assetId":null,)"
            R"("path":"C:\\photos\\\"x\".jpg","stage":"embedding_image","errorKind":"retry_exhausted",)"
            R"("message":"Retry limit reached","status":"error","attempts":18446744073709551615,)"
            R"("updatedAt":"2024-01-02 03:04:05"})");
  EXPECT_EQ(to_json_text(std::vector<ErrorItem>{}), "[]");
}

// The rows cover no optional, all three, and asset_id alone. The lone value catches a writer that
// drops absent keys or puts a value under its neighbour's key, which the first two rows could
// miss.
TEST(ErrorItemJson, EachOptionalIsWrittenInItsOwnPlaceWhetherPresentOrNot) {
  struct Case {
    std::optional<std::string> library_id;
    std::optional<std::string> asset_id;
    std::optional<std::string> path;
    // Spliced between the id and the stage, so it carries no comma at either end; the surrounding
    // literals supply both.
    const char* middle;  // the three optional values as written
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, R"("libraryId":null,"assetId":null,"path":null)"},
      {"lib-1", "asset-9", "/p/a.jpg", R"("libraryId":"lib-1","assetId":"asset-9","path":"/p/a.jpg")"},
      {std::nullopt, "asset-9", std::nullopt, R"("libraryId":null,"assetId":"asset-9","path":null)"},
  };
  for (const auto& c : cases) {
    ErrorItem item{.id = "thumbnail:asset-9",
                   .library_id = c.library_id,
                   .asset_id = c.asset_id,
                   .path = c.path,
                   .stage = "thumbnail",
                   .error_kind = "thumbnail_error",
                   .message = "line\nbreak\ttab",
                   .status = "error",
                   .attempts = 1,
                   .updated_at = "2024-01-02 03:04:05"};
    // The item is written through a one-element list, so the brackets are checked too. Inside the
    // raw literals \n and \t are two characters each: the message's real line break and tab must
    // come out as short JSON escapes.
    EXPECT_EQ(to_json_text(std::vector<ErrorItem>{item}),
              std::string(R"([{"id":"thumbnail:asset-9",)") + c.middle +
                  R"(,"stage":"thumbnail","errorKind":"thumbnail_error","message":"line\nbreak\ttab",)"
                  R"("status":"error","attempts":1,"updatedAt":"2024-01-02 03:04:05"}])");
  }
}

}  // namespace
}  // namespace qv
