#include "inet/transfer.h"

#include <gtest/gtest.h>

#include <chrono>

#include "servers/test_servers.h"

namespace {

using tarvtest::FtpOptions;
using tarvtest::FtpTestServer;
using tarvtest::HttpRoute;
using tarvtest::HttpTestServer;

std::string Contents(TarvDataBufferMemoryDynamic& b) {
  return std::string(reinterpret_cast<const char*>(b.Data()), b.GetSize());
}

// Short pauses between attempts keep the retry tests quick; the attempt
// counts are what they check.
class TransferTest : public testing::Test {
 protected:
  TransferTest() : pause_("TARV_INET_RETRY_PAUSE_MS", "10") {
    tarvtest::WriteFile(http_.root() + "/f.bin", data_);
  }
  std::string Local(const std::string& path) {
    return "127.0.0.1:" + std::to_string(http_.port()) + "/" + path;
  }
  tarvtest::ScopedEnv pause_;
  HttpTestServer http_;
  std::string data_ = tarvtest::RandomBytes(70000, 11);
};

TEST_F(TransferTest, HttpAttemptsPerAnswer) {
  struct Case {
    const char* name;
    HttpRoute route;
    InetResult result;
    int requests;
    bool complete;  // the buffer holds exactly the file afterwards
  } cases[] = {
      {"ok", {.file = http_.root() + "/f.bin"}, INET_OK, 1, true},
      {"404", {.status = 404, .body = "<html>404</html>"}, INET_FAILED, 1, false},
      {"403", {.status = 403, .body = "<html>403</html>"}, INET_FAILED, 1, false},
      {"500", {.status = 500, .body = "<html>500</html>"}, INET_FAILED, 11, false},
      {"408", {.status = 408, .body = "<html>408</html>"}, INET_FAILED, 11, false},
      {"429", {.status = 429, .body = "<html>429</html>"}, INET_FAILED, 11, false},
      {"flaky", {.file = http_.root() + "/f.bin", .fail_first = 2}, INET_OK, 3, true},
      // Each new attempt goes on after the bytes of the broken one.
      {"cut_twice",
       {.file = http_.root() + "/f.bin", .cut_after = 30000, .cut_first = 2},
       INET_OK,
       3,
       true},
      {"loop", {.redirect = "/loop"}, INET_FAILED, 11 * 11, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = std::string("/") + c.name;
    http_.SetRoute(path, c.route);
    TarvDataBufferMemoryDynamic buffer;
    InetResult result = INET_FAILED;
    tarvtest::CaptureStdoutLines([&] { result = TarvInet::Fetch(http_.Url(c.name), &buffer, 0); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(http_.CountRequests(path), c.requests);
    if (c.complete) {
      EXPECT_TRUE(Contents(buffer) == data_);
    }
  }
}

TEST_F(TransferTest, AddressFormsAndSchemes) {
  struct Case {
    std::string url;
    InetResult result;
    int requests;
  } cases[] = {
      {Local("f.bin"), INET_OK, 1},              // no scheme: HTTP
      {"HTTP://" + Local("f.bin"), INET_OK, 1},  // scheme in upper case
      {"gopher://" + Local("f.bin"), INET_BAD_SCHEME, 0},
      {"http://:pw@" + Local("f.bin"), INET_BAD_ADDRESS, 0},
      {"http:///f.bin", INET_BAD_ADDRESS, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    int before = http_.CountRequests("/f.bin");
    TarvDataBufferMemoryDynamic buffer;
    InetResult result = INET_FAILED;
    auto lines = tarvtest::CaptureStdoutLines([&] { result = TarvInet::Fetch(c.url, &buffer, 1); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(http_.CountRequests("/f.bin") - before, c.requests);
    if (c.result != INET_OK) {
      EXPECT_TRUE(lines.empty());
    }
    uint64_t size = 0;
    EXPECT_EQ(TarvInet::QuerySize(c.url, size), c.result);
    if (c.result == INET_OK) {
      EXPECT_EQ(size, data_.size());
    }
  }
}

TEST_F(TransferTest, HttpSizeQueryAttempts) {
  http_.SetRoute("/chunked", {.body = "abc", .no_length = true});
  uint64_t size = 7;
  InetResult result = INET_FAILED;
  auto lines = tarvtest::CaptureStdoutLines(
      [&] { result = TarvInet::QuerySize(http_.Url("chunked"), size); });
  EXPECT_EQ(result, INET_FAILED);
  EXPECT_EQ(http_.CountRequests("/chunked"), 11);
  EXPECT_EQ(lines, std::vector<std::string>(11, "HttpQueryInfo returned -1"));
}

TEST_F(TransferTest, FtpFetchResumesACutDownloadInTheNextAttempt) {
  FtpTestServer ftp({.cut_after = 50000});
  tarvtest::WriteFile(ftp.root() + "/pub/f.bin", data_);
  TarvDataBufferMemoryDynamic buffer;
  InetResult result = INET_FAILED;
  auto lines = tarvtest::CaptureStdoutLines(
      [&] { result = TarvInet::Fetch(ftp.Url("pub/f.bin"), &buffer, 0); });
  EXPECT_EQ(result, INET_OK);
  EXPECT_TRUE(Contents(buffer) == data_);
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "InternetReadFile returned 18 with actualByteCount=50000",
                "TarvFTP::GetFileAtPath> resuming download of \"pub/f.bin\" at byte 50000."}));
  EXPECT_EQ(ftp.CountCommands("REST 50000"), 1);
  EXPECT_EQ(ftp.CountCommands("RETR pub/f.bin"), 2);
}

TEST_F(TransferTest, FtpAttemptCounts) {
  FtpTestServer ftp({.user = "joe", .password = "s3cret"});
  tarvtest::WriteFile(ftp.root() + "/f.bin", data_);
  std::string base = "ftp://joe:s3cret@127.0.0.1:" + std::to_string(ftp.port()) + "/";

  uint64_t size = 0;
  EXPECT_EQ(TarvInet::QuerySize(base + "f.bin", size), INET_OK);
  EXPECT_EQ(size, data_.size());

  int logins = ftp.CountCommands("USER");
  auto lines = tarvtest::CaptureStdoutLines([&] { TarvInet::QuerySize(base + "none", size); });
  EXPECT_EQ(ftp.CountCommands("USER") - logins, 5);
  EXPECT_TRUE(lines.empty());

  logins = ftp.CountCommands("USER");
  TarvDataBufferMemoryDynamic buffer;
  lines = tarvtest::CaptureStdoutLines([&] { TarvInet::Fetch(base + "none", &buffer, 0); });
  EXPECT_EQ(ftp.CountCommands("USER") - logins, 11);
  EXPECT_EQ(lines, std::vector<std::string>(11, "FtpOpenFile returned 78."));

  // A refused login: every attempt fails at the connection, and the
  // password shows in no line.
  std::string wrong = "ftp://joe:wrong@127.0.0.1:" + std::to_string(ftp.port()) + "/f.bin";
  lines = tarvtest::CaptureStdoutLines([&] { TarvInet::Fetch(wrong, &buffer, 0); });
  EXPECT_EQ(lines, std::vector<std::string>(
                       11, "TarvFTP::Open> Connection to \"127.0.0.1\" failed with error 67"));
}

// The one slow test: the real pause of one second between attempts.
TEST(TransferTiming, UnreachableHostTakesElevenAttemptsAndTenPauses) {
  tarvtest::ScopedEnv pause("TARV_INET_RETRY_PAUSE_MS", "1000");
  std::string url = "http://127.0.0.1:" + std::to_string(tarvtest::UnusedLoopbackPort()) + "/x";
  TarvDataBufferMemoryDynamic buffer;
  InetResult result = INET_FAILED;
  auto start = std::chrono::steady_clock::now();
  auto lines = tarvtest::CaptureStdoutLines([&] { result = TarvInet::Fetch(url, &buffer, 1); });
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result, INET_FAILED);
  EXPECT_EQ(lines, std::vector<std::string>(11, "InternetConnect returned 7 for url " + url));
  EXPECT_GE(elapsed, std::chrono::seconds(10));
}

}  // namespace
