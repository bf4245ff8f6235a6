#include "patchserver/catalogue_trust.h"

#include <gtest/gtest.h>

#include "crypto/minisign_signature.h"
#include "crypto/secret_key.h"
#include "os/messages.h"

namespace {

using TarvInet::TransferCause;
using TarvPatch::CatalogueTrust;
using TarvPatch::FetchKind;
using TarvPatch::FetchOptions;

const char kCatalogue[] = "source-version: 1\ntarget-version: 2\n";

// How the signature's fetch ends, and whether the decision asked for it at
// all: the line owed, or none after a cancel, whoever fetched.
TEST(CatalogueTrust, EachWayTheSignatureArrivesOrNot) {
  TarvMessages::SetThreadLanguage(TarvMessages::Language::kEnglish);
  const TarvCrypto::SecretKey publisher = TarvCrypto::GenerateSecretKey();
  const std::string good = TarvCrypto::FormatMinisignSignature(
      TarvCrypto::SignMessage(publisher, kCatalogue, "serial:7 expires:2100-01-01T00:00:00Z"), "u");
  const std::wstring address = L"http://joe:secret@127.0.0.1:9/tarv/patches.txt";
  const std::wstring shown = L"http://joe:***@127.0.0.1:9/tarv/patches.txt";
  struct Case {
    const char* name;
    bool keys;
    TransferCause fails;    // kNone: the signature arrives
    std::string signature;  // what arrives
    bool trusted, cancelled;
    uint64_t serial;
    std::wstring refusal;
    int fetches;
  } cases[] = {
      {"no keys", false, TransferCause::kNone, "", true, false, 0, L"", 0},
      {"signed", true, TransferCause::kNone, good, true, false, 7, L"", 1},
      {"no signature file", true, TransferCause::kNotFound, "", false, false, 0,
       L"The patch catalogue has no signature: " + shown, 1},
      {"server down", true, TransferCause::kRefused, "", false, false, 0,
       L"The patch catalogue has no signature: " + shown, 1},
      {"cancelled", true, TransferCause::kCancelled, "", false, true, 0, L"", 1},
      {"garbage", true, TransferCause::kNone, "not a signature", false, false, 0,
       L"The signature of the patch catalogue is not valid: " + shown, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CataloguePolicy policy;
    if (c.keys) policy.keys = {publisher.PublicKey()};
    policy.now = 1800000000;
    int fetches = 0;
    const TarvPatch::TextFetcher fetch = [&](const std::wstring& a, FetchKind kind,
                                             std::string* text, FetchOptions* options) {
      ++fetches;
      EXPECT_EQ(a, address + L".minisig");
      EXPECT_EQ(kind, FetchKind::kSignature);
      options->failure.cause = c.fails;
      if (c.fails != TransferCause::kNone) return false;
      *text = c.signature;
      return true;
    };
    const CatalogueTrust trust =
        TarvPatch::JudgeCatalogue(kCatalogue, address, shown, policy, fetch);
    EXPECT_EQ(trust.trusted, c.trusted);
    EXPECT_EQ(trust.cancelled, c.cancelled);
    EXPECT_EQ(trust.serial, c.serial);
    EXPECT_EQ(trust.refusal, c.refusal);
    EXPECT_EQ(fetches, c.fetches);
  }
}

}  // namespace
