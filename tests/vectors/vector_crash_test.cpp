// Bucket files after a writer was killed part way, and writers in several
// processes at once. The children are forks of the test process that append
// or remove through their own VectorStore and report each step over a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vectors/vector_file.h"
#include "vectors/vector_layout.h"
#include "vectors/vector_store.h"
#include "support/temp_dir.h"
#include "vector_test_records.h"

namespace qv::vectors {
namespace {

using testing::batch_line;
using testing::make_vector_record;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr unsigned kBucket = 7;

constexpr std::size_t kRecordsPerAppend = 12;
constexpr std::size_t kDimension = 64;
// Long store ids make each line about 300 KB (75 pages).
constexpr std::size_t kStoreIdPadding = 25'000;

std::filesystem::path bucket_path(const TempDir& root, unsigned bucket = kBucket, std::size_t dimension = kDimension) {
  return root / "siglip2_base" / "base-patch16-224" / ("image-" + std::to_string(dimension) + ".buckets") /
         vector_bucket_file_name(bucket);
}

// Asset ids that all fall into kBucket, so every append is one large line.
const std::vector<std::string>& ids_in_bucket() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> found;
    for (int i = 0; found.size() < 4000; ++i) {
      std::string id = "asset-" + std::to_string(i);
      if (vector_bucket_of(id) == kBucket) found.push_back(std::move(id));
    }
    return found;
  }();
  return ids;
}

// One message from a child: an append (or removal) `index` starts or is done.
struct Step {
  char kind;  // 'b' begins, 'd' done
  std::uint32_t index;
};

void send_step(int fd, Step step) {
  const char* p = reinterpret_cast<const char*>(&step);
  std::size_t left = sizeof step;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(3);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// False at the end of input.
bool receive_step(int fd, Step& step) {
  char* p = reinterpret_cast<char*>(&step);
  std::size_t got = 0;
  while (got < sizeof step) {
    const ssize_t n = ::read(fd, p + got, sizeof step - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

struct Child {
  pid_t pid = -1;
  int steps = -1;  // read end of the child's step pipe
};

// Forks a child that runs `body(step_fd)` and then exits; 4 when body fails.
Child start_child(const std::function<bool(int)>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const bool fine = body(fds[1]);
    ::_exit(fine ? 0 : 4);
  }
  ::close(fds[1]);
  return Child{pid, fds[0]};
}

int finish_child(Child& child) {
  ::close(child.steps);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<std::uint64_t>(size);
}

// The records of append `index`: distinct ids and values, one bucket.
std::vector<VectorRecord> append_batch(std::uint32_t index) {
  std::vector<VectorRecord> batch;
  for (std::size_t j = 0; j < kRecordsPerAppend; ++j) {
    std::vector<float> vector(kDimension);
    for (std::size_t k = 0; k < kDimension; ++k) {
      vector[k] = static_cast<float>((index * 7919 + j * 104729 + k * 31) % 1000) / 997.0f + 0.001f;
    }
    batch.push_back(make_vector_record(ids_in_bucket()[index * kRecordsPerAppend + j], std::move(vector)));
    batch.back().vector_store_id += std::string(kStoreIdPadding, static_cast<char>('a' + j));
  }
  return batch;
}

// A child killed with SIGKILL at random moments of its appends leaves at worst
// an unfinished last line, which the load leaves out and the next append cuts
// off: every file still loads, every append the child finished is there, and
// the search works.
TEST(VectorCrash, AppendsKilledAtRandomMomentsNeverBreakTheFile) {
  TempDir root;
  ASSERT_FALSE(ids_in_bucket().empty());
  std::mt19937 random(20261217);
  constexpr int kRounds = 24;
  std::uint32_t next_index = 0;
  std::set<std::string> done_ids;
  int torn = 0;

  for (int round = 0; round < kRounds; ++round) {
    const std::uint32_t first = next_index;
    // Appends 0..3 of this child finish; the one after is killed at a random
    // moment of its usual length, mostly late in it, where it writes.
    const std::uint32_t killed_at = first + std::uniform_int_distribution<std::uint32_t>(0, 3)(random);
    Child child = start_child([&root, first](int out) {
      VectorStore store(root.path());
      for (std::uint32_t index = first;; ++index) {
        const std::vector<VectorRecord> batch = append_batch(index);
        send_step(out, Step{'b', index});
        if (!store.append(batch).ok()) return false;
        send_step(out, Step{'d', index});
      }
    });
    ASSERT_GT(child.pid, 0);
    Step step{};
    bool killed = false;
    while (receive_step(child.steps, step)) {
      if (step.kind == 'd') {
        for (const VectorRecord& record : append_batch(step.index)) done_ids.insert(record.asset_id);
        next_index = step.index + 1;
      } else if (step.index == killed_at) {
        // The kill moment is the test's input: once the file has grown by a
        // random part of the line (the write has reached that page), or at
        // once when the part drawn is 0.
        const std::uint64_t before = file_size_or_zero(bucket_path(root));
        const std::uint64_t line = batch_line(append_batch(killed_at)).size();
        const std::uint64_t part = std::uniform_int_distribution<std::uint64_t>(0, line)(random);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (part > 0 && file_size_or_zero(bucket_path(root)) < before + part &&
               std::chrono::steady_clock::now() < deadline) {
        }
        ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
        killed = true;
        break;
      }
    }
    const int status = finish_child(child);
    ASSERT_TRUE(killed) << "child ended early, status " << status;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // The killed append may have finished before the signal.
    next_index = std::max(next_index, killed_at + 1);

    const std::string content = read_file(bucket_path(root));
    if (!content.empty() && content.back() != '\n') ++torn;
    auto records = load_vector_file(bucket_path(root));
    ASSERT_TRUE(records.ok()) << "round " << round << ": " << records.error();
    std::set<std::string> loaded;
    for (const VectorRecord& record : *records) loaded.insert(record.asset_id);
    for (const std::string& id : done_ids) {
      ASSERT_TRUE(loaded.count(id)) << "round " << round << " lost " << id << " of " << done_ids.size() << ", loaded "
                                    << loaded.size() << ", file " << content.size() << " bytes, killed at "
                                    << killed_at << " first " << first;
    }
  }

  // One more append lands on whatever the last kill left, and the search
  // ranks the records of a finished append first for its own vector.
  VectorStore store(root.path());
  ASSERT_TRUE(store.append(append_batch(next_index)).ok());
  auto records = load_vector_file(bucket_path(root));
  ASSERT_TRUE(records.ok()) << records.error();
  EXPECT_EQ(read_file(bucket_path(root)).back(), '\n');
  const VectorRecord probe = append_batch(next_index).front();
  auto hits = store.search(VectorQuery{"siglip2_base", "image", probe.vector, std::nullopt, 3});
  ASSERT_TRUE(hits.ok()) << hits.error();
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ(hits->front().asset_id, probe.asset_id);
  std::cout << "[ info ] " << torn << " of " << kRounds << " kills left an unfinished line\n";
}

// What an append finds at the end of a file a killed writer left behind.
TEST(VectorCrash, AnAppendCutsOffAnUnfinishedLineButKeepsAWholeOne) {
  TempDir root;
  const auto a = make_vector_record("abc", {1.0f, 2.0f});
  const auto b = make_vector_record("abc", {3.0f, 4.0f});
  const auto c = make_vector_record("abc", {5.0f, 6.0f});
  const std::filesystem::path file = bucket_path(root, vector_bucket_of("abc"), 2);
  std::filesystem::create_directories(file.parent_path());
  struct Case {
    std::string content;
    std::string after;  // the file after appending c
  };
  const std::string line_a = batch_line({a}), line_b = batch_line({b}), line_c = batch_line({c});
  const Case cases[] = {
      {line_a + line_b.substr(0, 9), line_a + line_c},
      {line_b.substr(0, line_b.size() - 3), line_c},
      {line_a + line_b.substr(0, line_b.size() - 1), line_a + line_b + line_c},  // whole: gets its line feed
      {line_a + "  ", line_a + "  \n" + line_c},
      {line_a, line_a + line_c},
  };
  for (const Case& k : cases) {
    write_file(file, k.content);
    VectorStore store(root.path());
    auto written = store.append(std::vector<VectorRecord>{c});
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(read_file(file), k.after) << k.content;
    EXPECT_TRUE(load_vector_file(file).ok());
  }
}

// A removal killed while it writes the replacement leaves its temporary file
// behind: the original stays whole and loadable, and neither a search nor a
// later removal (a restarted program) takes the temporary file for a vector
// file. The kill lands mid-write by the kernel's own gate, not by timing: the
// child may write no file past half the replacement's size, and the write
// that goes past it ends the child with SIGXFSZ, which it cannot catch or
// clean up after, the same as SIGKILL.
TEST(VectorCrash, ARemovalKilledMidRewriteLeavesTheOriginalAndIsIgnoredAfterwards) {
  TempDir root;
  ASSERT_FALSE(ids_in_bucket().empty());
  {
    VectorStore seed(root.path());
    for (std::uint32_t index = 0; index < 40; ++index) ASSERT_TRUE(seed.append(append_batch(index)).ok());
  }
  const std::filesystem::path file = bucket_path(root);
  const std::string before = read_file(file);
  const std::string victim = append_batch(0).front().asset_id;
  const auto temporary_files = [&] {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
      if (entry.path() != file) found.push_back(entry.path());
    }
    return found;
  };

  // The replacement holds all but one of 480 records: far past this.
  const rlim_t written_before_kill = before.size() / 2;
  Child child = start_child([&root, &victim, written_before_kill](int) {
    // No core file for the kill below.
    if (::prctl(PR_SET_DUMPABLE, 0) != 0) return false;
    const struct rlimit most{written_before_kill, written_before_kill};
    if (::setrlimit(RLIMIT_FSIZE, &most) != 0) return false;
    VectorStore store(root.path());
    return store.remove_assets(std::vector<std::string>{victim}).ok();
  });
  ASSERT_GT(child.pid, 0);
  const int status = finish_child(child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "not stopped mid-write: " << status;
  EXPECT_TRUE(read_file(file) == before) << "the original changed";
  const std::vector<std::filesystem::path> left = temporary_files();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(file_size_or_zero(left.front()), written_before_kill) << left.front();
  // A kill between the write and the rename leaves the temporary file whole,
  // with every record it holds readable: stand in for that one too, or a
  // torn file that reads as nothing would hide a temporary name that the
  // search and the removal take for a vector file.
  write_file(left.front(), before);

  VectorStore store(root.path());
  const VectorRecord probe = append_batch(0).front();
  auto hits = store.search(VectorQuery{"siglip2_base", "image", probe.vector, std::nullopt, 5000});
  ASSERT_TRUE(hits.ok()) << hits.error();
  EXPECT_EQ(hits->size(), 40 * kRecordsPerAppend);
  auto removed = store.remove_assets(std::vector<std::string>{victim});
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, 1u);
  auto records = load_vector_file(file);
  ASSERT_TRUE(records.ok()) << records.error();
  EXPECT_EQ(records->size(), 40 * kRecordsPerAppend - 1);
}

// Two processes over one store: one appends, the other keeps removing an
// asset from the same bucket file. A removal rewrites the file from what it
// read, so without a lock shared between processes an append landing between
// its read and its rename is lost.
TEST(VectorCrash, AppendsInOneProcessSurviveRemovalsInAnother) {
  TempDir root;
  const std::string victim = ids_in_bucket()[0];
  constexpr std::uint32_t kAppends = 200;
  {
    VectorStore seed(root.path());
    ASSERT_TRUE(seed.append(std::vector<VectorRecord>{make_vector_record(victim, {1.0f, 1.0f})}).ok());
  }
  ASSERT_FALSE(ids_in_bucket().empty());
  // The remover learns it should stop from a failed report into the closed pipe.
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_action), 0);
  Child remover = start_child([&root, &victim](int out) {
    VectorStore store(root.path());
    const std::vector<std::string> ids = {victim};
    // Runs until the parent closes the pipe (a failed write ends the child).
    for (std::uint32_t i = 0;; ++i) {
      auto removed = store.remove_assets(ids);
      if (!removed.ok()) return false;
      send_step(out, Step{'d', i});
    }
  });
  ASSERT_GT(remover.pid, 0);
  Step first_removal{};
  ASSERT_TRUE(receive_step(remover.steps, first_removal));

  Child appender = start_child([&root, &victim](int out) {
    VectorStore store(root.path());
    for (std::uint32_t i = 0; i < kAppends; ++i) {
      const std::vector<VectorRecord> batch = {make_vector_record(victim, {1.0f, 1.0f}),
                                               make_vector_record(ids_in_bucket()[1 + i], {1.0f, float(i)})};
      if (!store.append(batch).ok()) return false;
      send_step(out, Step{'d', i});
    }
    return true;
  });
  ASSERT_GT(appender.pid, 0);
  Step step{};
  std::uint32_t appended = 0;
  while (receive_step(appender.steps, step)) appended = step.index + 1;
  const int appender_status = finish_child(appender);
  const int remover_status = finish_child(remover);
  sigaction(SIGPIPE, &old_action, nullptr);
  EXPECT_TRUE(WIFEXITED(appender_status) && WEXITSTATUS(appender_status) == 0) << appender_status;
  EXPECT_TRUE(WIFEXITED(remover_status) && WEXITSTATUS(remover_status) == 3) << remover_status;
  EXPECT_EQ(appended, kAppends);

  auto records = load_vector_file(bucket_path(root, kBucket, 2));
  ASSERT_TRUE(records.ok()) << records.error();
  ASSERT_FALSE(records->empty());
  std::vector<std::string> kept;
  for (const VectorRecord& r : *records) {
    if (r.asset_id != victim) kept.push_back(r.asset_id);
  }
  ASSERT_EQ(kept.size(), static_cast<std::size_t>(kAppends));
  for (std::uint32_t i = 0; i < kAppends; ++i) EXPECT_EQ(kept[i], ids_in_bucket()[1 + i]);
}

}  // namespace
}  // namespace qv::vectors
