// The repository benchmarks' driver: one repository configured from a JSON text, its refresh and
// sync run to their end by the main thread as the service pump runs them, and the texts their
// generated metafiles need.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/repository.h"
#include "bench/nginx-fixture.h"
#include "core/authenticate.h"
#include "core/base64.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/json.h"
#include "core/linux/ioworker.h"
#include "core/notification.h"
#include "core/thread.h"
#include "web/proxy-resolver.h"
#include "web/webcache.h"
#include "web/webrequestpool.h"

namespace benchrepository {

inline std::string Base64Of(const char* bytes, int32_t length) {
  std::vector<char> text(static_cast<size_t>(length) * 2 + 8);
  int32_t count = 0;
  Base64_Encode(bytes, length, text.data(), static_cast<int32_t>(text.size()), &count);
  return std::string(text.data(), static_cast<size_t>(count));
}

inline std::string Hex(const char* bytes, int32_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (int32_t k = 0; k < length; ++k) {
    text.push_back(digits[(static_cast<uint8_t>(bytes[k]) >> 4) & 15]);
    text.push_back(digits[static_cast<uint8_t>(bytes[k]) & 15]);
  }
  return text;
}

inline bool SilentLog(void*, const char*, ...) { return true; }

// The JSON text as a dictionary; its root, released by the caller.
inline void* LoadDictionary(const std::string& text, void** root) {
  Dictionary_Create(root);
  void* json = nullptr;
  JSON_Create(&json);
  JSON_SetDictionaryHandle(json, *root);
  JSON_LoadBuffer(json, text.data(), static_cast<int32_t>(text.size()));
  JSON_Release(&json);
  void* inner = nullptr;
  Dictionary_SkipRoot(*root, &inner);
  return inner;
}

// curl's configuration for the server's pieces/<name> of every name, each written to
// <outputFolder>/<name>: the peer's side of the same install.
inline void WriteCurlConfig(const benchnginx::Server& server, const std::vector<std::string>& names,
                            const std::string& outputFolder, const std::string& configPath) {
  std::ofstream curlConfig(configPath);
  for (const std::string& name : names) {
    curlConfig << "url = \"" << server.Url("pieces/" + name) << "\"\noutput = \"" << outputFolder << "/" << name
               << "\"\n";
  }
}

// curl's side of an install: the configuration's files fetched afresh into outputFolder with
// parallel transfers; false when curl failed.
inline bool RunCurlInstall(const std::string& configPath, const std::string& outputFolder, int32_t parallel) {
  std::filesystem::remove_all(outputFolder);
  std::filesystem::create_directories(outputFolder);
  return benchnginx::RunProgram({"curl", "-s", "--parallel", "--parallel-max", std::to_string(parallel), "--config",
                                 configPath}) == 0;
}

// The web client and the services a repository's sync runs on, as the host starts them, with
// parallel connections to one host; the application's storage settings (8 requests, a 32 MiB delta
// cache), whose root the caller releases through *app.
inline void* StartSyncClient(int32_t parallel, void** app) {
  benchnginx::StartWebClient();
  IOWorker_Init();
  ProxyResolver_SetFixedList("direct://");
  WebPool_SetMaxHostConnectionCount(parallel);
  Authenticate_SetEnabled(false);
  WebCache_Init();
  NotificationCenter_Init();
  const std::string appText = R"({"storage": {
      "partialExtension": ".tarnpartial", "lockDirectory": "", "systemBuffer": true, "skipTimestamp": true,
      "skipAttributes": false, "selfUpdate": false, "pieceFormat": "{targetInfoHash}/{targetDigest}.tarnpiece",
      "deltaFormat": "{sourceInfoHash}/{targetDigest}.tarndelta", "requests": 8, "fileCompletes": 4,
      "deltaCacheSize": 33554432}})";
  return LoadDictionary(appText, app);
}

// The transfers under way in the request pool while a phase ran, weighted by time: the pool's
// running count seen at each turn of the loop, held until the next turn.
struct TransfersInFlight {
  double weightedSum = 0;
  double seconds = 0;
  double Mean() const { return seconds > 0 ? weightedSum / seconds : 0; }
};

// Runs one phase of the repository to its end; false after ten minutes. With inFlight, the
// transfers under way are counted over the phase.
inline bool RunPhase(void* repo, uint32_t action, uint32_t stateBit, TransfersInFlight* inFlight = nullptr) {
  if (action == kRepositoryActionSync) Repository_SetSync(repo, true);
  if (action == kRepositoryActionRefresh) Repository_SetRefresh(repo, true);
  bool seen = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  auto sampled = std::chrono::steady_clock::now();
  int32_t running = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    Repository_Process(repo);
    EventQueue_Flush(nullptr);
    if (inFlight != nullptr) {
      auto now = std::chrono::steady_clock::now();
      double held = std::chrono::duration<double>(now - sampled).count();
      inFlight->weightedSum += held * running;
      inFlight->seconds += held;
      sampled = now;
      running = core::WebPool::Get().GetRunningCount();
    }
    uint32_t state = Repository_GetStateFlags(repo);
    if ((state & stateBit) != 0) seen = true;
    if (seen && (state & (stateBit | kRepositoryStateBusy)) == 0) return true;
    Thread_Wait(5);
  }
  return false;
}

// Refresh and sync of the repository the configuration text describes, under the application's
// storage settings; the bytes its remote storage read, or -1 when the sync did not end without errors.
// With inFlight, the transfers under way during the sync phase are counted.
inline int64_t Sync(void* app, const std::string& config, TransfersInFlight* inFlight = nullptr) {
  void* repo = nullptr;
  Repository_Create(&repo);
  Repository_SetLogCallback(repo, nullptr, SilentLog);
  Repository_SetConfigHandle(repo, app);
  Repository_SetCatalog(repo, false);
  void* root = nullptr;
  Repository_SetConfigDictionaryHandle(repo, LoadDictionary(config, &root));
  Dictionary_Release(&root);
  Repository_SetEventQueueHandle(repo, GlobalEventQueue);
  Repository_SetThreadId(repo, Thread_GetCurrentId());
  Repository_SetActive(repo, true);
  bool ended = RunPhase(repo, kRepositoryActionRefresh, kRepositoryStateRefreshing) &&
               RunPhase(repo, kRepositoryActionSync, kRepositoryStateSyncing, inFlight);
  int64_t bytes = -1;
  if (ended && Repository_GetErrorCount(repo) == 0) {
    void* status = nullptr;
    Dictionary_Create(&status);
    Repository_Dump(repo, status);
    Dictionary_GetInt64ByKey(status, "remoteReadBytes", &bytes);
    Dictionary_Release(&status);
  }
  Repository_Shutdown(repo);
  for (int pass = 0; pass < 2000 && !Repository_IsShutdown(repo); ++pass) {
    Repository_Process(repo);
    EventQueue_Flush(nullptr);
    Thread_Wait(2);
  }
  Repository_Release(&repo);
  return bytes;
}

}  // namespace benchrepository
