// Certificate trust on OpenSSL: a DER certificate verified against an X509_STORE loaded from the
// trust bundle, tolerating the same failures the keychain's legacy options tolerated (dates and
// missing revocation data), and reporting an explicit rejection by the store as a denial.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/core.h"
#include "core/linux/platform-fs.h"
#include "core/linux/platform.h"

namespace {

// Code signatures outlive their certificates, and nothing here fetches revocation data.
constexpr int kToleratedErrors[] = {
    X509_V_ERR_CERT_HAS_EXPIRED,
    X509_V_ERR_CERT_NOT_YET_VALID,
    X509_V_ERR_UNABLE_TO_GET_CRL,
    X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER,
};

struct TrustState {
  std::mutex lock;  // evaluations are serialised, as the store is shared
  std::string path = kPlatformSystemTrustFile;
  X509_STORE* store = nullptr;
  std::string loadedPath;
};

TrustState& Trust() {
  static TrustState* state = new TrustState();  // lives as long as the process
  return *state;
}

int ToleratingCallback(int ok, X509_STORE_CTX* context) {
  if (ok != 0) return 1;
  int error = X509_STORE_CTX_get_error(context);
  return std::find(std::begin(kToleratedErrors), std::end(kToleratedErrors), error) != std::end(kToleratedErrors) ? 1
                                                                                                                 : 0;
}

// The certificates and revocation lists of a PEM bundle (trust settings kept) added to the store;
// false when none was. The file is read through a close-on-exec descriptor: OpenSSL's own file
// loading opens it without one, and a program launched meanwhile would inherit it.
bool LoadBundle(X509_STORE* store, const std::string& path) {
  std::optional<std::string> bundle = PlatformFs_ReadWholeFile(path);
  if (!bundle || bundle->size() > static_cast<size_t>(INT_MAX)) return false;
  std::unique_ptr<BIO, decltype(&BIO_free)> input(BIO_new_mem_buf(bundle->data(), static_cast<int>(bundle->size())),
                                                  BIO_free);
  if (input == nullptr) return false;
  STACK_OF(X509_INFO)* entries = PEM_X509_INFO_read_bio(input.get(), nullptr, nullptr, nullptr);
  if (entries == nullptr) return false;
  int added = 0;
  for (int index = 0; index < sk_X509_INFO_num(entries); ++index) {
    X509_INFO* entry = sk_X509_INFO_value(entries, index);
    if (entry->x509 != nullptr && X509_STORE_add_cert(store, entry->x509) == 1) ++added;
    if (entry->crl != nullptr && X509_STORE_add_crl(store, entry->crl) == 1) ++added;
  }
  sk_X509_INFO_pop_free(entries, X509_INFO_free);
  return added > 0;
}

X509_STORE* LoadedStore(TrustState& state) {
  if (state.store != nullptr && state.loadedPath == state.path) return state.store;
  X509_STORE_free(state.store);
  state.store = X509_STORE_new();
  state.loadedPath = state.path;
  if (!LoadBundle(state.store, state.path)) {
    Log_Debug("Unable to load the certificate trust file (%s)", state.path.c_str());
    ERR_clear_error();
  }
  return state.store;
}

}  // namespace

bool Platform_SetCertificateTrustFile(const char* path) {
  TrustState& state = Trust();
  std::lock_guard<std::mutex> hold(state.lock);
  state.path = path != nullptr ? path : kPlatformSystemTrustFile;
  return true;
}

bool Platform_AuthenticateCertificate(const void* certificate, int32_t length, bool fetchIssuers, bool* denied) {
  Debug_CheckPointer(denied);
  (void)fetchIssuers;  // issuers come from the store; nothing is fetched from the network
  *denied = false;
  if (certificate == nullptr || length <= 0) return false;
  const unsigned char* cursor = static_cast<const unsigned char*>(certificate);
  std::unique_ptr<X509, decltype(&X509_free)> parsed(d2i_X509(nullptr, &cursor, length), X509_free);
  if (parsed == nullptr) {
    ERR_clear_error();
    return false;
  }
  TrustState& state = Trust();
  std::lock_guard<std::mutex> hold(state.lock);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (context == nullptr || X509_STORE_CTX_init(context.get(), LoadedStore(state), parsed.get(), nullptr) != 1) {
    ERR_clear_error();
    return false;
  }
  X509_STORE_CTX_set_verify_cb(context.get(), ToleratingCallback);
  bool trusted = X509_verify_cert(context.get()) == 1;
  int error = X509_STORE_CTX_get_error(context.get());
  ERR_clear_error();
  if (!trusted) {
    *denied = error == X509_V_ERR_CERT_REJECTED;
    Log_Debug("Certificate not trusted (%s)", X509_verify_cert_error_string(error));
  }
  return trusted;
}
