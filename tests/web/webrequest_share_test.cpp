// The shared libcurl handle, the thumbprint store slot and the process-wide TLS minimum.
#include <gtest/gtest.h>

#include "core/core.h"
#include "crypto/certstore.h"
#include "crypto/thumbprintstore.h"
#include "tests/core/test-support.h"
#include "web/webrequest-share.h"

namespace {

struct TranslateCase {
  const char* text;
  int32_t version;
};

constexpr TranslateCase kTranslateCases[] = {
    {"1.0", 4}, {"1.1", 5}, {"1.2", 6}, {"1.3", 0}, {"1.2 ", 0}, {" 1.2", 0}, {"", 0}, {"TLS1.2", 0}, {"1", 0},
};

TEST(TLSVersion, TranslateComparesExactly) {
  for (const TranslateCase& c : kTranslateCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TLS1_VersionTranslate(c.text), c.version);
  }
}

struct ClampCase {
  int32_t given;
  int32_t stored;
};

constexpr ClampCase kClampCases[] = {{9, 6}, {7, 6}, {6, 6}, {5, 5}, {4, 4}, {2, 4}, {0, 4}, {-3, 4}};

TEST(TLSVersion, SetMinClampsToTls10Through12) {
  for (const ClampCase& c : kClampCases) {
    SCOPED_TRACE(c.given);
    EXPECT_TRUE(TLS_VersionSetMin(c.given));
    int32_t stored = 0;
    EXPECT_TRUE(TLS_VersionGetMin(&stored));
    EXPECT_EQ(stored, c.stored);
  }
  TLS_VersionSetMin(kTLSVersion10);
}

TEST(TLSVersion, UntranslatableConfigurationLeavesTheMinimum) {
  TLS_VersionSetMin(kTLSVersion10);
  // The workflow application only applies a translation of 1 or more.
  for (const char* configured : {"1.3", "1.2 "}) {
    int32_t translated = TLS1_VersionTranslate(configured);
    if (translated >= 1) TLS_VersionSetMin(translated);
  }
  int32_t stored = 0;
  TLS_VersionGetMin(&stored);
  EXPECT_EQ(stored, kTLSVersion10);
}

TEST(WebRequestShare, OneShareForTheProcess) {
  core::WebRequestShare& first = core::WebRequestShare::Get();
  core::WebRequestShare& second = core::WebRequestShare::Get();
  EXPECT_EQ(&first, &second);
  EXPECT_NE(first.GetShareHandle(), nullptr);
  // The trust floor has not installed a thumbprint store: there is no cache, every chain is checked.
  EXPECT_EQ(first.GetThumbprintStore(), nullptr);
}

// The share is made once per process, so the installed store is looked at in a fresh child. The
// share lasts as long as the process, the store only as long as its slot: emptying the slot gives
// the store's blocks back while the memory layer still counts them, and a slot installed again
// gives the share a new store. The exit code names the first step that went wrong.
TEST(WebRequestShare, ThumbprintStoreFromTheTrustFloorGoesWithItsSlot) {
  EXPECT_EXIT(
      {
        TestCore_Init();
        int32_t blocksBefore = 0;
        Memory_GetCount(&blocksBefore);
        WebRequestShare_UseThumbprintStore();
        core::WebRequestShare& share = core::WebRequestShare::Get();
        auto* store = static_cast<core::CertStoreThumbprint*>(share.GetThumbprintStore());
        if (store == nullptr || store->CachedCount() != 0 || store->PinnedCount() != 0) _exit(1);
        CertStoreInterfaceStruct* interface = store->GetInterfaceHandle();
        if (interface == nullptr || !CertStoreInterface_Release(&interface) || interface != nullptr) _exit(2);
        WebRequestShare_SetThumbprintStoreSlot(nullptr);
        if (share.GetThumbprintStore() != nullptr) _exit(3);
        int32_t blocksAfter = 0;
        Memory_GetCount(&blocksAfter);
        if (blocksAfter != blocksBefore) _exit(4);
        WebRequestShare_UseThumbprintStore();
        if (share.GetThumbprintStore() == nullptr) _exit(5);
        WebRequestShare_SetThumbprintStoreSlot(nullptr);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(WebRequestShare, CABundleSettingAndDefault) {
  EXPECT_STREQ(WebRequestShare_GetCABundle(), "/etc/ssl/certs/ca-certificates.crt");
  WebRequestShare_SetCABundle("/tmp/test-ca.pem");
  EXPECT_STREQ(WebRequestShare_GetCABundle(), "/tmp/test-ca.pem");
  WebRequestShare_SetCABundle(nullptr);
  EXPECT_STREQ(WebRequestShare_GetCABundle(), "/etc/ssl/certs/ca-certificates.crt");
}

TEST(TLSVersionDeathTest, NullOutPointerAborts) {
  EXPECT_DEATH(TLS_VersionGetMin(nullptr), "Pointer is NULL");
  EXPECT_DEATH(TLS1_VersionTranslate(nullptr), "Pointer is NULL");
}

}  // namespace
