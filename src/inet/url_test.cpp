#include "inet/url.h"

#include <gtest/gtest.h>

namespace {

struct ParseCase {
  const char* url;
  InetResult result;
  const char* scheme;
  const char* host;
  int port;
  const char* user;
  const char* password;
  const char* path;
};

TEST(ParseUrl, SplitsEachPartAtItsFirstSeparator) {
  const ParseCase cases[] = {
      {"http://joe:secret@srv:8080/a/b.txt", INET_OK, "http", "srv", 8080, "joe", "secret",
       "a/b.txt"},
      {"http://joe@srv:8080/a/b.txt", INET_OK, "http", "srv", 8080, "joe", "", "a/b.txt"},
      {"srv/patches/patches.txt", INET_OK, "", "srv", 0, "", "", "patches/patches.txt"},
      {"HTTP://srv/x", INET_OK, "http", "srv", 0, "", "", "x"},
      {"FtP://srv", INET_OK, "ftp", "srv", 0, "", "", ""},
      {"ftp://srv:2121/pub/x", INET_OK, "ftp", "srv", 2121, "", "", "pub/x"},
      {"http://srv:80x/y", INET_OK, "http", "srv", 80, "", "", "y"},
      {"http://srv:abc/y", INET_OK, "http", "srv", 0, "", "", "y"},
      {"http://srv/a:b//c", INET_OK, "http", "srv", 0, "", "", "a:b//c"},
      // An '@' in the path of an address without user information ends a
      // user part all the same.
      {"http://srv/mail@x/y", INET_OK, "http", "x", 0, "srv/mail", "", "y"},
      {"http://u:p:q@srv/", INET_OK, "http", "srv", 0, "u", "p:q", ""},
      {"http://:secret@srv/x", INET_BAD_ADDRESS, "http", "srv", 0, "", "secret", "x"},
      {"http:///x", INET_BAD_ADDRESS, "http", "", 0, "", "", "x"},
      {"", INET_BAD_ADDRESS, "", "", 0, "", "", ""},
      {"http://:8080/x", INET_BAD_ADDRESS, "http", "", 8080, "", "", "x"},
      {"gopher://srv/x", INET_OK, "gopher", "srv", 0, "", "", "x"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.url);
    std::string scheme = "?", host = "?", user = "?", password = "?", path = "?";
    int port = -1;
    EXPECT_EQ(TarvInet::ParseUrl(c.url, scheme, host, port, user, password, path), c.result);
    EXPECT_EQ(scheme, c.scheme);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(password, c.password);
    EXPECT_EQ(path, c.path);
  }
}

TEST(NormalizeScheme, FillsAnEmptySchemeFromPortThenHost) {
  struct Case {
    const char* scheme;
    const char* host;
    int port;
    InetResult result;
    const char* expected;
  } cases[] = {
      {"gopher", "srv", 21, INET_OK, "gopher"},  // a given scheme stays
      {"", "srv", 21, INET_OK, "ftp"},
      {"", "ftp.srv", 80, INET_OK, "http"},  // the port goes first
      {"", "srv", 443, INET_OK, "https"},
      {"", "ftp.srv", 0, INET_OK, "ftp"},
      {"", "FTP.srv", 0, INET_OK, "ftp"},
      {"", "HTTPS-mirror", 0, INET_OK, "https"},
      {"", "httpd.srv", 0, INET_OK, "http"},
      {"", "srv", 0, INET_BAD_ADDRESS, "http"},
      {"", "10.0.0.1", 8080, INET_BAD_ADDRESS, "http"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + " " + c.host);
    std::string scheme = c.scheme;
    EXPECT_EQ(TarvInet::NormalizeScheme(scheme, c.host, c.port), c.result);
    EXPECT_EQ(scheme, c.expected);
  }
}

TEST(DefaultPort, FillsOnlyPortsBelowOne) {
  struct Case {
    const char* scheme;
    int port;
    InetResult result;
    int expected;
  } cases[] = {
      {"http", 0, INET_OK, 80},     {"https", 0, INET_OK, 443},         {"ftp", -5, INET_OK, 21},
      {"ftp", 2121, INET_OK, 2121}, {"gopher", 0, INET_BAD_ADDRESS, 0}, {"gopher", 70, INET_OK, 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme);
    int port = c.port;
    EXPECT_EQ(TarvInet::DefaultPort(c.scheme, port), c.result);
    EXPECT_EQ(port, c.expected);
  }
}

TEST(RedactUrl, HidesOnlyThePassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"ftp://joe:secret@srv/x", "ftp://joe:***@srv/x"},
      {"joe:secret@srv/x", "joe:***@srv/x"},
      {"http://joe@srv/x", "http://joe@srv/x"},
      {"http://srv:8080/x", "http://srv:8080/x"},
      {"http://joe:@srv/x", "http://joe:@srv/x"},
      {"http://joe:a@b@srv/x", "http://joe:***@b@srv/x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(TarvInet::RedactUrl(in), out) << in;
}

}  // namespace
