#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "data/file_util.h"
#include "inet/transfer_control.h"
#include "os/messages.h"
#include "patchserver/patch_server_task.h"
#include "patchserver/patch_task_test_support.h"
#include "servers/test_servers.h"
#include "support/test_support.h"

namespace {

using TarvPatch::DownloadState;
using TarvPatch::DownloadStatus;
using tarvtest::Catalogue;
using tarvtest::FtpOptions;
using tarvtest::FtpTestServer;
using tarvtest::HttpRoute;
using tarvtest::HttpTestServer;
using tarvtest::PatchTaskTest;
using tarvtest::RecordingTask;
using tarvtest::W;

TEST_F(PatchTaskTest, DownloadWithAndWithoutAnnouncedSize) {
  const std::string data = tarvtest::RandomBytes(300000, 5);
  tarvtest::WriteFile(http_.root() + "/p.zip", data);
  http_.SetRoute("/nosize.zip", {.file = http_.root() + "/p.zip", .no_length = true});
  struct Case {
    const char* path;
    bool size_known;
    uint64_t expected;
  } cases[] = {{"p.zip", true, 300000}, {"nosize.zip", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RecordingTask task;
    std::wstring url = W(http_.Url(c.path));
    std::wstring file = W(temp_.Sub(c.path));
    tarvtest::CaptureStdoutLines([&] { EXPECT_EQ(task.QueryPatchSize(url), c.size_known); });
    EXPECT_EQ(task.GetBytesExpected(), c.expected);
    tarvtest::WriteFile(temp_.Sub(c.path), "");
    EXPECT_TRUE(task.DownloadPatch(url, file));
    EXPECT_TRUE(tarvtest::ReadFile(temp_.Sub(c.path)) == data);
    EXPECT_TRUE(task.IsDownloadedSizeAcceptable(file));
    const DownloadStatus status = task.GetDownloadStatus();
    EXPECT_EQ(status.state, DownloadState::kDownloading);
    EXPECT_EQ(status.bytesReceived, 300000u);
    EXPECT_EQ(status.bytesExpected, c.expected);
    EXPECT_EQ(status.percent, c.size_known ? 100u : 0u);
    EXPECT_TRUE(task.reports.empty());
  }
}

TEST_F(PatchTaskTest, PercentArithmeticPerState) {
  // The archive changes between the size query and the download, so the
  // received count differs from the announced one.
  struct Case {
    size_t announced, delivered;
    DownloadState state;
    uint32_t percent;
  } cases[] = {
      {3, 1, DownloadState::kDownloading, 33},       {3, 1, DownloadState::kApplying, 33},
      {3, 1, DownloadState::kUnpacking, 100},        {7, 7, DownloadState::kNotStarted, 100},
      {1001, 1000, DownloadState::kDownloading, 99},  // one byte short: the size check fails it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.announced) + "/" + std::to_string(c.delivered) + " state " +
                 std::to_string(static_cast<uint32_t>(c.state)));
    RecordingTask task;
    tarvtest::WriteFile(http_.root() + "/v.zip", std::string(c.announced, 'a'));
    ASSERT_TRUE(task.QueryPatchSize(W(http_.Url("v.zip"))));
    tarvtest::WriteFile(http_.root() + "/v.zip", std::string(c.delivered, 'b'));
    ASSERT_TRUE(task.DownloadPatch(W(http_.Url("v.zip")), W(temp_.Sub("v.zip"))));
    EXPECT_EQ(task.IsDownloadedSizeAcceptable(W(temp_.Sub("v.zip"))), c.delivered >= c.announced);
    task.SetDownloadState(c.state);
    const DownloadStatus status = task.GetDownloadStatus();
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.percent, c.percent);
    EXPECT_EQ(status.bytesExpected, c.announced);
  }
}

TEST_F(PatchTaskTest, FailuresAreReportedAndLeaveAUsableStatus) {
  RecordingTask task;
  tarvtest::WriteFile(http_.root() + "/p.zip", "zip");
  std::wstring nowhere = W(temp_.Sub("no/such/folder/p.zip"));
  EXPECT_FALSE(task.DownloadPatch(W(http_.Url("p.zip")), nowhere));
  http_.SetRoute("/gone.zip", {.status = 404, .body = "gone"});
  std::string url = "http://joe:pw@127.0.0.1:" + std::to_string(http_.port()) + "/gone.zip";
  tarvtest::CaptureStdoutLines(
      [&] { EXPECT_FALSE(task.DownloadPatch(W(url), W(temp_.Sub("gone.zip")))); });
  EXPECT_EQ(task.reports,
            (std::vector<std::string>{
                "2|Unable to open the patch file for writing: " + temp_.Sub("no/such/folder/p.zip"),
                "2|Unable to download patch file: http://joe:***@127.0.0.1:" +
                    std::to_string(http_.port()) + "/gone.zip",
                "2|The server answered with error 404."}));
  // Nothing of the failed download stays.
  EXPECT_FALSE(tarvtest::FileExists(temp_.Sub("gone.zip")));
  const DownloadStatus status = task.GetDownloadStatus();
  EXPECT_EQ(status.bytesReceived, 0u);
  EXPECT_EQ(status.percent, 0u);
  EXPECT_FALSE(task.IsDownloadedSizeAcceptable(nowhere));
}

TEST_F(PatchTaskTest, StaleLongerFileLeavesNoTrailingBytes) {
  const std::string data = tarvtest::RandomBytes(50000, 9);
  tarvtest::WriteFile(http_.root() + "/p.zip", data);
  tarvtest::WriteFile(temp_.Sub("p.zip"), std::string(200000, 'x'));
  RecordingTask task;
  ASSERT_TRUE(task.QueryPatchSize(W(http_.Url("p.zip"))));
  ASSERT_TRUE(task.DownloadPatch(W(http_.Url("p.zip")), W(temp_.Sub("p.zip"))));
  EXPECT_TRUE(tarvtest::ReadFile(temp_.Sub("p.zip")) == data);
}

TEST_F(PatchTaskTest, FtpDownloadCutInTheMiddleIsResumedInTheSameFile) {
  FtpTestServer ftp({.cut_after = 120000});
  const std::string data = tarvtest::RandomBytes(400000, 4);
  tarvtest::WriteFile(ftp.root() + "/p.zip", data);
  RecordingTask task;
  tarvtest::CaptureStdoutLines([&] {
    EXPECT_TRUE(task.QueryPatchSize(W(ftp.Url("p.zip"))));
    EXPECT_TRUE(task.DownloadPatch(W(ftp.Url("p.zip")), W(temp_.Sub("p.zip"))));
  });
  EXPECT_EQ(task.GetBytesExpected(), 400000u);
  EXPECT_TRUE(tarvtest::ReadFile(temp_.Sub("p.zip")) == data);
  EXPECT_EQ(ftp.CountCommands("REST 120000"), 1);
  EXPECT_TRUE(task.IsDownloadedSizeAcceptable(W(temp_.Sub("p.zip"))));
}

// An answer that never ends is cut at the size the catalogue gives, and the
// transfer is not tried again: the next attempt would be just as long.
TEST_F(PatchTaskTest, DownloadStopsOnceItPassesTheCataloguesSize) {
  TarvMessages::SetThreadLanguage(TarvMessages::Language::kEnglish);
  const std::string data = tarvtest::RandomBytes(100000, 3);
  tarvtest::WriteFile(http_.root() + "/p.zip", data);
  http_.SetRoute("/endless.zip", {.file = http_.root() + "/p.zip", .endless = true});
  struct Case {
    const char* path;
    uint64_t limit;
    bool ok;
  } cases[] = {{"p.zip", 100000, true}, {"endless.zip", 100000, false}, {"p.zip", 99999, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.limit));
    RecordingTask task;
    task.SetExpectedPatchSize(c.limit);
    const std::string path = std::string("/") + c.path;
    const int before = http_.CountRequests(path);
    bool ok = !c.ok;
    tarvtest::CaptureStdoutLines(
        [&] { ok = task.DownloadPatch(W(http_.Url(c.path)), W(temp_.Sub("a.zip")), c.limit); });
    EXPECT_EQ(ok, c.ok);
    const std::vector<std::string> stopped = {
        "2|The patch file is larger than the patch catalogue says; the download was stopped."};
    EXPECT_EQ(task.reports, c.ok ? std::vector<std::string>{} : stopped);
    EXPECT_EQ(task.GetBytesExpected(), c.limit);
    EXPECT_EQ(http_.CountRequests(path) - before, 1);
    // A refused archive is not kept.
    EXPECT_EQ(std::filesystem::exists(temp_.Sub("a.zip")), c.ok);
  }
}

// What the download leaves in the folder of its file.
std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// A task whose cancel check the test controls.
class CancellableTask : public RecordingTask {
 public:
  bool TransferCancelled() override { return cancelled.load(); }
  std::atomic<bool> cancelled{false};
};

TEST_F(PatchTaskTest, ABodyPastTheAnnouncedSizeFailsAndLeavesNothing) {
  // The size query sees a length; the download gets a body without end.
  http_.SetRoute(
      "/endless.zip",
      {.length = 100000, .endless = true, .later_from = 2, .later = {{.no_length = true}}});
  RecordingTask task;
  std::wstring url = W(http_.Url("endless.zip"));
  bool ok = true;
  tarvtest::CaptureStdoutLines([&] {
    ASSERT_TRUE(task.QueryPatchSize(url));
    tarvtest::WriteFile(temp_.Sub("endless.zip"), "");
    ok = task.DownloadPatch(url, W(temp_.Sub("endless.zip")));
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(task.reports, (std::vector<std::string>{
                              "2|Unable to download patch file: " + http_.Url("endless.zip"),
                              "2|The server sent more data than it announced."}));
  EXPECT_EQ(http_.CountRequests("/endless.zip"), 2);  // the size, one download
  EXPECT_TRUE(FolderEntries(temp_.path()).empty());
}

TEST_F(PatchTaskTest, CancelEndsAThrottledDownloadAndLeavesNothing) {
  tarvtest::WriteFile(http_.root() + "/p.zip", tarvtest::RandomBytes(4 << 20, 6));
  http_.SetRoute("/slow.zip", {.file = http_.root() + "/p.zip", .throttle = 1500000});
  CancellableTask task;
  std::wstring url = W(http_.Url("slow.zip"));
  ASSERT_TRUE(task.QueryPatchSize(url));
  tarvtest::WriteFile(temp_.Sub("slow.zip"), "");
  std::chrono::steady_clock::time_point asked;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    asked = std::chrono::steady_clock::now();
    task.cancelled = true;
  });
  bool ok = true;
  tarvtest::CaptureStdoutLines([&] { ok = task.DownloadPatch(url, W(temp_.Sub("slow.zip"))); });
  double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  canceller.join();
  EXPECT_FALSE(ok);
  EXPECT_LT(after, 2.0);
  EXPECT_TRUE(task.reports.empty());  // a cancel is no failure to report
  EXPECT_TRUE(FolderEntries(temp_.path()).empty());
  EXPECT_EQ(http_.CountRequests("/slow.zip"), 2);  // the size, one download
}

// Twenty seconds at the speed cap; run once, not again in the sanitizer build.
TEST_F(PatchTaskTest, SpeedCapOfOneMegabytePerSecondOnTwentyMegabytes) {
  if (tarvtest::Sanitized()) GTEST_SKIP() << "long; run in the normal build";
  std::string big = http_.root() + "/big.zip";
  tarvtest::WriteFile(big, "");
  ASSERT_EQ(truncate(big.c_str(), 20000000), 0);
  RecordingTask task;
  uint64_t rate = 0;
  ASSERT_TRUE(TarvInet::ParseRate("1M", &rate));
  task.SetDownloadLimit(rate);
  ASSERT_TRUE(task.QueryPatchSize(W(http_.Url("big.zip"))));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(task.DownloadPatch(W(http_.Url("big.zip")), W(temp_.Sub("big.zip"))));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, 18.0);
  EXPECT_LE(seconds, 25.0);
}

#if defined(__SANITIZE_THREAD__)
constexpr uint64_t kPolledMiB = 200;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr uint64_t kPolledMiB = 200;
#else
constexpr uint64_t kPolledMiB = 16;
#endif
#else
constexpr uint64_t kPolledMiB = 16;
#endif

// The window's timer polls from the GUI thread while the worker downloads;
// run under ThreadSanitizer this shows the status is free of data races.
TEST_F(PatchTaskTest, StatusPolledFromAnotherThreadDuringADownload) {
  const uint64_t size = kPolledMiB << 20;
  std::string big = http_.root() + "/big.zip";
  tarvtest::WriteFile(big, "");
  ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(size)), 0);
  RecordingTask task;
  ASSERT_TRUE(task.QueryPatchSize(W(http_.Url("big.zip"))));
  std::atomic<bool> done{false};
  std::vector<DownloadStatus> seen;
  std::thread poller([&] {
    while (!done.load()) {
      seen.push_back(task.GetDownloadStatus());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  bool ok = task.DownloadPatch(W(http_.Url("big.zip")), W(temp_.Sub("big.zip")));
  done = true;
  poller.join();
  EXPECT_TRUE(ok);
  ASSERT_FALSE(seen.empty());
  for (size_t i = 1; i < seen.size(); ++i) {
    ASSERT_GE(seen[i].bytesReceived, seen[i - 1].bytesReceived) << "poll " << i;
    ASSERT_LE(seen[i].percent, 100u);
  }
  const DownloadStatus last = task.GetDownloadStatus();
  EXPECT_EQ(last.bytesReceived, size);
  EXPECT_EQ(last.percent, 100u);
  uint64_t on_disk = 0;
  EXPECT_EQ(TarvUtil::QueryFileSize(W(temp_.Sub("big.zip")), on_disk), DB_OK);
  EXPECT_EQ(on_disk, size);
}

}  // namespace
