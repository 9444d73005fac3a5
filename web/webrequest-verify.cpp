// The request's own check of the server's certificate chain (libcurl's peer verification is off)
// and its share of the bandwidth limit among the transfers that run together.
//
// The check runs once the connection stands and before the request goes out (libcurl's
// pre-request callback), and again from the progress callback as long as nothing has moved; a
// server counts as checked only for the load and the scheme, host and port it was checked for.
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/core.h"
#include "core/str.h"
#include "core/time.h"
#include "crypto/certstore.h"
#include "crypto/x509.h"
#include "crypto/x509chain.h"
#include "web/url.h"
#include "web/webget.h"
#include "web/webrequest-internal.h"
#include "web/webrequest-share.h"
#include "web/webrequest.h"

using webrequest::WebRequestStruct;

namespace {

constexpr char kCertificatePrefix[] = "Cert:";
constexpr int32_t kVerifyHostSize = 256;
constexpr int32_t kChainCheckFailed = 1;

// Touched only from the thread that drives libcurl.
int32_t g_siblingCount = 1;
double g_nextSiblingChange = 0;

const char* EffectiveUrl(WebRequestStruct* self) {
  char* effective = nullptr;
  if (curl_easy_getinfo(self->curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr &&
      effective[0] != 0) {
    return effective;
  }
  return self->url.c_str();
}

// Scheme and host with its port of the URL: the unit a chain check stands for.
std::string ServerOf(const char* url) {
  char scheme[32] = "";
  char host[kVerifyHostSize] = "";
  URL_ParseProtocol(url, scheme, sizeof scheme);
  URL_ParseHost(url, host, sizeof host);
  return std::string(scheme) + "://" + host;
}

// A server certificate serves only inside its validity period, and when it names key usages they
// must cover a TLS server key (signature for ECDHE, encipherment for RSA key transport). A date that
// could not be read is 0; one before 1970 is negative and a real date.
bool EndEntityUsable(X509Struct* certificate) {
  double notBefore = 0;
  double notAfter = 0;
  double now = Time_GetCurrentEncoded();
  if (!X509_BuildInt(certificate, X509_LEVEL_VALIDITY) || !X509_GetValidity(certificate, &notBefore, &notAfter) ||
      notBefore == 0 || notAfter == 0 || now < notBefore || now > notAfter) {
    Log_Error("Server certificate is outside its validity period");
    return false;
  }
  bool present = false;
  uint32_t usage = 0;
  if (!X509_BuildInt(certificate, X509_LEVEL_CONSTRAINTS) || !X509_GetKeyUsage(certificate, &present, &usage)) {
    Log_Error("Server certificate constraints are unreadable");
    return false;
  }
  if (present && (usage & (kX509KeyUsageDigitalSignature | kX509KeyUsageKeyEncipherment)) == 0) {
    Log_Error("Server certificate is not meant for a server key");
    return false;
  }
  return true;
}

// Builds the chain in libcurl's order. False when a certificate is missing or does not load.
bool BuildChain(const curl_certinfo* info, core::X509Chain* chain) {
  for (int index = 0; index < info->num_of_certs; index++) {
    const curl_slist* last = info->certinfo[index];
    while (last != nullptr && last->next != nullptr) last = last->next;
    if (last == nullptr || strncmp(last->data, kCertificatePrefix, strlen(kCertificatePrefix)) != 0) {
      Log_Error("Certificate data is missing");
      return false;
    }
    X509Struct* certificate = nullptr;
    X509_Create(&certificate);
    const char* text = last->data + strlen(kCertificatePrefix);
    if (!X509_SetBase64(certificate, text, static_cast<int32_t>(strlen(text)))) {
      X509_Delete(&certificate);
      Log_Error("Failed to build certificate");
      return false;
    }
    chain->Add(certificate, [](X509Struct* owned) { X509_Delete(&owned); });
  }
  return true;
}

bool VerifyChain(WebRequestStruct* self, const curl_certinfo* info, const char* url) {
  core::X509Chain chain;
  // A server certificate, or an authority above it, limited by a critical extension that this
  // check can't honour is refused, as RFC 5280 requires.
  chain.SetOptions(kX509ChainRefuseUnknownCriticalExtensions);
  if (!BuildChain(info, &chain)) return false;
  char host[kVerifyHostSize] = "";
  URL_ParseHostWithoutPort(url, host, sizeof host);
  // The first certificate is the one whose key the server proved in the handshake; a name further
  // down the chain says nothing about this server.
  X509Struct* endEntity = chain.At(0);
  if (host[0] == 0 || !X509_CompareSubjectName(endEntity, host)) {
    Log_Error("Failed to validate host [%s]", host);
    return false;
  }
  if (!EndEntityUsable(endEntity)) return false;
  core::WebRequestShare& share = core::WebRequestShare::Get();
  if (share.ThumbprintIsTrusted(endEntity)) return true;
  auto* store = static_cast<CertStoreInterfaceStruct*>(WebGet_CertStoreGetDefaultHandle());
  bool verified = store != nullptr && chain.VerifyX509(endEntity, store);
  if (store != nullptr) CertStoreInterface_Release(&store);
  if (!verified) {
    Log_Error("Failed to verify certificate chain");
    chain.Dump();
    return false;
  }
  share.ThumbprintTrust(endEntity);
  if (WebRequest_IsVerboseLevel(self, 1)) WebRequest_Log(self, "Certificate chain verified [%s]", host);
  return true;
}

// 0 when the server is checked (or needs none, or shows nothing yet), 1 after setting the error.
// connected: the connection stands and the request is about to go out, so an HTTPS server that
// has shown no chain by now never will.
int CheckServer(WebRequestStruct* self, bool connected) {
  const char* url = EffectiveUrl(self);
  std::string server = ServerOf(url);
  if (self->certificateVerified && self->verifiedServer == server) return 0;
  curl_certinfo* info = nullptr;
  curl_easy_getinfo(self->curl, CURLINFO_CERTINFO, &info);
  bool ok = true;
  if (info == nullptr || info->num_of_certs <= 0) {
    // Plain HTTP has no chain. An HTTPS connection made for this transfer must have shown one; a
    // reused connection was checked by the transfer that opened it.
    long connects = 0;
    curl_easy_getinfo(self->curl, CURLINFO_NUM_CONNECTS, &connects);
    if (!connected || !URL_CompareProtocol(url, "https") || connects == 0) return 0;
    Log_Error("Certificate data is missing");
    ok = false;
  } else {
    ok = VerifyChain(self, info, url);
  }
  self->certificateVerified = ok;
  self->verifiedServer = ok ? server : std::string();
  if (ok) return 0;
  self->errorCode.store(kWebGetErrorConnect);
  self->extendedErrorCode.store(kChainCheckFailed);
  return 1;
}

void ApplyBandwidthShare(WebRequestStruct* self) {
  int32_t receive = 0;
  int32_t send = 0;
  MeterRW_GetLimitBandwidth(self->remoteMeter, &receive, &send);
  int32_t siblings = std::max(g_siblingCount, 1);
  int64_t receiveShare = std::max(receive, 0) / siblings;
  int64_t sendShare = std::max(send, 0) / siblings;
  if (receiveShare != self->appliedReceiveLimit) {
    curl_easy_setopt(self->curl, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(receiveShare));
    self->appliedReceiveLimit = receiveShare;
  }
  if (sendShare != self->appliedSendLimit) {
    curl_easy_setopt(self->curl, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(sendShare));
    self->appliedSendLimit = sendShare;
  }
}

int ProgressEntry(void* user, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
                  curl_off_t uploaded) {
  return WebRequest_CurlProgressCallback(user, downloadTotal, downloaded, uploadTotal, uploaded);
}

int PrerequestEntry(void* user, char*, char*, int, int) {
  auto* self = webrequest::Self(user);
  if (self->isFileUrl) return CURL_PREREQFUNC_OK;
  return CheckServer(self, true) == 0 ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

}  // namespace

namespace webrequest {

void ClearCertificateVerified(WebRequestStruct* self) {
  self->certificateVerified = false;
  self->verifiedServer.clear();
}

void SetVerifyOptions(WebRequestStruct* self) {
  CURL* curl = self->curl;
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  // A resumed TLS session shows no certificates, so every new connection makes a full handshake.
  curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(curl, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, ProgressEntry);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, self);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, PrerequestEntry);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, self);
  self->appliedReceiveLimit = 0;
  self->appliedSendLimit = 0;
}

}  // namespace webrequest

int WebRequest_CurlProgressCallback(void* request, int64_t downloadTotal, int64_t downloaded, int64_t uploadTotal,
                                    int64_t uploaded) {
  WebRequestStruct* self = webrequest::Self(request);
  (void)downloadTotal;
  (void)uploadTotal;
  if (self->isFileUrl) return 0;
  if (!self->isLocalhost) ApplyBandwidthShare(self);
  if (downloaded != 0 || uploaded != 0) return 0;
  return CheckServer(self, false);
}

bool WebRequest_SetSiblingCount(int32_t count, double now) {
  int32_t value = std::max(count, 1);
  if (value < g_siblingCount) {
    if (now < g_nextSiblingChange) return false;
    value = g_siblingCount - 1;
  }
  g_siblingCount = value;
  g_nextSiblingChange = now + 1;
  return true;
}

int32_t WebRequest_GetSiblingCount() { return g_siblingCount; }

bool WebRequest_ResetSiblingCount() {
  g_siblingCount = 1;
  g_nextSiblingChange = 0;
  return true;
}

bool WebRequest_GetAppliedBandwidth(void* request, int64_t* receive, int64_t* send) {
  WebRequestStruct* self = webrequest::Self(request);
  Debug_CheckPointer(receive);
  Debug_CheckPointer(send);
  *receive = self->appliedReceiveLimit;
  *send = self->appliedSendLimit;
  return true;
}
