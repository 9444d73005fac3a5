// Helpers of the download task tests: the loopback server of tests/workflow/servers with its
// request log, and one Download task driven through the engine to its end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/core/test-support.h"

namespace downloadtest {

// One request the server saw.
struct Served {
  std::string method;
  std::string range;  // "-" when none was asked
  int status = 0;
  int64_t sent = 0;   // body bytes written
};

// tests/workflow/servers/download_server.py on a free loopback port, stopped with the object.
class DownloadServer {
 public:
  DownloadServer();
  bool ok() const { return port_ > 0; }
  std::string Url(const std::string& pathAndQuery) const;
  // The requests made with that key so far, in order.
  std::vector<Served> Log(const std::string& key) const;

 private:
  std::unique_ptr<TestProgram> program_;
  int port_ = 0;
};

// A task of type Download with the given JSON arguments, started; its log lines are collected.
class DownloadRun {
 public:
  explicit DownloadRun(const std::string& argumentsJson);
  ~DownloadRun();
  DownloadRun(const DownloadRun&) = delete;
  DownloadRun& operator=(const DownloadRun&) = delete;

  void* task() const { return task_; }
  // The module object's instance id (the sender of "Download" notifications).
  std::string ModuleId() const;
  bool Completed() const;
  bool Successful() const;
  std::string Errors() const;
  // How many log lines hold the text.
  int Lines(const std::string& piece) const;
  // The lines that hold the text, from the text on.
  std::vector<std::string> LinesFrom(const std::string& piece) const;
  // A value of the task's status as JSON text ("-" when absent).
  std::string Status(const std::string& key) const;

 private:
  void* task_ = nullptr;
  std::vector<std::string> lines_;
};

// One pass of the service pump.
void PumpOnce();
// Passes (a few milliseconds apart) until done() holds; false after about 20 seconds.
bool PumpUntil(const std::function<bool()>& done);

}  // namespace downloadtest
