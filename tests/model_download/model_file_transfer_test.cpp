/*
 * Tests the transfer of one model file from a local server into its target place. Bytes go into a
 * partial file beside the target, are checked for size and digest, and then move to the final
 * name. When an attempt fails, the length of the partial file decides the next range, and pauses
 * between attempts grow while no progress is made. The fixture shares one stop flag, message
 * channel and pause recorder among the calls of a test. Later tests take the single range request,
 * the error text, the partial file's name and the file checks on their own.
 */
#include "model_download/model_file_transfer.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "model_download/download_test_support.h"
#include "support/model_server.h"
#include "support/temp_dir.h"

namespace qv::model_download {
namespace {

namespace fs = std::filesystem;
using testing::drain;
using testing::model_bytes;
using testing::ModelServer;
using testing::read_file;
using testing::RecordedPauses;
using testing::ServedFile;
using testing::sha256_hex;
using testing::write_file;

// A request without a range header stays in the list as an empty optional, so a plain request is
// distinguishable from a range that starts at 0.
std::vector<std::optional<std::string>> ranges_of(const std::vector<testing::SeenRequest>& requests) {
  std::vector<std::optional<std::string>> ranges;
  for (const auto& request : requests) ranges.push_back(request.range);
  return ranges;
}

// Each test gets a fresh server, folder, stop flag and channel, so ranges, messages and pauses
// from one test cannot leak into another.
class ModelFileTransfer : public ::testing::Test {
 protected:
  // The entry path serves as both the end of the address and the place below the temporary folder,
  // so a test must serve "/m/" plus the same path.
  ModelDownloadJob job_for(const std::string& entry_path, std::optional<std::uint64_t> size,
                           std::optional<std::string> digest = std::nullopt) {
    ModelDownloadJob job;
    job.entry = RemoteModelFile{entry_path, std::nullopt, size, std::move(digest)};
    job.url = server_.url("/m/" + entry_path);
    job.target_path = dir_ / entry_path;
    job.ordering_size = size.value_or(0);
    return job;
  }

  // Pauses of all calls made through here add up in `recorded_`; a test that compares the pauses
  // of several transfers passes its own recorder instead.
  Result<std::uint64_t> fetch(const ModelDownloadJob& job) {
    return download_model_file(client_, job, stop_, sender_, pacing_);
  }

  // Reading empties the channel, so a second call returns just what was sent since the first.
  std::vector<std::uint64_t> progress_values() {
    std::vector<std::uint64_t> values;
    for (const auto& message : drain(*channel_)) {
      if (auto* progress = std::get_if<FileProgress>(&message)) values.push_back(progress->bytes);
    }
    return values;
  }

  ModelServer server_;
  testing::TempDir dir_;
  HttpClient client_;
  DownloadStopFlag stop_{false};
  std::shared_ptr<DownloadMessageChannel> channel_ = DownloadMessageChannel::create();
  // Built from `channel_`, as `pacing_` is from `recorded_`. Members are initialised in order of
  // declaration, so both must stay below what they use.
  DownloadMessageSender sender_ = channel_->make_sender();
  RecordedPauses recorded_;
  DownloadPacing pacing_ = recorded_.pacing();
};

TEST_F(ModelFileTransfer, FetchesAKnownSizeWithOneRangeChecksItAndMovesItIntoPlace) {
  const std::string content = model_bytes(300'000);
  server_.serve("/m/enc.onnx", ServedFile(content));
  write_file(dir_ / "enc.onnx", "old target, replaced only after the checks");
  auto job = job_for("enc.onnx", content.size(), sha256_hex(content));

  auto installed = fetch(job);
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(installed.value(), content.size());
  EXPECT_EQ(read_file(dir_ / "enc.onnx"), content);
  EXPECT_FALSE(fs::exists(dir_ / "enc.onnx.download"));

  auto requests = server_.requests_for("/m/enc.onnx");
  ASSERT_EQ(requests.size(), 1u);
  // The end of a range is inclusive: 300000 bytes are the positions 0 to 299999.
  EXPECT_EQ(requests[0].range, "bytes=0-299999");
  EXPECT_EQ(requests[0].user_agent, "Quorvel Desktop Model Downloader");

  std::vector<ModelDownloadMessage> messages = drain(*channel_);
  // Guards the index `size() - 2` below. The expected order is progress at 0, progress at the full
  // size, then the notice that checking has begun.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(std::get<FileProgress>(messages.front()).bytes, 0u);
  EXPECT_EQ(std::get<FileVerifying>(messages.back()).path, "enc.onnx");
  EXPECT_EQ(std::get<FileProgress>(messages[messages.size() - 2]).bytes, content.size());
  EXPECT_TRUE(recorded_.pauses().empty());
}

TEST_F(ModelFileTransfer, ResumesOrRestartsFromWhatThePartialFileHolds) {
  const std::string content = model_bytes(1000);
  struct Case {
    std::string name;
    std::optional<std::string> partial;  // content of the partial file before the call
    bool ranges;
    std::vector<std::optional<std::string>> expected_ranges;
    std::vector<long> expected_pauses;
  };
  // With 1000 bytes expected, a complete partial file goes straight to the checks without a
  // request. One of 1002 bytes cannot be a prefix and is fetched anew from 0, while one of 400
  // bytes continues at position 400.
  const Case cases[] = {
      {"complete.bin", content, true, {}, {}},
      {"too-long.bin", content + "zz", true, {"bytes=0-999"}, {}},
      {"resumed.bin", content.substr(0, 400), true, {"bytes=400-999"}, {}},
      // A server that ignores the range answers 200: the partial file goes and
      // the next attempt starts from byte 0 after one short pause.
      {"no-ranges.bin", content.substr(0, 400), false, {"bytes=400-999", "bytes=0-999"}, {250}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.serve("/m/" + c.name, c.ranges ? ServedFile(content) : ServedFile(content).without_ranges());
    if (c.partial) write_file(dir_ / (c.name + ".download"), *c.partial);
    // A recorder for each case keeps the pauses of earlier cases out of the comparison.
    RecordedPauses pauses;
    auto result = download_model_file(client_, job_for(c.name, content.size(), sha256_hex(content)), stop_, sender_,
                                      pauses.pacing());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(read_file(dir_ / c.name), content);
    EXPECT_FALSE(fs::exists(dir_ / (c.name + ".download")));
    EXPECT_EQ(ranges_of(server_.requests_for("/m/" + c.name)), c.expected_ranges);
    EXPECT_EQ(pauses.pauses(), c.expected_pauses);
  }
}

TEST_F(ModelFileTransfer, ResumesACutConnectionFromThePartialLength) {
  const std::string content = model_bytes(5000);
  // Two connections close after 1234 bytes each, so the third request starts at 2468 and runs to
  // the end.
  server_.serve("/m/cut.bin", ServedFile(content).cut(1234, 2));
  auto result = fetch(job_for("cut.bin", content.size()));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(read_file(dir_ / "cut.bin"), content);
  // Each cut made progress, so every pause is the short one.
  EXPECT_EQ(ranges_of(server_.requests_for("/m/cut.bin")),
            (std::vector<std::optional<std::string>>{"bytes=0-4999", "bytes=1234-4999", "bytes=2468-4999"}));
  EXPECT_EQ(recorded_.pauses(), (std::vector<long>{250, 250}));
  auto progress = progress_values();
  EXPECT_NE(std::find(progress.begin(), progress.end(), 1234u), progress.end());
  EXPECT_EQ(progress.back(), content.size());
}

TEST_F(ModelFileTransfer, SurvivesFiveFailuresWithoutProgressAndGivesUpOnTheSixth) {
  const std::string content = model_bytes(100);
  server_.serve("/m/five.bin", ServedFile(content).fail_first(5));
  server_.serve("/m/six.bin", ServedFile(content).fail_first(6));
  // The pause doubles from 250 up to a ceiling of 2000 milliseconds, where it stays.
  const std::vector<long> backoff{250, 500, 1000, 2000, 2000};

  auto survived = fetch(job_for("five.bin", content.size()));
  ASSERT_TRUE(survived.ok()) << survived.error();
  EXPECT_EQ(server_.requests_for("/m/five.bin").size(), 6u);
  EXPECT_EQ(recorded_.pauses(), backoff);

  RecordedPauses pauses;
  auto job = job_for("six.bin", content.size());
  auto failed = download_model_file(client_, job, stop_, sender_, pauses.pacing());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Model download was interrupted repeatedly after 0 bytes: failed to download model file " +
                                job.url +
                                ": The requested URL returned error: 500. Retry will resume from the partial file.");
  // The sixth failure returns at once without a further pause, hence six requests but five pauses.
  EXPECT_EQ(server_.requests_for("/m/six.bin").size(), 6u);
  EXPECT_EQ(pauses.pauses(), backoff);
}

TEST_F(ModelFileTransfer, DeletesThePartialFileOnADigestMismatchSoTheNextAttemptStartsOver) {
  const std::string content = model_bytes(2000, 1);
  const std::string other_version = model_bytes(2000, 2);
  server_.serve("/m/enc.onnx", ServedFile(content));
  // A partial file left by an older version of the model: the resume splices
  // two versions together, which only the digest can tell.
  write_file(dir_ / "enc.onnx.download", other_version.substr(0, 700));
  const std::string digest = sha256_hex(content);
  auto job = job_for("enc.onnx", content.size(), " " + std::string(digest.size(), 'X') + " ");
  job.entry.sha256 = digest;
  // The manifest digest is put in upper case, yet the error below quotes it in lower case: it is
  // normalised before it is compared and printed.
  for (char& c : *job.entry.sha256) c = static_cast<char>(std::toupper(c));

  auto spliced = fetch(job);
  ASSERT_FALSE(spliced.ok());
  const std::string spliced_digest = sha256_hex(other_version.substr(0, 700) + content.substr(700));
  EXPECT_EQ(spliced.error(), "SHA256 mismatch for enc.onnx: expected " + digest + ", got " + spliced_digest + ".");
  // Deleting the partial file is what lets a retry succeed. A kept one would have the full 2000
  // bytes, need no request and fail the same check again.
  EXPECT_FALSE(fs::exists(dir_ / "enc.onnx.download"));
  EXPECT_FALSE(fs::exists(dir_ / "enc.onnx"));

  auto again = fetch(job);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(read_file(dir_ / "enc.onnx"), content);
  EXPECT_EQ(ranges_of(server_.requests_for("/m/enc.onnx")),
            (std::vector<std::optional<std::string>>{"bytes=700-1999", "bytes=0-1999"}));
}

TEST_F(ModelFileTransfer, WithoutASizeRequestsOpenRangesOnlyToResume) {
  const std::string content = model_bytes(3000);
  server_.serve("/m/fresh.json", ServedFile(content));
  server_.serve("/m/resumed.json", ServedFile(content));
  write_file(dir_ / "resumed.json.download", content.substr(0, 1000));

  ASSERT_TRUE(fetch(job_for("fresh.json", std::nullopt)).ok());
  ASSERT_TRUE(fetch(job_for("resumed.json", std::nullopt)).ok());
  EXPECT_EQ(read_file(dir_ / "fresh.json"), content);
  EXPECT_EQ(read_file(dir_ / "resumed.json"), content);
  // Without a size there is no end to ask for. A fresh file is requested with no range at all, and
  // a resume names just its start, as in "bytes=1000-".
  EXPECT_EQ(ranges_of(server_.requests_for("/m/fresh.json")), (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_EQ(ranges_of(server_.requests_for("/m/resumed.json")),
            (std::vector<std::optional<std::string>>{"bytes=1000-"}));
}

TEST_F(ModelFileTransfer, InstallsAnEmptyFileWithoutAnyRequest) {
  // No inclusive range can describe zero bytes, so the empty file is created locally. The folder
  // "sub" does not exist beforehand and is made on the way.
  auto result = fetch(job_for("sub/empty.txt", 0, sha256_hex("")));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), 0u);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "sub/empty.txt"));
  EXPECT_EQ(fs::file_size(dir_ / "sub/empty.txt"), 0u);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ModelFileTransfer, SendsNoRequestOnceTheStopFlagIsSet) {
  const std::string content = model_bytes(500);
  // Set before the call, so the flag has to be looked at before the first request and not just
  // between chunks.
  stop_.store(true);
  server_.serve("/m/stopped.bin", ServedFile(content));
  auto stopped = fetch(job_for("stopped.bin", content.size()));
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "Model download was cancelled.");
  EXPECT_TRUE(server_.requests_for("/m/stopped.bin").empty());
}

TEST_F(ModelFileTransfer, StopsADrippingTransferAndKeepsThePartialFile) {
  const std::string content = model_bytes(400'000);
  // About twenty seconds of dripping, so that a stop held up on a busy machine
  // still lands before the end; a working stop ends the test at once.
  server_.serve("/m/slow.bin", ServedFile(content).drip(1024, 50));
  auto job = job_for("slow.bin", content.size());
  // Starts as a failure with a different text, so the check below passes only if the transfer
  // thread has stored its own result.
  Result<std::uint64_t> result = fail("not run");
  std::thread transfer([&] { result = fetch(job); });

  // Stop as soon as some bytes have arrived.
  const auto partial_bytes = [&] {
    // The partial file may not exist yet; the error code overload turns that into 0 bytes instead
    // of an exception.
    std::error_code error;
    const std::uintmax_t size = fs::file_size(dir_ / "slow.bin.download", error);
    return error ? std::uintmax_t{0} : size;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Leaves the loop at the deadline as well, so the flag is still set and the thread joined even
  // if no byte ever arrives.
  while (std::chrono::steady_clock::now() < deadline && partial_bytes() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop_.store(true);
  // The thread writes `result`, so it may be read only after the join.
  transfer.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Model download was cancelled.");
  ASSERT_TRUE(fs::exists(dir_ / "slow.bin.download"));
  // A size below the full length shows that the stop landed in the middle. Unlike a digest
  // mismatch, a cancel keeps the partial file for a later resume.
  EXPECT_LT(fs::file_size(dir_ / "slow.bin.download"), content.size());
  EXPECT_FALSE(fs::exists(dir_ / "slow.bin"));
}

// A server (or proxy) that answers every range with the whole file must not
// have those bytes spliced into the partial file: the partial file goes and
// the transfer starts over from byte 0, where the answer is right.
TEST_F(ModelFileTransfer, RestartsFromZeroWhenARangeIsAnsweredWithOtherBytes) {
  const std::string content = model_bytes(600'000);
  server_.serve("/m/whole.bin", ServedFile(content).answer_ranges_wrongly());
  write_file(dir_ / "whole.bin.download", content.substr(0, 300'000));
  // No digest: only the range check stands between the user and a corrupt file.
  auto result = fetch(job_for("whole.bin", content.size()));
  ASSERT_TRUE(result.ok()) << result.error();
  // Compared inside `EXPECT_TRUE` so that a mismatch does not print 600000 bytes of content twice.
  EXPECT_TRUE(read_file(dir_ / "whole.bin") == content);
  EXPECT_EQ(ranges_of(server_.requests_for("/m/whole.bin")),
            (std::vector<std::optional<std::string>>{"bytes=300000-599999", "bytes=0-599999"}));
  EXPECT_EQ(recorded_.pauses(), (std::vector<long>{250}));
}

// A server that ignores ranges and stops after a few bytes makes every resume
// delete the partial file and fetch the same bytes again: no progress, so the
// retry limit ends it. (Without the limit the test would loop; the pause hook
// stops it after 40 pauses so that it fails instead of hanging.)
TEST_F(ModelFileTransfer, GivesUpWhenRetriesOnlyRefetchTheSameBytes) {
  const std::string content = model_bytes(5000);
  server_.serve("/m/loop.bin", ServedFile(content).without_ranges().cut(5));
  // Announces each range but closes one byte before its end.
  server_.serve("/m/short.bin", ServedFile(content).short_by(1));
  for (const std::string name : {"loop.bin", "short.bin"}) {
    SCOPED_TRACE(name);
    RecordedPauses pauses;
    int paused = 0;
    pauses.during_pause([&] {
      if (++paused >= 40) stop_.store(true);
    });
    auto result = download_model_file(client_, job_for(name, content.size()), stop_, sender_, pauses.pacing());
    ASSERT_FALSE(result.ok());
    // For "loop.bin" the requests alternate between fetching five bytes and dropping them, and the
    // last one is a fetch, so 5 remain. For "short.bin" 4999 bytes stay, and each request for the
    // last byte brings nothing.
    const std::string kept = name == "loop.bin" ? "5" : "4999";
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check.
    EXPECT_EQ(result.error().rfind("Model download was interrupted repeatedly after " + kept + " bytes: ", 0), 0u)
        << result.error();
    EXPECT_NE(result.error().find("Retry will resume from the partial file."), std::string::npos) << result.error();
    // The first request makes progress and is followed by the short pause without counting against
    // the limit. The next six bring nothing new: five are followed by 250, 500, 1000, 2000 and
    // 2000, and the sixth ends the transfer.
    EXPECT_EQ(server_.requests_for("/m/" + name).size(), 7u);
    EXPECT_EQ(pauses.pauses(), (std::vector<long>{250, 250, 500, 1000, 2000, 2000}));
    EXPECT_FALSE(fs::exists(dir_ / name));
  }
}

// A cancel that arrives while the transfer backs off ends it without another
// request, and the real pause does not sleep out its length first.
TEST_F(ModelFileTransfer, ACancelDuringTheBackOffEndsTheTransferAtOnce) {
  const std::string content = model_bytes(100);
  server_.serve("/m/busy.bin", ServedFile(content).fail_first(10));
  // The flag is set inside the first pause. The server would go on failing, so a single request
  // proves that the flag is read again after the pause.
  recorded_.during_pause([&] { stop_.store(true); });
  auto result = fetch(job_for("busy.bin", content.size()));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Model download was cancelled.");
  EXPECT_EQ(server_.requests_for("/m/busy.bin").size(), 1u);

  DownloadStopFlag stop{false};
  std::promise<void> paused;
  std::future<void> done = paused.get_future();
  std::thread sleeper([&] {
    // Uses the real pause, since the recorder returns at once and could not show whether a sleep
    // is cut short.
    DownloadPacing::real_time().pause(std::chrono::minutes(1), &stop);
    paused.set_value();
  });
  // The thread may not have reached the pause yet. The pause must end in either order, whether the
  // flag is set before it begins or while it waits.
  stop.store(true);
  // The condition waited for is the pause's end; a pause that ignores the
  // flag fails here (and holds the test until its minute is over).
  EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  sleeper.join();
}

// download_range on its own, with the same server, folder, client and pacing.
using DownloadRange = ModelFileTransfer;

TEST_F(DownloadRange, RefusesTheReadThatWouldPassTheExpectedSize) {
  // The server sends eleven bytes where the request expects ten.
  server_.serve("/big.bin", ServedFile("0123456789").add_extra_bytes(1));
  const fs::path partial = dir_ / "big.bin.download";
  Status status =
      download_range(TransferContext{client_, stop_, sender_, pacing_},
                     RangeRequest{server_.url("/big.bin"), partial, "big.bin", 0, 9, 10});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "downloaded more bytes than expected for " + server_.url("/big.bin") + ": expected 10");
  // The bytes that would pass the limit are refused before they are written, so the partial file
  // exists but stays empty.
  EXPECT_EQ(fs::file_size(partial), 0u);
}

TEST_F(DownloadRange, ReportsBodiesThatEndEarlyAndFailedRequests) {
  const std::string content = model_bytes(100);
  server_.serve("/f.bin", ServedFile(content));
  const std::string url = server_.url("/f.bin");
  const std::string missing = server_.url("/missing.bin");
  struct Case {
    std::string url;
    std::uint64_t start;
    std::optional<std::uint64_t> end;
    std::optional<std::uint64_t> expected;
    std::string error;
  };
  // The first message counts positions (last byte 99 of 199) and the second counts bytes (100 of
  // 200). Both cases write to the same partial file, so a start of 0 must replace earlier content;
  // otherwise the second would report 200.
  const Case cases[] = {
      // The server holds 100 bytes; asking for more ends early.
      {url, 0, 199, 200, "connection closed before requested range completed for " + url +
                             ": expected through byte 199, got 99"},
      {url, 0, std::nullopt, 200, "connection closed before model file completed for " + url + ": expected 200, got 100"},
      {missing, 0, 9, 10, "failed to download model file " + missing + ": The requested URL returned error: 404"},
  };
  for (const auto& c : cases) {
    Status status = download_range(TransferContext{client_, stop_, sender_, pacing_},
                                   RangeRequest{c.url, dir_ / "f.download", "f.bin", c.start, c.end, c.expected});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), c.error);
  }
}

// A 206 answer must hold the bytes asked for: from the requested start to
// the requested end (or the file's end, when that comes first), and on a
// resume, of a file of the expected size.
TEST_F(DownloadRange, RefusesA206ThatDoesNotHoldTheRequestedBytes) {
  const std::string content = model_bytes(100);
  server_.serve("/whole.bin", ServedFile(content).answer_ranges_wrongly());
  server_.serve("/f.bin", ServedFile(content));
  const std::string whole = server_.url("/whole.bin");
  const std::string url = server_.url("/f.bin");
  struct Case {
    std::string url;
    std::uint64_t start;
    std::optional<std::uint64_t> end;
    std::optional<std::uint64_t> expected;
    std::optional<std::string> error;  // none: accepted
  };
  // The first server answers with bytes 0-99 whatever is asked, which is wrong for a start of 40
  // or an end of 9 but right for 0-99. In the resume up to 149, ending at 99 would be allowed
  // because the file ends there, but its total of 100 contradicts the expected 150. The last case
  // states neither end nor size, so just the start can be checked.
  const Case cases[] = {
      {whole, 40, 99, 100, "server answered range request for " + whole +
                               " with bytes bytes 0-99/100; restarting partial download"},
      {whole, 0, 9, 10, "server answered range request for " + whole +
                            " with bytes bytes 0-99/100; restarting partial download"},
      {whole, 0, 99, 100, std::nullopt},
      // A resumed file that changed size on the server.
      {url, 40, 149, 150, "server answered range request for " + url +
                              " with bytes bytes 40-99/100; restarting partial download"},
      {url, 40, 99, 100, std::nullopt},
      {url, 40, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " from " + std::to_string(c.start));
    const fs::path partial = dir_ / "r.download";
    // Holds exactly the bytes before `start`, so an accepted body appended to it must give the
    // original content again.
    write_file(partial, content.substr(0, c.start));
    Status status = download_range(TransferContext{client_, stop_, sender_, pacing_},
                                   RangeRequest{c.url, partial, "r.bin", c.start, c.end, c.expected});
    if (c.error) {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error(), *c.error);
      // A refused answer takes the partial file with it, so the following attempt begins at 0.
      EXPECT_FALSE(fs::exists(partial));
    } else {
      ASSERT_TRUE(status.ok()) << status.error();
      // The end is inclusive, so 99 means a length of 100.
      EXPECT_TRUE(read_file(partial) == content.substr(0, c.end ? *c.end + 1 : content.size()));
    }
  }
}

TEST(DownloadErrorText, AddsTheResumeAdviceToInterruptedTlsReadsOnlyOnce) {
  const std::string advice = ". The HTTPS connection was interrupted while downloading. Retry will resume from the partial file.";
  struct Case {
    std::string text;
    std::string expected;
  };
  // Both wordings of a broken TLS read get the advice. The third text matches as well but already
  // ends with the resume sentence and stays unchanged; a failed connection is no interrupted read
  // and gets nothing.
  const Case cases[] = {
      {"read: cannot decrypt peer's message", "read: cannot decrypt peer's message" + advice},
      {"OpenSSL SSL_read: error:0A000126:SSL routines::unexpected eof while reading, errno 0",
       "OpenSSL SSL_read: error:0A000126:SSL routines::unexpected eof while reading, errno 0" + advice},
      {"x cannot decrypt peer's message. Retry will resume from the partial file.",
       "x cannot decrypt peer's message. Retry will resume from the partial file."},
      {"Couldn't connect to server", "Couldn't connect to server"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(download_error_text(c.text), c.expected);
    // An error may pass through this function more than once, so a second pass must change
    // nothing.
    EXPECT_EQ(download_error_text(download_error_text(c.text)), c.expected);
  }
}

TEST(PartialFilePath, SitsBesideTheTargetOrFallsBackToModelFile) {
  EXPECT_EQ(partial_file_path("/m/a/b.onnx"), fs::path("/m/a/b.onnx.download"));
  // A path ending in a slash has no file name, and a name with the byte 0xFF is not valid UTF-8;
  // both fall back to the fixed name in the same folder.
  EXPECT_EQ(partial_file_path("/m/a/"), fs::path("/m/a/model-file.download"));
  EXPECT_EQ(partial_file_path("/m/a/\xff.onnx"), fs::path("/m/a/model-file.download"));
}

TEST(FileChecks, CompareSizeThenDigestWithTheManifestPathInTheMessage) {
  testing::TempDir dir;
  write_file(dir / "abc", "abc");
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(file_sha256_hex(dir / "abc").value(), abc);
  struct Case {
    RemoteModelFile entry;
    std::string error;  // empty: passes
  };
  // Size is compared before the digest and skipped when unknown, so a wrong size is reported even
  // though the digest matches. The expected digest is trimmed and compared without regard to case,
  // and a blank one counts as none. Messages quote the manifest path with its backslash, not the
  // path on disk.
  const Case cases[] = {
      {{"x\\abc", std::nullopt, 3, abc}, ""},
      {{"x\\abc", std::nullopt, std::nullopt, " " + std::string("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD")}, ""},
      {{"x\\abc", std::nullopt, 4, abc}, "Size mismatch for x\\abc: expected 4, got 3 bytes."},
      {{"x\\abc", std::nullopt, 3, "00"}, "SHA256 mismatch for x\\abc: expected 00, got " + abc + "."},
      {{"x\\abc", std::nullopt, std::nullopt, "  "}, ""},
  };
  for (const auto& c : cases) {
    Status status = file_sha256_check(dir / "abc", c.entry);
    EXPECT_EQ(status.ok() ? "" : status.error(), c.error);
  }
  // Taken from the standard library because the wording of system errors differs between
  // platforms. A missing file reports this error and not a mismatch.
  const std::string missing = std::make_error_code(std::errc::no_such_file_or_directory).message();
  EXPECT_EQ(file_size_check(dir / "gone", RemoteModelFile{"gone", {}, 1, {}}).error(), missing);
  EXPECT_EQ(file_sha256_check(dir / "gone", RemoteModelFile{"gone", {}, {}, "ab"}).error(), missing);
}

}  // namespace
}  // namespace qv::model_download
