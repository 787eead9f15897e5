// The JSON form of ErrorItem: key order, nulls for absent optionals.
#include "core/records/error_item.h"

#include <gtest/gtest.h>

#include "core/records/json_text.h"

namespace qv {
namespace {

TEST(ErrorItemJson, KeysComeInOrderAndAbsentOptionalsAreNull) {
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

}  // namespace
}  // namespace qv
