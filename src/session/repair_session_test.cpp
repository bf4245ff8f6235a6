// Repair against real server folders made by the real tarv-mkpatch, read
// from disk (the source every address without a scheme uses).
#include "session/repair_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "crypto/publisher_key.h"
#include "crypto/sha256.h"
#include "data/file_util.h"
#include "diag/text_encoding.h"
#include "os/messages.h"
#include "patchserver/fetch.h"
#include "patchserver/patch_server_task.h"
#include "servers/test_servers.h"
#include "session/repair_object.h"
#include "support/test_support.h"

namespace TarvPatch {
namespace {

using tarvtest::ReadFile;
using tarvtest::SnapshotTree;
using tarvtest::WriteFile;

// The log and the gauge recorded; files fetched through a real patch
// task, with its cancel check and speed cap.
class DiskPorts : public RepairPorts {
 public:
  class Task : public PatchServerTask {
   public:
    explicit Task(DiskPorts& ports) : m_ports(ports) {}
    void Report(int level, const std::string& text) override {
      m_ports.Report(level, TarvText::FromUtf8(text));
    }
    bool TransferCancelled() override { return m_ports.stopped; }

   private:
    DiskPorts& m_ports;
  };
  Task task{*this};
  std::vector<std::string> lines;
  std::vector<std::string> fetched;  // addresses of FetchFile, in order
  int gauge_steps = 0;
  int stop_at_step = -1;        // GaugeStep answers false at this step
  int fail_fetch_at = -1;       // the FetchFile call that fails
  bool fail_by_cancel = false;  // that call fails because the player cancelled
  bool stopped = false;
  std::wstring temp;
  std::vector<std::pair<uint64_t, uint64_t>> progress;  // TransferProgress calls
  uint64_t last_download = 0;  // bytes in the last FetchFile's download file

  void Report(int level, const std::wstring& text) override {
    lines.push_back(std::to_string(level) + " " + TarvText::ToUtf8(text));
  }
  bool StopRequested() override { return stopped; }
  void GaugeTotal(uint32_t) override {}
  bool GaugeStep() override { return gauge_steps++ != stop_at_step; }
  bool FetchText(const std::wstring& address, FetchKind kind, std::string* text,
                 FetchOptions* options) override {
    return task.FetchText(address, kind, text, options);
  }
  bool FetchFile(const std::wstring& address, FetchKind kind, const std::wstring& download,
                 std::wstring* where, FetchOptions* options) override {
    fetched.push_back(TarvUtil::FsPath(address));
    if (static_cast<int>(fetched.size()) - 1 == fail_fetch_at) {
      stopped = fail_by_cancel;
      options->failure.cause =
          fail_by_cancel ? TarvInet::TransferCause::kCancelled : TarvInet::TransferCause::kRefused;
      return false;
    }
    const bool ok = task.FetchFile(address, kind, download, where, options);
    std::error_code ec;
    const auto size = std::filesystem::file_size(TarvUtil::FsPath(download), ec);
    last_download = ec ? 0 : size;
    return ok;
  }
  void TransferProgress(uint64_t received, uint64_t expected) override {
    progress.emplace_back(received, expected);
  }
  bool EnsureTempFolder(std::wstring* folder) override {
    *folder = temp;
    return TarvUtil::MakeDirectory(temp);
  }
};

// Version "1" of a small game, published by tarv-mkpatch into srv/, and an
// installation of it.
struct Fixture {
  tarvtest::ScopedTempDir dir;
  std::string server = dir.Sub("srv"), install = dir.Sub("game");
  DiskPorts ports;

  Fixture() {
    TarvMessages::SetThreadLanguage(TarvMessages::Language::kEnglish);
    ports.temp = TarvUtil::FromFsPath(dir.Sub("temp"));
    for (const std::string& root : {dir.Sub("v1"), install}) {
      WriteFile(root + "/Binaries/Game.exe",
                "\x7f"
                "ELF" +
                    tarvtest::RandomBytes(70000, 1));
      WriteFile(root + "/Data/a.pak", tarvtest::RandomBytes(30000, 2));
      WriteFile(root + "/Data/b.pak", tarvtest::RandomBytes(30000, 3));
      WriteFile(root + "/Data/c.pak", tarvtest::RandomBytes(100, 4));
      WriteFile(root + "/Data/sub/d.txt", "d");
      WriteFile(root + "/readme.txt", "read me");
    }
    chmod((install + "/Binaries/Game.exe").c_str(), 0755);
    WriteFile(dir.Sub("v2/readme.txt"), "two");
    auto r = tarvtest::Run({tarvtest::BinDir() + "/tarv-mkpatch", "chain", "--level", "1", server,
                            "1=" + dir.Sub("v1"), "2=" + dir.Sub("v2")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  // Three files changed, one deleted, one added by the player.
  void Damage() {
    WriteFile(install + "/Data/a.pak", "short");                          // size differs
    WriteFile(install + "/Data/b.pak", tarvtest::RandomBytes(30000, 9));  // same size
    WriteFile(install + "/Binaries/Game.exe",
              "\x7f"
              "ELF" +
                  tarvtest::RandomBytes(70000, 8));
    std::filesystem::remove(install + "/Data/sub/d.txt");
    WriteFile(install + "/Saves/slot1.sav", "the player's");
  }
  CataloguePolicy policy;
  RepairSession::Sources sources = RepairSession::Sources::kFolders;
  uint64_t serial = 0;  // of the catalogue the last run repaired from

  RepairSession::Outcome Run(std::vector<std::wstring> servers = {}) {
    if (servers.empty()) servers = {TarvUtil::FromFsPath(server)};
    JournalRepairApplier applier(TarvUtil::FromFsPath(install), L"1");
    RepairSession repair(ports, applier, TarvUtil::FromFsPath(install), L"1", policy, sources);
    RepairSession::Outcome outcome = repair.Run(servers);
    serial = repair.CatalogueSerial();
    return outcome;
  }
};

TEST(RepairSession, MendsOnlyDamagedAndMissingFilesAndLeavesExtrasAlone) {
  Fixture f;
  f.Damage();
  ASSERT_EQ(f.Run(), RepairSession::Outcome::kRepaired);
  EXPECT_EQ(f.ports.lines, (std::vector<std::string>{
                               "0 Checking the installed files...",
                               "0 Checked 6 of 6 files: 3 damaged, 1 missing.",
                               "1 Not part of version 1, left alone: Saves\\slot1.sav",
                               "0 Downloading 4 files for repair...",
                               "1 Repaired: Binaries\\Game.exe",
                               "1 Repaired: Data\\a.pak",
                               "1 Repaired: Data\\b.pak",
                               "1 Repaired: Data\\sub\\d.txt",
                               "0 Repaired 4 files; 2 files were already correct.",
                           }));
  EXPECT_EQ(f.ports.fetched.size(), 4u);
  auto snapshot = SnapshotTree(f.install);
  std::erase_if(snapshot, [](const auto& e) { return e.first.rfind("Saves", 0) == 0; });
  EXPECT_EQ(snapshot, SnapshotTree(f.dir.Sub("v1")));
  EXPECT_EQ(ReadFile(f.install + "/Saves/slot1.sav"), "the player's");
  struct stat st;
  ASSERT_EQ(stat((f.install + "/Binaries/Game.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // a replaced file keeps its permissions
  ASSERT_EQ(stat((f.install + "/Data/sub/d.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A second run finds nothing to do and fetches nothing.
  f.ports.lines.clear();
  f.ports.fetched.clear();
  ASSERT_EQ(f.Run(), RepairSession::Outcome::kRepaired);
  EXPECT_TRUE(f.ports.fetched.empty());
  EXPECT_EQ(f.ports.lines.back(), "0 Repaired 0 files; 6 files were already correct.");
}

// Whatever fails before or while the files are put in place, the
// installation stays byte for byte as it was and no staging is left.
TEST(RepairSession, FailuresLeaveTheInstallationAsItWas) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> arrange;
    RepairSession::Outcome outcome;
    std::string last_line;
  };
  const Case cases[] = {
      {"the third object cannot be fetched", [](Fixture& f) { f.ports.fail_fetch_at = 2; },
       RepairSession::Outcome::kFailed, "2 The server refused the connection."},
      {"an object does not match its digest",
       [](Fixture& f) {
         for (const auto& e :
              std::filesystem::recursive_directory_iterator(f.server + "/objects")) {
           if (e.is_regular_file() && e.file_size() < 100) {
             auto r = tarvtest::Run({"/usr/bin/zstd", "-q", "-f", "-o", e.path().string(),
                                     f.dir.Sub("v1/readme.txt")});
             EXPECT_EQ(r.exit_code, 0);
           }
         }
       },
       RepairSession::Outcome::kFailed,
       "2 A file downloaded for repair does not match the file list: "},
      {"a truncated object",
       [](Fixture& f) {
         for (const auto& e :
              std::filesystem::recursive_directory_iterator(f.server + "/objects")) {
           if (e.is_regular_file()) std::filesystem::resize_file(e.path(), e.file_size() / 2);
         }
       },
       RepairSession::Outcome::kFailed,
       "2 A file downloaded for repair does not match the file list: "},
      {"a missing file cannot be put in place (its folder is a file)",
       [](Fixture& f) {
         std::filesystem::remove_all(f.install + "/Data/sub");
         WriteFile(f.install + "/Data/sub", "a file where a folder belongs");
       },
       RepairSession::Outcome::kFailed,
       "2 The repair failed; the installation was left as it was."},
      {"cancelled while fetching", [](Fixture& f) { f.ports.stop_at_step = 8; },
       RepairSession::Outcome::kCancelled, "0 Downloading 4 files for repair..."},
      // A cancel that stops a transfer is no failed download.
      {"cancelled during an object's transfer",
       [](Fixture& f) {
         f.ports.fail_fetch_at = 1;
         f.ports.fail_by_cancel = true;
       },
       RepairSession::Outcome::kCancelled, "0 Downloading 4 files for repair..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Damage();
    c.arrange(f);
    const auto before = SnapshotTree(f.install);
    EXPECT_EQ(f.Run(), c.outcome);
    EXPECT_EQ(SnapshotTree(f.install), before);
    ASSERT_FALSE(f.ports.lines.empty());
    EXPECT_EQ(f.ports.lines.back().substr(0, c.last_line.size()), c.last_line);
  }
}

TEST(RepairSession, ServersWithoutAUsableManifestArePassedOver) {
  Fixture f;
  f.Damage();
  const std::wstring no_manifest = TarvUtil::FromFsPath(f.dir.Sub("plain"));
  WriteFile(f.dir.Sub("plain/patches.txt"),
            "source-version: 1\r\ntarget-version: 2\r\npatch-exe-url: a\r\npatch-data-url: b\r\n");
  const std::wstring forged = TarvUtil::FromFsPath(f.dir.Sub("forged"));
  WriteFile(f.dir.Sub("forged/patches.txt"), ReadFile(f.server + "/patches.txt"));
  WriteFile(f.dir.Sub("forged/manifests/1.txt"),
            ReadFile(f.server + "/manifests/1.txt") + std::string(64, 'a') + " 1 evil.txt\n");
  const std::wstring missing = TarvUtil::FromFsPath(f.dir.Sub("missing"));
  ASSERT_EQ(f.Run({no_manifest, forged, missing, L"", TarvUtil::FromFsPath(f.server)}),
            RepairSession::Outcome::kRepaired);
  EXPECT_EQ(f.ports.lines[0], "2 This server offers no repair for version 1.");
  EXPECT_EQ(f.ports.lines[1], "2 The file list for repair on this server is unusable: " +
                                  f.dir.Sub("forged/manifests/1.txt"));
  EXPECT_EQ(f.ports.lines[2],
            "0 Unable to download patch file: " + f.dir.Sub("missing/patches.txt"));
  EXPECT_EQ(f.ports.lines.back(), "0 Repaired 4 files; 2 files were already correct.");

  // Without any usable server the repair fails after the servers' lines.
  Fixture g;
  EXPECT_EQ(g.Run({no_manifest}), RepairSession::Outcome::kFailed);
  EXPECT_EQ(g.ports.lines,
            std::vector<std::string>{"2 This server offers no repair for version 1."});
}

// Where the installation asks for signed catalogues, a catalogue without a
// valid signature is not trusted for its manifest, and nothing is fetched.
TEST(RepairSession, UnsignedCatalogueIsNotTrustedWhereSignaturesAreRequired) {
  Fixture f;
  f.Damage();
  f.policy.keys.push_back(TarvCrypto::PublisherKey{});
  const std::string address = f.server + "/patches.txt";
  EXPECT_EQ(f.Run(), RepairSession::Outcome::kFailed);
  WriteFile(address + ".minisig", "untrusted comment: x\nnot a signature\n");
  EXPECT_EQ(f.Run(), RepairSession::Outcome::kFailed);
  EXPECT_EQ(f.ports.lines, (std::vector<std::string>{
                               "2 The patch catalogue has no signature: " + address,
                               "2 The signature of the patch catalogue is not valid: " + address}));
  EXPECT_TRUE(f.ports.fetched.empty());
}

// A catalogue signed by the publisher is trusted, and its serial is handed
// on so that the session can refuse older catalogues from then on.
TEST(RepairSession, SignedCatalogueIsTrustedAndItsSerialHandedOn) {
  Fixture f;
  f.Damage();
  const std::string mkpatch = tarvtest::BinDir() + "/tarv-mkpatch";
  const std::string pub = f.dir.Sub("key.pub"), sec = f.dir.Sub("key.sec");
  ASSERT_EQ(tarvtest::Run({mkpatch, "keygen", pub, sec}).exit_code, 0);
  ASSERT_EQ(
      tarvtest::Run({mkpatch, "sign", "--serial", "42", sec, f.server + "/patches.txt"}).exit_code,
      0);
  std::string error;
  ASSERT_EQ(LoadPublisherKeys(TarvUtil::FromFsPath(pub), &f.policy.keys, &error),
            TarvCrypto::KeyFileState::kLoaded)
      << error;
  f.policy.now = static_cast<int64_t>(time(nullptr));
  EXPECT_EQ(f.Run(), RepairSession::Outcome::kRepaired);
  EXPECT_EQ(f.serial, 42u);
  EXPECT_EQ(f.ports.lines.back(), "0 Repaired 4 files; 2 files were already correct.");
  // Unsigned, nothing is handed on.
  Fixture g;
  g.Damage();
  EXPECT_EQ(g.Run(), RepairSession::Outcome::kRepaired);
  EXPECT_EQ(g.serial, 0u);
}

// The server path of the object that holds version 1's file `rel`.
std::string ObjectPath(Fixture& f, const std::string& rel) {
  const std::string content = ReadFile(f.dir.Sub("v1/" + rel));
  return "/" + ObjectAddress(TarvCrypto::Sha256Hex(content.data(), content.size()));
}

// The address of a server with a user and a password, as players write
// them into their server lists.
std::wstring WithPassword(int port) {
  return TarvText::FromUtf8("http://joe:s3cret@127.0.0.1:" + std::to_string(port) + "/");
}

// Failed transfers from a real server: each gives the line naming the
// address, its password hidden, then the cause; nothing of the
// installation changes, and no download grows past what its entry allows.
TEST(RepairSession, FailedTransfersNameTheirCauseWithoutThePassword) {
  struct Case {
    const char* name;
    std::function<void(Fixture&, tarvtest::HttpTestServer&)> arrange;
    std::vector<std::string> last_lines;  // "{srv}" is the address shown
  };
  const Case cases[] = {
      {"an endless object body",
       [](Fixture& f, tarvtest::HttpTestServer& http) {
         tarvtest::HttpRoute endless;
         endless.endless = true;
         endless.throttle = 512u << 10;
         http.SetRoute(ObjectPath(f, "Data/a.pak"), endless);
       },
       {"2 Unable to download a file for repair: {srv}objects/",
        "2 The server sent more data than the file list allows for this file; the download was "
        "stopped."}},
      {"an object the server does not have",
       [](Fixture& f, tarvtest::HttpTestServer& http) {
         tarvtest::HttpRoute missing;
         missing.status = 404;
         http.SetRoute(ObjectPath(f, "Data/b.pak"), missing);
       },
       {"2 Unable to download a file for repair: {srv}objects/",
        "2 The server answered with error 404."}},
      {"a file list the server does not have",
       [](Fixture&, tarvtest::HttpTestServer& http) {
         tarvtest::HttpRoute missing;
         missing.status = 404;
         http.SetRoute("/manifests/1.txt", missing);
       },
       {"2 The file list for repair on this server is unusable: {srv}manifests/1.txt",
        "2 The server answered with error 404."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Damage();
    tarvtest::HttpTestServer http(tarvtest::HttpTestServer::Tls::kNone, f.server);
    c.arrange(f, http);
    const auto before = SnapshotTree(f.install);
    const std::string shown = "http://joe:***@127.0.0.1:" + std::to_string(http.port()) + "/";
    std::vector<std::string> trace = tarvtest::CaptureStdoutLines(
        [&] { EXPECT_EQ(f.Run({WithPassword(http.port())}), RepairSession::Outcome::kFailed); });
    EXPECT_EQ(SnapshotTree(f.install), before);
    ASSERT_GE(f.ports.lines.size(), c.last_lines.size());
    for (size_t i = 0; i < c.last_lines.size(); ++i) {
      std::string want = c.last_lines[i];
      if (size_t at = want.find("{srv}"); at != std::string::npos) want.replace(at, 5, shown);
      const std::string& got = f.ports.lines[f.ports.lines.size() - c.last_lines.size() + i];
      EXPECT_EQ(got.substr(0, want.size()), want);
    }
    trace.insert(trace.end(), f.ports.lines.begin(), f.ports.lines.end());
    for (const std::string& line : trace) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_LE(f.ports.last_download, ObjectSizeLimit(30000));  // the failed object's entry
  }
}

// A server that refuses is passed over with its cause, its password hidden.
TEST(RepairSession, UnreachableServerIsNamedWithItsCause) {
  Fixture f;
  const int port = tarvtest::UnusedLoopbackPort();
  EXPECT_EQ(f.Run({WithPassword(port)}), RepairSession::Outcome::kFailed);
  EXPECT_EQ(f.ports.lines,
            (std::vector<std::string>{"0 Unable to download patch file: http://joe:***@127.0.0.1:" +
                                          std::to_string(port) + "/patches.txt",
                                      "0 The server refused the connection."}));
}

// A server given without a scheme is a server all the same: its catalogue,
// manifest and objects are transferred, never looked for on this machine.
TEST(RepairSession, AServerWithoutASchemeIsFetchedOverTheNetwork) {
  Fixture f;
  f.Damage();
  tarvtest::HttpTestServer http(tarvtest::HttpTestServer::Tls::kNone, f.server);
  f.sources = RepairSession::Sources::kServers;
  const std::wstring bare = TarvText::FromUtf8("127.0.0.1:" + std::to_string(http.port()) + "/");
  ASSERT_EQ(f.Run({bare}), RepairSession::Outcome::kRepaired);
  EXPECT_EQ(http.CountRequests("/patches.txt"), 1);
  EXPECT_GT(http.BytesSent(ObjectPath(f, "Data/a.pak")), 0u);
}

// The player's speed cap holds repair's transfers, and the gauge moves
// while an object arrives, from nothing to the damaged files' whole size.
TEST(RepairSession, TransfersKeepTheSpeedCapAndShowTheirProgress) {
  Fixture f;
  f.Damage();
  tarvtest::HttpTestServer http(tarvtest::HttpTestServer::Tls::kNone, f.server);
  const uint64_t speed_cap = 48u << 10;
  f.ports.task.SetDownloadLimit(speed_cap);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(f.Run({WithPassword(http.port())}), RepairSession::Outcome::kRepaired);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  uint64_t sent = 0;
  for (const char* rel : {"Binaries/Game.exe", "Data/a.pak", "Data/b.pak", "Data/sub/d.txt"}) {
    sent += http.BytesSent(ObjectPath(f, rel));
  }
  // Loosely: at most twice the cap over the whole repair.
  EXPECT_GT(sent, 100000u);
  EXPECT_LE(static_cast<double>(sent) / seconds, 2.0 * static_cast<double>(speed_cap))
      << sent << " bytes in " << seconds << " s";

  const uint64_t total = 70004 + 30000 + 30000 + 1;
  ASSERT_FALSE(f.ports.progress.empty());
  EXPECT_EQ(f.ports.progress.front(), std::make_pair(uint64_t{0}, total));
  EXPECT_EQ(f.ports.progress.back(), std::make_pair(total, total));
  const std::set<uint64_t> between_files = {0,     1,     30000,  30001,  60000,  60001,
                                            70004, 70005, 100004, 100005, 130004, 130005};
  size_t within_a_file = 0;
  for (size_t i = 1; i < f.ports.progress.size(); ++i) {
    EXPECT_GE(f.ports.progress[i].first, f.ports.progress[i - 1].first);
    EXPECT_EQ(f.ports.progress[i].second, total);
    within_a_file += between_files.count(f.ports.progress[i].first) == 0;
  }
  EXPECT_GT(within_a_file, 0u);
}

TEST(RepairSession, FillMessagePutsValuesInOrder) {
  EXPECT_EQ(FillMessage(L"%s of %s: %s", {L"1", L"2"}), L"1 of 2: %s");
  EXPECT_EQ(FillMessage(L"a %s b", {L"%s", L"x"}), L"a %s b");  // a value is not filled again
  EXPECT_EQ(FillMessage(L"none", {L"1"}), L"none");
}

}  // namespace
}  // namespace TarvPatch
