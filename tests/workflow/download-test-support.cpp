// Helpers of the download task tests: the loopback server and one Download task to its end.
#include "tests/workflow/download-test-support.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "engine/task.h"
#include "engine/workflowapp.h"
#include "tests/engine/engine-test-support.h"
#include "web/webrequest.h"
#include "workflow/download.h"

namespace downloadtest {

namespace {
// How long the constructor waits for the server's first output line, in milliseconds: 15000, so 15
// seconds.
constexpr int kServerStartMs = 15000;
}

DownloadServer::DownloadServer() {
  // The server runs under python3 with "--lifetime 300". The object holds the TestProgram, so the
  // server process lasts as long as this DownloadServer does.
  program_ = std::make_unique<TestProgram>(std::vector<std::string>{
      "/usr/bin/python3", std::string(TARNWELL_WORKFLOW_SERVERS_DIR) + "/download_server.py", "--lifetime", "300"});
  std::string line;
  // Only a first line that begins with "PORT " sets the port. For example "PORT 41234" gives
  // substr(5) = "41234" and port_ = 41234. No line, a late line or any other text leaves port_ at
  // 0, and ok() then reports false.
  if (program_->ReadLine(&line, kServerStartMs) && line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
}

std::string DownloadServer::Url(const std::string& pathAndQuery) const {
  return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
}

// Fetches /log for the key with one blocking request and parses its body. A key the server never
// saw yields an empty vector.
std::vector<Served> DownloadServer::Log(const std::string& key) const {
  void* request = nullptr;
  WebRequest_Create(&request);
  WebRequest_SetUrl(request, Url("/log?key=" + key).c_str());
  WebRequest_Perform(request);
  const void* body = nullptr;
  int32_t size = 0;
  WebRequest_GetBodyPtr(request, &body, &size);
  std::istringstream text(std::string(static_cast<const char*>(body != nullptr ? body : ""),
                                      static_cast<size_t>(size)));
  WebRequest_Release(&request);
  std::vector<Served> log;
  Served entry;
  while (text >> entry.method >> entry.range >> entry.status >> entry.sent) log.push_back(entry);
  return log;
}

// The name and the log callback are set before Task_Start so that lines_ collects every line the
// task logs from its first. The arguments and the Download interface must also be in place before
// the start.
DownloadRun::DownloadRun(const std::string& argumentsJson) {
  Task_Create(&task_);
  Task_SetName(task_, "download");
  Task_SetLogCallback(task_, &lines_, TestCollectLogLine);
  enginetest::SetArguments(task_, argumentsJson.c_str());
  Task_SetInterface(task_, &Download_INTERFACE);
  Task_Start(task_);
}

DownloadRun::~DownloadRun() {
  // With DL_DEBUG set in the environment, the collected lines go to stderr before the release.
  // This shows what a failing test's task logged.
  if (getenv("DL_DEBUG") != nullptr)
    for (const std::string& line : lines_) fprintf(stderr, "  | %s\n", line.c_str());
  Task_Release(&task_);
  // The pool hands transfers over through the main queue at any time, so the queue is never
  // waited empty: a few passes deliver what the release queued.
  for (int round = 0; round < 20; ++round) {
    // The loop makes 20 passes about 2 ms apart, roughly 40 ms in all, for anything the release
    // queued.
    PumpOnce();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string DownloadRun::ModuleId() const {
  void* module = nullptr;
  Task_GetInterfaceHandle(task_, &module);
  // The class header leads the record, so the handle reads as its instance id.
  return module != nullptr ? static_cast<const char*>(module) : "";
}

bool DownloadRun::Completed() const { return Task_IsCompleted(task_); }

// Before the task completes there is no complete dictionary, so this is false. It is true only
// when that dictionary exists and holds a boolean "successful" that is true. A missing key or a
// key of another type also gives false.
bool DownloadRun::Successful() const {
  void* result = nullptr;
  bool successful = false;
  return Task_GetCompleteDictionaryHandle(task_, &result) && result != nullptr &&
         Dictionary_GetBooleanByKey(result, "successful", &successful) && successful;
}

std::string DownloadRun::Errors() const { return enginetest::TaskErrorIds(task_); }

int DownloadRun::Lines(const std::string& piece) const { return static_cast<int>(LinesFrom(piece).size()); }

std::vector<std::string> DownloadRun::LinesFrom(const std::string& piece) const {
  std::vector<std::string> found;
  for (const std::string& line : lines_) {
    size_t at = line.find(piece);
    if (at != std::string::npos) found.push_back(line.substr(at));
  }
  return found;
}

std::string DownloadRun::Status(const std::string& key) const {
  void* status = nullptr;
  Task_GetStatusDictionaryHandle(task_, &status);
  DictionaryType type = kDictionaryTypeUnknown;
  // A missing status dictionary and an absent key both give "-". Types not handled below, such as
  // lists or dictionaries, give "?".
  if (status == nullptr || !Dictionary_GetTypeByKey(status, key.c_str(), &type)) return "-";
  switch (type) {
    case kDictionaryTypeString: {
      const char* text = nullptr;
      Dictionary_GetStringPtrByKey(status, key.c_str(), &text);
      // The string comes back as its plain text, without JSON quotes.
      return text != nullptr ? text : "";
    }
    case kDictionaryTypeInt64: {
      int64_t value = 0;
      Dictionary_GetInt64ByKey(status, key.c_str(), &value);
      return std::to_string(value);
    }
    case kDictionaryTypeFloat64: {
      double value = 0;
      Dictionary_GetFloat64ByKey(status, key.c_str(), &value);
      std::ostringstream text;
      // The stream's default format applies, six significant digits, so 1.0/3.0 reads "0.333333"
      // and 2.0 reads "2".
      text << value;
      return text.str();
    }
    case kDictionaryTypeBoolean: {
      bool value = false;
      Dictionary_GetBooleanByKey(status, key.c_str(), &value);
      return value ? "true" : "false";
    }
    default:
      return "?";
  }
}

void PumpOnce() {
  // Events waiting on the queue are delivered first, then the workflow app gets its processing
  // pass.
  EventQueue_Flush(nullptr);
  WorkflowApp_Process();
}

bool PumpUntil(const std::function<bool()>& done) {
  // At most 4000 passes with a 5 ms sleep after each one make about 20 seconds plus the pumping
  // time. done() is checked only after a pump, so a condition that already holds still costs one
  // pass.
  for (int round = 0; round < 4000; ++round) {
    PumpOnce();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace downloadtest
