// The core script classes on real services, driven as a page drives them: through interop by
// instance id, with script observers delivered to the page's execute function. A child process
// with its pipes, a file hashed in the background, notifications fired from a script and observed
// natively, and files in a temporary folder.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/dictionary.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/memstream.h"
#include "core/notification.h"
#include "core/process.h"
#include "tests/core/interop-test-support.h"
#include "tests/core/test-support.h"
#include "tests/engine/json-text.h"
#include "tests/web/web-test-support.h"
#include "web/coreinterop.h"

namespace {

// A page: its script callbacks, as the records of the batches its execute function received.
struct Page {
  struct Record {
    std::string callbackId;
    std::string notification;
    std::string info;    // JSON
    std::string buffer;  // info.buffer decoded from Base64, for Pipe.Read
  };
  std::vector<Record> records;

  static bool Execute(void* user, const char*, const char* batch) {
    auto* page = static_cast<Page*>(user);
    void* root = nullptr;
    if (!JSON_CreateDictionaryFromText(batch, &root)) return false;
    void* list = nullptr;
    Dictionary_SkipRootContainer(root, &list);
    void* item = nullptr;
    for (bool more = Dictionary_ItemGetFirst(list, &item); more && item != nullptr;
         more = Dictionary_ItemGetNext(list, item, &item)) {
      void* call = nullptr;
      if (!Dictionary_ItemGetDictionaryHandle(list, item, &call)) continue;
      Record record;
      char text[256] = "";
      if (Dictionary_GetStringByKey(call, "callbackId", text, sizeof text)) record.callbackId = text;
      if (Dictionary_GetStringByKey(call, "notification", text, sizeof text)) record.notification = text;
      void* info = nullptr;
      if (Dictionary_GetDictionaryByKey(call, "info", &info)) {
        record.info = enginetest::ToJson(info);
        const char* encoded = nullptr;
        if (Dictionary_GetStringPtrByKey(info, "buffer", &encoded)) {
          std::string bytes(strlen(encoded) + 4, '\0');
          int32_t count = 0;
          Base64_Decode(encoded, static_cast<int32_t>(strlen(encoded)), bytes.data(),
                        static_cast<int32_t>(bytes.size()), &count);
          record.buffer.assign(bytes.data(), static_cast<size_t>(count));
        }
      }
      page->records.push_back(record);
    }
    Dictionary_Release(&root);
    return true;
  }
  bool Has(const std::string& callbackId) const {
    for (const Record& record : records)
      if (record.callbackId == callbackId) return true;
    return false;
  }
  std::string Buffers(const std::string& callbackId) const {
    std::string bytes;
    for (const Record& record : records)
      if (record.callbackId == callbackId) bytes += record.buffer;
    return bytes;
  }
  std::string LastInfo(const std::string& callbackId) const {
    for (auto it = records.rbegin(); it != records.rend(); ++it)
      if (it->callbackId == callbackId) return it->info;
    return "";
  }
};

// Hands the real factory's answers on, keeping the object made for each TWL.Process instance so
// the test can wire the host's pipes to it, as a process task would.
std::map<std::string, void*>* g_processes = nullptr;

bool SpyCreateInstance(const char* className, char* id, int32_t idSize, void* caller, void* context,
                       InteropInvokeCallback* invoke, InteropReleaseCallback* release, InteropProcessCallback* process,
                       void** handle) {
  if (!CoreInterop_CreateInstance(className, id, idSize, caller, context, invoke, release, process, handle))
    return false;
  if (g_processes != nullptr && strcmp(className, "TWL.Process") == 0) (*g_processes)[id] = *handle;
  return true;
}

class CoreServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_processes = &processes_;
    module_ = Interop_Add("Core", CoreInterop_Init, CoreInterop_Remove, SpyCreateInstance, CoreInterop_SetOverride,
                          CoreInterop_SetOption);
    ASSERT_NE(module_, nullptr);
    center_ = Create("TWL.NotificationCenter");
    ASSERT_FALSE(center_.empty());
  }
  void TearDown() override {
    Interop_RemoveInstancesActiveInRequester(nullptr);
    g_processes = nullptr;
  }

  std::string Create(const char* className) {
    char id[kInteropIdSize] = "";
    if (!Interop_DispatchCreateInstance(className, id, sizeof id, &page_, &page_,
                                        reinterpret_cast<void*>(Page::Execute)))
      return "";
    return id;
  }
  // A call as the page makes it; the reply's "returnValue" as ReturnValueText writes it.
  std::string Call(const std::string& id, const std::string& request) {
    MemoryStream reply = nullptr;
    MemoryStream_Create(&reply);
    MemoryStream_SetAutoGrow(reply, true);
    std::string answer = "<refused>";
    if (Interop_DispatchInvokeJSONForRequester(&page_, id.c_str(), request.c_str(), reply)) {
      void* bytes = nullptr;
      MemoryStream_GetPointer(reply, &bytes);
      std::string text(static_cast<const char*>(bytes), MemoryStream_GetUsed(reply));
      MemoryStream_ReleasePointer(reply, &bytes);
      void* root = nullptr;
      if (JSON_CreateDictionaryFromText(text.c_str(), &root)) {
        void* object = nullptr;
        Dictionary_SkipRoot(root, &object);
        answer = interoptest::ReturnValueText(object);
        Dictionary_Release(&root);
      }
    }
    MemoryStream_Release(&reply);
    return answer;
  }
  void Observe(const char* type, const char* notification, const std::string& sender, const char* callbackId) {
    ASSERT_EQ(
        Call(center_, std::string(R"({"method":"addInstanceObserver","type":")") + type + R"(","notification":")" +
                          notification + R"(","sender":")" + sender + R"(","callbackId":")" + callbackId + "\"}"),
        "true");
  }
  // The host wires a pipe instance to the process's standard stream.
  static void Wire(void* process, bool (*set)(void*, void*), const std::string& pipeId) {
    void* stream = nullptr;
    Dictionary_Create(&stream);
    Dictionary_SetStringByKey(stream, "instanceId", pipeId.c_str());
    EXPECT_TRUE(set(process, stream));
    Dictionary_Release(&stream);
  }

  webtest::WebFloor floor_;
  interoptest::ScopedServices services_;
  TestTempDir folder_;
  std::map<std::string, void*> processes_;
  InteropModule module_ = nullptr;
  Page page_;
  std::string center_;
};

// A child with its standard input and output on the page's pipes: the page writes its input and
// reads its output through Pipe.Read, and sees Process.Complete.
TEST_F(CoreServicesTest, ChildProcessWithItsPipes) {
  std::string process = Create("TWL.Process");
  std::string input = Create("TWL.Pipe");
  std::string output = Create("TWL.Pipe");
  ASSERT_EQ(processes_.count(process), 1u);
  Wire(processes_[process], Process_SetStdin, input);
  Wire(processes_[process], Process_SetStdout, output);
  EXPECT_EQ(Call(process, R"({"method":"getStdout"})"), "{instanceId}");
  Observe("Pipe", "Read", output, "out");
  Observe("Process", "Complete", process, "done");

  EXPECT_EQ(Call(process, R"({"method":"setApplicationName","applicationName":"/usr/bin/head"})"), "true");
  EXPECT_EQ(Call(process, R"({"method":"setArguments","arguments":"-c 4"})"), "true");
  EXPECT_EQ(Call(process, R"({"method":"launch"})"), "true");
  std::string childId = Call(process, R"({"method":"getId"})");
  EXPECT_NE(childId, "0");
  EXPECT_EQ(Call(input, R"({"method":"write","buffer":"ping and more"})"), "13");
  ASSERT_TRUE(interoptest::PumpUntil([&] { return page_.Has("done") && page_.Buffers("out") == "ping"; }))
      << page_.Buffers("out");
  EXPECT_NE(page_.LastInfo("done").find(R"("successful":true)"), std::string::npos) << page_.LastInfo("done");
}

struct LaunchCase {
  const char* label;
  const char* settings;  // extra setter calls as JSON requests, one per line
  const char* output;    // what the child writes; "" when it must not run
  bool successful;
};

// No shell reads the arguments, and a program that fails its configured digest never runs.
TEST_F(CoreServicesTest, LaunchesUseNoShellAndCheckTheProgram) {
  std::string marker = folder_.File("made-by-a-shell");
  std::string arguments = "a;b $(touch " + marker + ") `touch " + marker + "` | cat";
  const LaunchCase cases[] = {
      {"shell syntax stays text", "", nullptr, true},
      {"wrong digest", R"({"method":"setSHA1","sHA1":"0000000000000000000000000000000000000000"})", "", false},
  };
  int round = 0;
  for (const LaunchCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::string process = Create("TWL.Process");
    std::string output = Create("TWL.Pipe");
    Wire(processes_[process], Process_SetStdout, output);
    std::string out = "out" + std::to_string(round);
    std::string done = "done" + std::to_string(round++);
    Observe("Pipe", "Read", output, out.c_str());
    Observe("Process", "Complete", process, done.c_str());
    EXPECT_EQ(Call(process, R"({"method":"setApplicationName","applicationName":"/bin/echo"})"), "true");
    EXPECT_EQ(Call(process, R"({"method":"setArguments","arguments":")" + arguments + "\"}"), "true");
    if (c.settings[0] != 0) {
      EXPECT_EQ(Call(process, c.settings), "true");
    }
    EXPECT_EQ(Call(process, R"({"method":"launch"})"), "true");
    ASSERT_TRUE(interoptest::PumpUntil([&] { return page_.Has(done); }));
    EXPECT_NE(page_.LastInfo(done).find(c.successful ? R"("successful":true)" : R"("successful":false)"),
              std::string::npos)
        << page_.LastInfo(done);
    if (c.output == nullptr) {
      ASSERT_TRUE(interoptest::PumpUntil([&] { return page_.Buffers(out).find('\n') != std::string::npos; }));
      EXPECT_EQ(page_.Buffers(out), arguments + "\n");
    } else {
      EXPECT_EQ(page_.Buffers(out), c.output);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// A 1 MiB file is hashed a chunk per pass of the interop pump; the page learns the digest from
// HashFile.Complete and from getDigest.
TEST_F(CoreServicesTest, FileHashedInTheBackground) {
  std::string content(1 << 20, '\0');
  for (size_t index = 0; index < content.size(); ++index) content[index] = static_cast<char>(index * 7 + 3);
  std::string path = folder_.File("big.bin");
  TestWriteFile(path, content);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  ASSERT_EQ(EVP_Digest(content.data(), content.size(), digest, &digestLength, EVP_sha1(), nullptr), 1);
  std::string expected = TestHex(std::string_view(reinterpret_cast<const char*>(digest), digestLength));

  std::string hasher = Create("TWL.HashFile");
  Observe("HashFile", "Complete", hasher, "hashed");
  EXPECT_EQ(Call(hasher, R"({"method":"setPath","path":")" + path + "\"}"), "true");
  EXPECT_EQ(Call(hasher, R"({"method":"setAlgorithm","algorithm":"SHA1"})"), "true");
  EXPECT_EQ(Call(hasher, R"({"method":"start"})"), "true");
  // Nothing is hashed inside the call: the work waits for the pump.
  EXPECT_EQ(Call(hasher, R"({"method":"getBytesLeft"})"), std::to_string(content.size()));
  ASSERT_TRUE(interoptest::PumpUntil([&] { return page_.Has("hashed"); }));
  EXPECT_NE(page_.LastInfo("hashed").find(expected), std::string::npos) << page_.LastInfo("hashed");
  EXPECT_EQ(Call(hasher, R"({"method":"getDigest"})"), "\"" + expected + "\"");
  EXPECT_EQ(Call(hasher, R"({"method":"getBytesLeft"})"), "0");
}

// Notifications fired by a script reach native observers: at once, or on the next pass after a delay.
TEST_F(CoreServicesTest, NotificationFromAScriptObservedNatively) {
  struct Seen {
    std::vector<std::string> deliveries;
    static bool Record(void* user, const char* type, const char* notification, const char* sender, void* info) {
      if (strcmp(type, "Script") != 0) return true;
      static_cast<Seen*>(user)->deliveries.push_back(std::string(notification) + " " + sender + " " +
                                                     enginetest::ToJson(info));
      return true;
    }
  } seen;
  NotificationCenter_AddObserver(nullptr, nullptr, &seen, Seen::Record);
  EXPECT_EQ(Call(center_,
                 R"({"method":"fire","type":"Script","notification":"Hello","sender":"page-1","info":"{\"n\": 7}"})"),
            "true");
  ASSERT_EQ(seen.deliveries.size(), 1u);
  EXPECT_EQ(seen.deliveries[0], R"(Hello page-1 {"n":7})");
  EXPECT_EQ(
      Call(
          center_,
          R"({"method":"fireAfterDelay","type":"Script","notification":"Later","sender":"page-1","delay":0,"info":"{\"n\": 8}"})"),
      "true");
  EXPECT_EQ(seen.deliveries.size(), 1u) << "delivered by the pump, not inside the call";
  ASSERT_TRUE(interoptest::PumpUntil([&] { return seen.deliveries.size() == 2; }));
  EXPECT_EQ(seen.deliveries[1], R"(Later page-1 {"n":8})");
  // A script observer of the same page hears it too.
  Observe("Script", "Again", "page-1", "again");
  EXPECT_EQ(Call(center_, R"({"method":"fire","type":"Script","notification":"Again","sender":"page-1","info":"{}"})"),
            "true");
  ASSERT_TRUE(interoptest::PumpUntil([&] { return page_.Has("again"); }));
  NotificationCenter_RemoveObserver(nullptr, nullptr, &seen, Seen::Record);
}

// Files through the page's TWL.FileSystem, on the real file system in a temporary folder.
TEST_F(CoreServicesTest, FilesInATemporaryFolder) {
  std::string files = Create("TWL.FileSystem");
  std::string root = folder_.path();
  TestWriteFile(folder_.File("source.txt"), "twelve bytes");
  EXPECT_EQ(Call(files, R"({"method":"directoryCreate","path":")" + root + R"(/one/two"})"), "0");
  EXPECT_TRUE(std::filesystem::is_directory(root + "/one/two"));
  EXPECT_EQ(Call(files, R"({"method":"fileCopy","sourceFilename":")" + root + R"(/source.txt","targetFilename":")" +
                            root + R"(/one/two/copy.txt","failIfExists":true})"),
            "true");
  EXPECT_EQ(TestReadFile(root + "/one/two/copy.txt"), "twelve bytes");
  EXPECT_EQ(Call(files, R"({"method":"fileGetSize","path":")" + root + R"(/one/two/copy.txt"})"), "12");
  EXPECT_EQ(Call(files, R"({"method":"directoryIsEmpty","path":")" + root + R"(/one/two"})"), "false");
  EXPECT_EQ(Call(files, R"({"method":"fileErase","path":")" + root + R"(/one/two/copy.txt"})"), "0");
  EXPECT_FALSE(std::filesystem::exists(root + "/one/two/copy.txt"));
  EXPECT_EQ(Call(files, R"({"method":"directoryErase","path":")" + root + R"(/one"})"), "0");
  EXPECT_FALSE(std::filesystem::exists(root + "/one"));
  EXPECT_TRUE(std::filesystem::exists(root + "/source.txt"));
}

}  // namespace
