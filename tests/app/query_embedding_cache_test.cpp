/*
 * Checks how the text key of a query embedding is formed, and how the cache drops its oldest
 * entries and behaves once its lock is poisoned.
 */
#include "app/query_embedding_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::app {
namespace {

TEST(QueryEmbeddingKey, TrimsAndLowerCasesOnlyTheQuery) {
  EXPECT_EQ(query_embedding_key("Prof", "V1", "cpu", "  Red CHAIR\t"), "Prof:V1:cpu:red chair");
  // The no-break space is trimmed and É becomes é, so both steps go beyond ASCII.
  EXPECT_EQ(query_embedding_key("p", "1", "cpu", "\u00a0STRASSE \u00c9"), "p:1:cpu:strasse \u00e9");
  EXPECT_NE(query_embedding_key("p", "1", "cpu", "red"), query_embedding_key("p", "2", "cpu", "red"));
}

TEST(QueryEmbeddingCache, KeepsTheNewest64InsertionsFirstInFirstOut) {
  QueryEmbeddingCache cache;
  for (int i = 0; i < 64; ++i) cache.insert("q" + std::to_string(i), {static_cast<float>(i)});
  EXPECT_EQ(cache.size(), 64u);
  // A look-up does not protect the oldest entry.
  ASSERT_TRUE(cache.find("q0").has_value());
  cache.insert("q64", {64.0f});
  EXPECT_FALSE(cache.find("q0").has_value());
  EXPECT_EQ(cache.find("q1"), std::vector<float>{1.0f});
  EXPECT_EQ(cache.size(), 64u);

  // Storing a key again replaces its vector and makes it the newest.
  cache.insert("q1", {-1.0f});
  // Storing q1 again moved it behind q64, which leaves q2 as the oldest entry and the one that q65
  // pushes out.
  cache.insert("q65", {65.0f});
  EXPECT_EQ(cache.find("q1"), std::vector<float>{-1.0f});
  EXPECT_FALSE(cache.find("q2").has_value());
  EXPECT_EQ(cache.size(), 64u);
}

TEST(QueryEmbeddingCache, APoisonedLockMissesAndStoresNothing) {
  QueryEmbeddingCache cache;
  cache.insert("a", {1.0f});
  cache.TEST_poison();
  EXPECT_FALSE(cache.find("a").has_value());
  cache.insert("b", {2.0f});
  // Even "a", stored before the poisoning, is no longer counted.
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace qv::app
