// The seed of the model tables and default settings at start-up.
#include "catalogue/seed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue/query.h"
#include "catalogue/startup.h"
#include "catalogue_test_support.h"

namespace qv::catalogue {
namespace {

using qv::testing::dump_rows;
using qv::testing::exec_ok;
using qv::testing::FreshCatalogue;

// Checks the provider, profile, route and setting rows that start-up puts into the catalogue, by
// dumping them as text with columns joined by "|". Each test that touches the database builds its
// own FreshCatalogue, whose first connection already finds the rows in place. The later tests
// change rows and then seed again, through open_catalogue or through seed_model_catalogue
// directly. What differs afterwards shows which columns the seed rewrites, which it leaves alone,
// and where it stops when a statement fails.
TEST(SeedTest, AFirstStartWritesProvidersProfilesRoutesAndTheTwoSettings) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  EXPECT_EQ(dump_rows(conn, "SELECT id, provider_type, display_name, status, config_json FROM model_providers ORDER BY id"),
            (std::vector<std::string>{"local_onnx|local_onnx|Local ONNX|available|{}",
                                      "local_onnx_or_local_torch_spike|local_onnx_or_local_torch_spike|"
                                      "Local ONNX / Torch Spike|available|{}"}));
  // Ordering by rowid pins the order in which the profiles were inserted, which the failure test
  // further down relies on. A missing embedding_dim dumps as NULL, as for bge_vl_base.
  EXPECT_EQ(dump_rows(conn,
                      "SELECT id, provider_id, display_name, model_name, model_version, embedding_dim, modalities, "
                      "license_summary, is_downloaded, is_builtin, status, config_json FROM model_profiles ORDER BY rowid"),
            (std::vector<std::string>{
                "siglip2_base|local_onnx|Default Quality|google/siglip2-base-patch16-224|base-patch16-224|768|"
                "[\"text\",\"image\"]|Apache-2.0|0|1|active|{}",
                "nomic_v15|local_onnx|Fast Mode|nomic-ai/nomic-embed-vision-v1.5 + nomic-ai/nomic-embed-text-v1.5|"
                "v1.5|768|[\"text\",\"image\"]|Apache-2.0|0|1|available|{}",
                "chinese_clip_vit_b16|local_onnx|Chinese Enhancement|OFA-Sys/chinese-clip-vit-base-patch16|"
                "vit-base-patch16|512|[\"text\",\"image\"]|MIT-style project license, re-check before distribution|"
                "0|1|available|{}",
                "bge_vl_base|local_onnx_or_local_torch_spike|Advanced Composed Retrieval|BAAI/BGE-VL-base|base|NULL|"
                "[\"text\",\"image\",\"image_text\"]|MIT|0|1|research|{}",
                "marqo_ecommerce_b|local_onnx|Product Research|Marqo/marqo-ecommerce-embeddings-B|B|768|"
                "[\"text\",\"image\"]|Apache-2.0|0|1|disabled|{}",
                "openclip_baseline|local_onnx|OpenCLIP Baseline|OpenCLIP ViT-B-32-quickgelu/openai|"
                "vit-b-32-quickgelu|512|[\"text\",\"image\"]|Checkpoint-specific; verify before packaging|0|1|"
                "disabled|{}",
                "qa_clip_vit_b16|local_onnx|QA-CLIP Reference|TencentARC/QA-CLIP-ViT-B-16|vit-b-16|512|"
                "[\"text\",\"image\"]|Apache-2.0|0|1|disabled|{}",
            }));
  // Every profile id named here must be one of the seven above. Three routes start disabled, and
  // composed_retrieval has no fallback, which is stored as NULL and not as empty text.
  EXPECT_EQ(dump_rows(conn, "SELECT scenario, primary_profile_id, fallback_profile_id, enabled, config_json "
                            "FROM model_routes ORDER BY rowid"),
            (std::vector<std::string>{
                "default_text_search|siglip2_base|nomic_v15|1|{}",
                "default_image_search|siglip2_base|nomic_v15|1|{}",
                "fast_indexing|nomic_v15|openclip_baseline|0|{}",
                "product_search|siglip2_base|nomic_v15|1|{}",
                "chinese_enhancement|siglip2_base|chinese_clip_vit_b16|0|{}",
                "composed_retrieval|bge_vl_base|NULL|0|{}",
            }));
  // The query has no filter, so a third default setting would fail this check as well as a changed
  // value.
  EXPECT_EQ(dump_rows(conn, "SELECT key, value FROM settings ORDER BY key"),
            (std::vector<std::string>{"selected_default_profile_id|siglip2_base",
                                      "selected_runtime_provider_id|cpu"}));
  // Every timestamp is datetime('now') text.
  EXPECT_EQ(count_rows(conn, "SELECT COUNT(*) FROM model_profiles WHERE created_at GLOB "
                             "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'")
                .value_or(0), 7u);
}

TEST(SeedTest, ALaterSeedRestoresCatalogueFieldsButKeepsLocalOnesAndTheUsersChoice) {
  FreshCatalogue fresh;
  {
    // The inner block closes this connection before the catalogue is opened again below.
    auto conn = fresh.connect();
    // Each edit probes one rule: local columns, catalogue columns, a route, the user's setting,
    // and a provider row that the seed does not contain. The times from 2000 are old enough that a
    // fresh datetime('now') compares greater as text.
    exec_ok(conn,
            "UPDATE model_profiles SET is_downloaded = 1, display_name = 'Edited', config_json = '{\"k\":1}', "
            "  created_at = '2000-01-01 00:00:00', updated_at = '2000-01-01 00:00:00' WHERE id = 'nomic_v15';"
            "UPDATE model_providers SET display_name = 'Edited', created_at = '2000-01-01 00:00:00' "
            "  WHERE id = 'local_onnx';"
            "UPDATE model_routes SET enabled = 1, fallback_profile_id = NULL WHERE scenario = 'fast_indexing';"
            "UPDATE settings SET value = 'nomic_v15' WHERE key = 'selected_default_profile_id';"
            "INSERT INTO model_providers VALUES ('retired', 'retired', 'Old', 'available', '{}', 'x', 'x');");
  }
  // A second start runs the seed again over the edited rows.
  ASSERT_TRUE(open_catalogue(fresh.data_dir()).ok());
  auto conn = fresh.connect();
  // The name returns to "Fast Mode", while is_downloaded, config_json and created_at keep the
  // edited values. The last column is the comparison itself, so the final 1 means that updated_at
  // was refreshed.
  EXPECT_EQ(dump_rows(conn, "SELECT display_name, is_downloaded, config_json, created_at, updated_at > created_at "
                            "FROM model_profiles WHERE id = 'nomic_v15'"),
            (std::vector<std::string>{"Fast Mode|1|{\"k\":1}|2000-01-01 00:00:00|1"}));
  EXPECT_EQ(dump_rows(conn, "SELECT display_name, created_at FROM model_providers WHERE id = 'local_onnx'"),
            (std::vector<std::string>{"Local ONNX|2000-01-01 00:00:00"}));
  // Routes have no local columns among these two: both the enabled flag and the cleared fallback
  // go back to the seeded values.
  EXPECT_EQ(dump_rows(conn, "SELECT enabled, fallback_profile_id FROM model_routes WHERE scenario = 'fast_indexing'"),
            (std::vector<std::string>{"0|openclip_baseline"}));
  // The seed supplies a setting only where none is stored, so the chosen profile outlives a
  // restart.
  EXPECT_EQ(dump_rows(conn, "SELECT value FROM settings WHERE key = 'selected_default_profile_id'"),
            (std::vector<std::string>{"nomic_v15"}));
  // The seed deletes nothing.
  EXPECT_EQ(count_rows(conn, "SELECT COUNT(*) FROM model_providers").value_or(0), 3u);
}

// The lookup compares case-sensitively and as a whole, so "Local_ONNX" gets the generic name, as
// does an empty type.
TEST(SeedTest, ProviderDisplayNamesFollowTheProviderTypeExactly) {
  const std::pair<const char*, const char*> cases[] = {
      {"cloud_api", "Cloud API"},
      {"local_onnx", "Local ONNX"},
      {"local_torch", "Local Torch"},
      {"local_onnx_or_local_torch_spike", "Local ONNX / Torch Spike"},
      {"Local_ONNX", "Model Provider"},
      {"", "Model Provider"},
  };
  for (const auto& [type, name] : cases) EXPECT_EQ(provider_display_name(type), name) << type;
}

TEST(SeedTest, AFailingStatementEndsTheSeedWithItsTextKeepingEarlierRows) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  // Routes refer to profiles and profiles to providers, so the rows are deleted from the referring
  // side first. The trigger then refuses the third profile in seed order, and ABORT undoes only
  // the statement that raised it.
  exec_ok(conn,
          "DELETE FROM model_routes; DELETE FROM model_profiles; DELETE FROM model_providers;"
          "CREATE TRIGGER refuse_third AFTER INSERT ON model_profiles WHEN NEW.id = 'chinese_clip_vit_b16' "
          "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  auto seeded = seed_model_catalogue(conn);
  ASSERT_FALSE(seeded.ok());
  // The error is the bare text from RAISE, with nothing added about the table or row.
  EXPECT_EQ(seeded.error(), "refused by test");
  // The two profiles inserted before the refused one remain, so the seed does not roll back as a
  // whole. A start that fails here leaves a partly filled catalogue.
  EXPECT_EQ(dump_rows(conn, "SELECT id FROM model_profiles ORDER BY rowid"),
            (std::vector<std::string>{"siglip2_base", "nomic_v15"}));
  // Zero routes shows that they are written after the profiles. The fallback of 9 keeps a failed
  // count from passing as zero.
  EXPECT_EQ(count_rows(conn, "SELECT COUNT(*) FROM model_routes").value_or(9), 0u);
}

}  // namespace
}  // namespace qv::catalogue
