#include "inet/http.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "servers/test_servers.h"

namespace {

using tarvtest::HttpRoute;
using tarvtest::HttpTestServer;

std::string Contents(TarvDataBufferMemoryDynamic& b) {
  return std::string(reinterpret_cast<const char*>(b.Data()), b.GetSize());
}

// Records the largest single write, to show the chunk size.
class RecordingBuffer : public TarvDataBufferMemoryDynamic {
 public:
  DataBufferResult Write(const void* bytes, uint32_t count) override {
    largest = std::max(largest, count);
    ++writes;
    return TarvDataBufferMemoryDynamic::Write(bytes, count);
  }
  uint32_t largest = 0;
  int writes = 0;
};

class HttpTest : public testing::Test {
 protected:
  HttpTest() : stall_("TARV_INET_STALL_SECONDS", "2") {
    tarvtest::WriteFile(server_.root() + "/file.bin", data_);
  }
  tarvtest::ScopedEnv stall_;
  HttpTestServer server_;
  std::string data_ = tarvtest::RandomBytes(100000, 7);
};

TEST_F(HttpTest, GetAnswersWithResultLogAndBuffer) {
  const std::string page = "<html><body>gone</body></html>";
  struct Case {
    const char* name;
    HttpRoute route;
    InetResult result;
    std::string body;  // what the buffer holds afterwards
    std::string log;   // the one log line, "" for none; {url} is the address
    bool final_failure;
  };
  HttpRoute r404{.status = 404, .body = page};
  HttpRoute r500{.status = 500, .body = page};
  HttpRoute r408{.status = 408, .body = page};
  HttpRoute r429{.status = 429, .body = page};
  HttpRoute empty{.body = ""};
  HttpRoute no_length{.file = server_.root() + "/file.bin", .no_length = true};
  HttpRoute lie{.body = "short", .length = 1000};
  HttpRoute cut{.file = server_.root() + "/file.bin", .cut_after = 40000};
  HttpRoute redirect{.redirect = "/file.bin"};
  HttpRoute loop{.redirect = "/loop"};
  HttpRoute stall{.file = server_.root() + "/file.bin", .stall_after = 100};
  HttpRoute to_ftp{.redirect = "ftp://127.0.0.1:1/x"};
  const Case cases[] = {
      {"file", {}, INET_OK, data_, "", false},
      {"404", r404, INET_FAILED, "", "HttpGet> status 404 for url {url}", true},
      {"500", r500, INET_FAILED, "", "HttpGet> status 500 for url {url}", false},
      {"408", r408, INET_FAILED, "", "HttpGet> status 408 for url {url}", false},
      {"429", r429, INET_FAILED, "", "HttpGet> status 429 for url {url}", false},
      {"empty", empty, INET_OK, "", "", false},
      {"no_length", no_length, INET_OK, data_, "", false},
      {"lie", lie, INET_FAILED, "short", "InternetReadFile returned 18 with actualByteCount=5",
       false},
      {"cut", cut, INET_FAILED, data_.substr(0, 40000),
       "InternetReadFile returned 18 with actualByteCount=40000", false},
      {"redirect", redirect, INET_OK, data_, "", false},
      {"loop", loop, INET_FAILED, "", "HttpSendRequest returned 47", false},
      {"stall", stall, INET_FAILED, data_.substr(0, 100),
       "InternetReadFile returned 28 with actualByteCount=100", false},
      {"to_ftp", to_ftp, INET_FAILED, "", "HttpSendRequest returned 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = std::string("/") + (std::string(c.name) == "file" ? "file.bin" : c.name);
    if (std::string(c.name) != "file") server_.SetRoute(path, c.route);
    std::string url = server_.Url(path.substr(1));
    TarvHTTP http;
    TarvDataBufferMemoryDynamic buffer;
    InetResult result = INET_FAILED;
    auto lines = tarvtest::CaptureStdoutLines([&] { result = http.HttpGet(url, &buffer, false); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(Contents(buffer), c.body);
    std::string log = c.log;
    if (size_t at = log.find("{url}"); at != std::string::npos) log.replace(at, 5, url);
    EXPECT_EQ(lines, log.empty() ? std::vector<std::string>{} : std::vector<std::string>{log});
    EXPECT_EQ(http.LastFailureIsFinal(), c.final_failure);
  }
}

TEST_F(HttpTest, ConnectionRefusedAndBadAddress) {
  int port = tarvtest::UnusedLoopbackPort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  TarvHTTP http;
  TarvDataBufferMemoryDynamic buffer;
  InetResult result = INET_FAILED;
  auto lines = tarvtest::CaptureStdoutLines([&] { result = http.HttpGet(url, &buffer, false); });
  EXPECT_EQ(result, INET_FAILED);
  EXPECT_EQ(lines, std::vector<std::string>{"InternetConnect returned 7 for url " + url});

  lines = tarvtest::CaptureStdoutLines([&] { result = http.HttpGet("http:///x", &buffer, false); });
  EXPECT_EQ(result, INET_BAD_ADDRESS);
  EXPECT_TRUE(lines.empty());
}

TEST_F(HttpTest, BodyArrivesInChunksOfAtMost16384Bytes) {
  RecordingBuffer buffer;
  TarvHTTP http;
  ASSERT_EQ(http.HttpGet(server_.Url("file.bin"), &buffer, false), INET_OK);
  EXPECT_EQ(Contents(buffer), data_);
  EXPECT_LE(buffer.largest, 16384u);
  EXPECT_GE(buffer.writes, 7);  // 100000 bytes need at least seven chunks
}

TEST_F(HttpTest, WritesFromTheBufferPositionAndPassesBufferFailuresOn) {
  TarvDataBufferMemoryDynamic buffer;
  buffer.Write("prefix", 6);
  TarvHTTP http;
  ASSERT_EQ(http.HttpGet(server_.Url("file.bin"), &buffer, false), INET_OK);
  EXPECT_EQ(Contents(buffer), "prefix" + data_);

  std::vector<char> small(1000);
  TarvDataBufferMemoryStatic full(small.data(), 1000);
  InetResult result = INET_FAILED;
  auto lines = tarvtest::CaptureStdoutLines(
      [&] { result = http.HttpGet(server_.Url("file.bin"), &full, false); });
  EXPECT_EQ(result, INET_WRITE_FAILED);
  EXPECT_EQ(lines, std::vector<std::string>{"WriteData returned 9"});
  EXPECT_EQ(std::string(small.data(), 1000), data_.substr(0, 1000));
}

TEST_F(HttpTest, HeadersCredentialsAndCacheBypass) {
  TarvHTTP http;
  TarvDataBufferMemoryDynamic buffer;
  std::string with_user =
      "http://joe:s3cret@127.0.0.1:" + std::to_string(server_.port()) + "/file.bin";
  ASSERT_EQ(http.HttpGet(with_user, &buffer, true), INET_OK);
  ASSERT_EQ(http.HttpGet(server_.Url("file.bin"), &buffer, false), INET_OK);
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // "joe:s3cret" in Base64.
  EXPECT_EQ(requests[0].headers["authorization"], "Basic am9lOnMzY3JldA==");
  EXPECT_EQ(requests[0].headers["cache-control"], "no-cache");
  EXPECT_EQ(requests[0].headers["pragma"], "no-cache");
  EXPECT_EQ(requests[0].headers["user-agent"], "Tarv");
  EXPECT_EQ(requests[0].headers["accept"], "*/*");
  EXPECT_EQ(requests[1].headers.count("authorization"), 0u);
  EXPECT_EQ(requests[1].headers.count("cache-control"), 0u);
  EXPECT_EQ(requests[1].headers.count("pragma"), 0u);
  EXPECT_EQ(requests[1].path, "/file.bin");
}

TEST_F(HttpTest, PasswordNeverInLogLines) {
  server_.SetRoute("/missing", HttpRoute{.status = 404, .body = "no"});
  std::string url = "http://joe:s3cret@127.0.0.1:" + std::to_string(server_.port()) + "/missing";
  TarvHTTP http;
  TarvDataBufferMemoryDynamic buffer;
  auto lines = tarvtest::CaptureStdoutLines([&] { http.HttpGet(url, &buffer, false); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "HttpGet> status 404 for url http://joe:***@127.0.0.1:" +
                          std::to_string(server_.port()) + "/missing");
}

TEST_F(HttpTest, SizeIsTheAnnouncedLengthWithoutReadingTheBody) {
  struct Case {
    const char* name;
    HttpRoute route;
    InetResult result;
    uint64_t size;
    const char* log;
  } cases[] = {
      {"plain", HttpRoute{.file = server_.root() + "/file.bin"}, INET_OK, 100000, ""},
      // The body never comes: reading it would fail after the stall limit.
      {"stalled", HttpRoute{.body = "", .length = 123456, .stall_after = 0}, INET_OK, 123456, ""},
      {"empty", HttpRoute{.body = ""}, INET_OK, 0, ""},
      {"no_length", HttpRoute{.body = "abc", .no_length = true}, INET_FAILED, 0,
       "HttpQueryInfo returned -1"},
      {"huge", HttpRoute{.body = "", .length = 4294967296ull, .stall_after = 0}, INET_FAILED, 0,
       "HttpQueryInfo> length beyond 32 bits for url {url}"},
      {"very_huge",
       HttpRoute{.body = "",
                 .no_length = true,
                 .headers = {{"Content-Length", "000099999999999999999999"}}},
       INET_FAILED, 0, "HttpQueryInfo> length beyond 32 bits for url {url}"},
      {"gone", HttpRoute{.status = 404, .body = "x"}, INET_FAILED, 0,
       "HttpGetSize> status 404 for url {url}"},
      {"moved", HttpRoute{.redirect = "/plain"}, INET_OK, 100000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetRoute(std::string("/") + c.name, c.route);
    std::string url = server_.Url(c.name);
    TarvHTTP http;
    uint64_t size = 0;
    InetResult result = INET_FAILED;
    auto lines = tarvtest::CaptureStdoutLines([&] { result = http.HttpGetSize(url, size); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(size, c.size);
    std::string log = c.log;
    if (size_t at = log.find("{url}"); at != std::string::npos) log.replace(at, 5, url);
    EXPECT_EQ(lines, log.empty() ? std::vector<std::string>{} : std::vector<std::string>{log});
  }
  EXPECT_EQ(server_.Requests().back().method, "GET");
}

TEST(HttpsTest, TrustedCertificateAcceptedSelfSignedRefused) {
  HttpTestServer trusted(HttpTestServer::Tls::kTrusted);
  HttpTestServer self_signed(HttpTestServer::Tls::kSelfSigned);
  tarvtest::WriteFile(trusted.root() + "/p.txt", "over tls");
  tarvtest::WriteFile(self_signed.root() + "/p.txt", "over tls");
  tarvtest::ScopedEnv ca("CURL_CA_BUNDLE", trusted.ca_file());
  TarvHTTP http;
  TarvDataBufferMemoryDynamic good;
  EXPECT_EQ(http.HttpGet(trusted.Url("p.txt"), &good, false), INET_OK);
  EXPECT_EQ(Contents(good), "over tls");

  TarvDataBufferMemoryDynamic bad;
  InetResult result = INET_FAILED;
  std::string url = self_signed.Url("p.txt");
  auto lines = tarvtest::CaptureStdoutLines([&] { result = http.HttpGet(url, &bad, false); });
  EXPECT_EQ(result, INET_FAILED);
  EXPECT_EQ(lines, std::vector<std::string>{"InternetConnect returned 60 for url " + url});
  EXPECT_EQ(bad.GetSize(), 0u);
}

}  // namespace
