// The policy object shared by the files of the web get module (policy, redirect rules), and the
// compiled redirect rule it keeps.
#pragma once

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/core-class.h"
#include "core/linux/critsection.h"
#include "web/webget.h"

namespace webget {

// A critical section owned by the object: created with it, deleted with it.
struct OwnedLock {
  CriticalSection handle = nullptr;
  OwnedLock() { CriticalSection_Create(&handle); }
  ~OwnedLock() { CriticalSection_Delete(&handle); }
  OwnedLock(const OwnedLock&) = delete;
  OwnedLock& operator=(const OwnedLock&) = delete;
};

struct PatternFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

struct Redirect {
  std::string name;  // unique in the list, compared ignoring case
  std::unique_ptr<pcre2_code, PatternFree> pattern;
  std::string replacement;
  uint32_t flags = 0;
  uint32_t substituteOptions = 0;
  bool isMutable = true;
};

struct ErrorFilterEntry {
  uint32_t address;
  int32_t port;
  double nextReport;  // seconds on Thread_GetTime's clock
};

struct WebGet {
  ClassHeader header;
  OwnedLock redirectLock;  // the rules and the macros
  std::vector<std::unique_ptr<Redirect>> redirects;
  void* macros = nullptr;  // name -> text
  OwnedLock xcacheLock;
  void* xcache = nullptr;     // host -> serving cache -> verb -> count
  void* whitelist = nullptr;  // host patterns as keys, null values, in the order they were added
  OwnedLock errorFilterLock;
  std::vector<ErrorFilterEntry> errorFilter;
  // The default certificate store (a CertStoreInterfaceStruct handle), one reference held; null
  // when none is set, and then every chain check refuses.
  void* defaultCertStore = nullptr;
  char systemAgent[kWebGetAgentSize] = "";
  char userAgent[kWebGetAgentSize] = "";
  std::atomic<bool> connectionReuse{true};
  std::atomic<bool> allowAuthentication{true};
  bool verbose = false;
};

// The policy object, or null outside WebGet_Init .. WebGet_Remove.
WebGet* Instance();
// The policy object; aborts "Pointer is NULL" when there is none.
WebGet* Self();

// A new reference to the store the certificate-store table names "app"; null, with the ERROR
// "Unable to find certificate store (app)", when the table has no such entry.
void* AppCertStoreGet(void* table);

}  // namespace webget
