// Shared fixture of the document tests of the repository floor (alias and catalog): the web floor,
// the IO worker, the web cache and a folder served by nginx on loopback, with the main event queue
// flushed until a condition holds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/eventqueue.h"
#include "tests/web/web-test-support.h"
#include "web/webcache.h"
#include "web/webrequestpool.h"

namespace basetest {

// Flushes the main event queue until the condition holds (about 20 s at most).
template <typename Condition>
bool FlushUntil(Condition condition) {
  for (int round = 0; round < 4000; round++) {
    EventQueue_Flush(nullptr);
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class DocumentServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    workers_ = new webtest::IOWorkerScope();
    root_ = new TestTempDir();
    nginx_ = new webtest::NginxServer(root_->path());
  }
  static void TearDownTestSuite() {
    WebPool_Remove();
    delete nginx_;
    delete root_;
    delete workers_;
  }
  void SetUp() override {
    ASSERT_TRUE(nginx_->ok());
    EventQueue_Init();
    WebCache_Init();
  }
  void TearDown() override { WebCache_Remove(); }

  // Writes a document under the served folder and gives its loopback address.
  static std::string Serve(const std::string& name, const std::string& text) {
    TestWriteFile(root_->File(name), text);
    return nginx_->Url("/" + name);
  }
  static std::string Url(const std::string& name) { return nginx_->Url("/" + name); }

  webtest::WebFloor floor_;
  static webtest::IOWorkerScope* workers_;
  static TestTempDir* root_;
  static webtest::NginxServer* nginx_;
};

inline webtest::IOWorkerScope* DocumentServerTest::workers_ = nullptr;
inline TestTempDir* DocumentServerTest::root_ = nullptr;
inline webtest::NginxServer* DocumentServerTest::nginx_ = nullptr;

}  // namespace basetest
