// Tests of child processes: the notifications of a launch (Start, one Ready, Complete with the exit
// code), the SHA-1 and signature checks and the descriptor they share with the launch (a program
// replaced after its check is not what runs), the fail-closed signature check without a checker,
// launch flags and routes, arguments that no shell reads, standard streams on pipe objects.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/authenticate.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/hashfile.h"
#include "core/linux/platform-info.h"
#include "core/linux/platform-launch.h"
#include "core/linux/platform.h"
#include "core/linux/privilegedtask.h"
#include "core/pipe.h"
#include "core/process.h"
#include "core/str.h"
#include "tests/core/fs-test-support.h"
#include "tests/core/interop-test-support.h"
#include "tests/core/notification-recorder.h"
#include "tests/core/test-support.h"

namespace {

using fstest::LogCapture;
using fstest::ReadWhole;
using fstest::WriteWhole;
using notificationtest::Recorded;
using notificationtest::Recorder;

// Polls are 1 ms apart; a child that never ends fails the test instead of hanging it.
constexpr int kWaitSteps = 10000;

// An argument text whose fields a shell would expand or split, and the arguments it must give.
constexpr const char* kTrickyArguments = R"text("$(id -un)" "two  words" ;echo `id` '$HOME')text";
// The five argv entries that kTrickyArguments must yield. Double quotes group words and are
// dropped, the double blank inside them stays, and no command substitution or variable expansion
// happens.
const std::vector<std::string> kTrickyFields = {"$(id -un)", "two  words", ";echo", "`id`", "$HOME"};

std::string Sha1Of(const std::string& path) {
  // The buffer is sized for the digest text that HashFile_QuickString writes.
  char text[kHashFileDigestTextSize] = "";
  HashFile_QuickString(&SHA1_INTERFACE, path.c_str(), text, sizeof(text));
  return text;
}

std::string Upper(std::string text) {
  // Casts to unsigned char before toupper, because passing a negative char to toupper is undefined
  // behaviour.
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

// Writes a shell script with a #!/bin/sh first line and mode 0755, so it can be run directly as a
// program.
void WriteScript(const std::string& path, const std::string& body) {
  WriteWhole(path, "#!/bin/sh\n" + body + "\n");
  chmod(path.c_str(), 0755);
}

// Puts new content at path in one step (a new file renamed over the old name), as an attacker
// replacing a program would.
void ReplaceWithScript(const std::string& path, const std::string& body) {
  // The content is staged under a new name and then renamed over path. rename only swaps the
  // directory entry, so a descriptor opened on the old file still reads the old content. The tests
  // rely on this.
  std::string staged = path + ".staged";
  WriteScript(staged, body);
  std::filesystem::rename(staged, path);
}

// ---- A recording code-signature check ---------------------------------------------------------

struct FakeCheck {
  // The result the fake check reports through its complete callback.
  bool answer = true;
  // Runs inside Start, after the content has been recorded and before the result is set.
  std::function<void()> duringCheck;
  // What the check was given and saw.
  std::vector<std::string> storeNames;
  // The number of store references currently held by the process and its checkers. It must be back
  // to 0 once everything is released.
  int storeReferences = 0;
  // The number of fake checkers created and not yet deleted.
  int checkers = 0;
  std::string sourcePath;
  // Starts at -2 so that "Start never ran" can be told apart from -1, which means no descriptor
  // was set.
  int32_t descriptor = -2;
  std::string checkedContent;
};
// Points at the installed ScopedFakeCheck's record. The plain functions of kFakeCheck reach the
// record only through this pointer.
FakeCheck* g_fake = nullptr;
// Only the address matters: it is the store handle that FakeStoreGet hands out.
int g_storeToken = 0;

// State of one fake checker. finished is set by Start and cleared by the next Process, which
// reports the result.
struct FakeAuthenticator {
  void* user = nullptr;
  AuthenticateAsyncCompleteFunction complete = nullptr;
  void* store = nullptr;
  std::string path;
  int32_t descriptor = -1;
  bool finished = false;
  bool result = false;
};

// Reads what the checker would see. pread reads from offset 0 without moving the descriptor's own
// file offset, so the launch that later uses the same descriptor is unaffected. With no
// descriptor, it reads the path.
std::string ContentOf(int32_t descriptor, const std::string& path) {
  if (descriptor < 0) return ReadWhole(path);
  std::string content;
  char buffer[4096];
  off_t offset = 0;
  ssize_t got = 0;
  while ((got = pread(descriptor, buffer, sizeof(buffer), offset)) > 0) {
    content.append(buffer, static_cast<size_t>(got));
    offset += got;
  }
  return content;
}

void* FakeStoreGet(const char* name) {
  // Records the name that was asked for. Each call hands out one more reference to the token.
  g_fake->storeNames.push_back(name);
  g_fake->storeReferences++;
  return &g_storeToken;
}
bool FakeStoreRelease(void** store) {
  // Only a non-null store counts as a reference, and the handle is always cleared.
  if (*store != nullptr) g_fake->storeReferences--;
  *store = nullptr;
  return true;
}
bool FakeCreate(void** authenticator) {
  *authenticator = new FakeAuthenticator();
  g_fake->checkers++;
  return true;
}
bool FakeDelete(void** authenticator) {
  auto* self = static_cast<FakeAuthenticator*>(*authenticator);
  // Deleting a checker also drops its store reference.
  FakeStoreRelease(&self->store);
  delete self;
  g_fake->checkers--;
  *authenticator = nullptr;
  return true;
}
// Drops the store held so far before counting the new one, so setting the same store twice does
// not inflate the count.
bool FakeSetStore(void* authenticator, void* store) {
  auto* self = static_cast<FakeAuthenticator*>(authenticator);
  FakeStoreRelease(&self->store);
  if (store != nullptr) g_fake->storeReferences++;
  self->store = store;
  return true;
}
bool FakeSetComplete(void* authenticator, void* user, AuthenticateAsyncCompleteFunction function) {
  auto* self = static_cast<FakeAuthenticator*>(authenticator);
  self->user = user;
  self->complete = function;
  return true;
}
bool FakeSetPath(void* authenticator, const char* path) {
  static_cast<FakeAuthenticator*>(authenticator)->path = path;
  return true;
}
bool FakeGetPath(void* authenticator, char* buffer, int32_t size) {
  String_CopyLength(buffer, static_cast<FakeAuthenticator*>(authenticator)->path.c_str(), size);
  return true;
}
bool FakeSetDescriptor(void* authenticator, int32_t descriptor) {
  static_cast<FakeAuthenticator*>(authenticator)->descriptor = descriptor;
  return true;
}
// Checks at once (the real check runs on a thread) and reports on the next Process.
bool FakeStart(void* authenticator) {
  // The path, descriptor and content are recorded before duringCheck runs, so a replacement made
  // during the check cannot change what was recorded.
  auto* self = static_cast<FakeAuthenticator*>(authenticator);
  g_fake->sourcePath = self->path;
  g_fake->descriptor = self->descriptor;
  g_fake->checkedContent = ContentOf(self->descriptor, self->path);
  if (g_fake->duringCheck) g_fake->duringCheck();
  self->result = g_fake->answer;
  self->finished = true;
  return true;
}
bool FakeProcess(void* authenticator) {
  auto* self = static_cast<FakeAuthenticator*>(authenticator);
  // finished is cleared before the callback, so exactly one completion is reported per Start
  // however often Process is polled.
  if (!self->finished) return true;
  self->finished = false;
  self->complete(self, self->user, self->result);
  return true;
}

// The recording check as an asynchronous authentication interface. Designated initializers put
// each fake in its slot.
constexpr AuthenticateAsyncInterface kFakeCheck = {
    .Create = FakeCreate,
    .Delete = FakeDelete,
    .SetCertStoreHandle = FakeSetStore,
    .SetCompleteCallback = FakeSetComplete,
    .SetSourcePath = FakeSetPath,
    .GetSourcePath = FakeGetPath,
    .SetSourceDescriptor = FakeSetDescriptor,
    .Start = FakeStart,
    .Process = FakeProcess,
    .CertStoreGet = FakeStoreGet,
    .CertStoreRelease = FakeStoreRelease,
};

// Installs the recording check for a scope.
class ScopedFakeCheck {
 public:
  // g_fake is set before the interface is installed, and the interface is removed before g_fake is
  // cleared. This way no fake callback runs while the pointer is null.
  ScopedFakeCheck() {
    g_fake = &fake;
    Authenticate_SetAsyncInterface(&kFakeCheck);
  }
  ~ScopedFakeCheck() {
    Authenticate_SetAsyncInterface(nullptr);
    g_fake = nullptr;
  }
  ScopedFakeCheck(const ScopedFakeCheck&) = delete;
  ScopedFakeCheck& operator=(const ScopedFakeCheck&) = delete;
  FakeCheck fake;
};

// ---- The process under test ------------------------------------------------------------------

class ProcessObject {
 public:
  // The recorder is keyed to this process's instance id, so it keeps only this object's Start,
  // Ready and Complete notifications.
  ProcessObject() {
    Process_Create(&process_);
    char id[kInstanceIdSize] = "";
    Process_GetInstanceId(process_, id, sizeof(id));
    recorder_ = std::make_unique<Recorder>("Process", std::vector<std::string>{"Start", "Ready", "Complete"}, id);
  }
  ~ProcessObject() {
    recorder_.reset();
    if (process_ != nullptr) Process_Release(&process_);
  }
  ProcessObject(const ProcessObject&) = delete;
  ProcessObject& operator=(const ProcessObject&) = delete;
  void* get() const { return process_; }
  Recorder& recorder() { return *recorder_; }
  // Returns -1 when the state cannot be read.
  int32_t State() const {
    int32_t state = -1;
    Process_GetState(process_, &state);
    return state;
  }
  int32_t Id() const {
    int32_t id = 0;
    Process_GetId(process_, &id);
    return id;
  }
  // Polls until the n-th Process.Complete; false when it did not come.
  bool PollUntilComplete(int count = 1) {
    // At most kWaitSteps polls, about ten seconds. It sleeps only while the awaited Complete is
    // still missing, and count lets a second launch wait for the second Complete.
    for (int step = 0; step < kWaitSteps && recorder_->Count("Complete") < count; ++step) {
      Process_Process(process_);
      if (recorder_->Count("Complete") < count) Platform_SleepMS(1);
    }
    return recorder_->Count("Complete") >= count;
  }
  // Formats the last Complete as "<successful> <exitCode>", for example "true 3" or "false 0".
  std::string Outcome() const {
    const Recorded* complete = recorder_->Last("Complete");
    if (complete == nullptr) return "(no Complete)";
    return complete->Value("successful") + " " + complete->Value("exitCode");
  }

 private:
  void* process_ = nullptr;
  std::unique_ptr<Recorder> recorder_;
};

class PipeObject {
 public:
  // The direction given here is only a start. SetStdout and SetStdin set it again for the stream
  // they attach to.
  explicit PipeObject(bool isIn) {
    Pipe_Create(&pipe_);
    Pipe_SetIsIn(pipe_, isIn);
  }
  ~PipeObject() {
    if (dictionary_ != nullptr) Dictionary_Release(&dictionary_);
    Pipe_Release(&pipe_);
  }
  PipeObject(const PipeObject&) = delete;
  PipeObject& operator=(const PipeObject&) = delete;
  void* get() const { return pipe_; }
  std::string Id() const {
    char id[kInstanceIdSize] = "";
    Pipe_GetInstanceId(pipe_, id, sizeof(id));
    return id;
  }
  // {"instanceId": id}, for the standard-stream setters.
  void* Dictionary() {
    // Rebuilt on each call, and the previous dictionary is released. The object owns the one it
    // returns until the next call or its destruction.
    if (dictionary_ != nullptr) Dictionary_Release(&dictionary_);
    Dictionary_Create(&dictionary_);
    Dictionary_SetStringByKey(dictionary_, "instanceId", Id().c_str());
    return dictionary_;
  }
  // Reads until Pipe_Read fails or reports zero bytes.
  std::string ReadAll() {
    std::string text;
    char buffer[4096];
    int32_t count = 0;
    while (Pipe_Read(pipe_, buffer, sizeof(buffer), &count) && count > 0) text.append(buffer, static_cast<size_t>(count));
    return text;
  }
 private:
  void* pipe_ = nullptr;
  void* dictionary_ = nullptr;
};


// Stands in for the elevation test: it always reports "not elevated" and succeeds.
bool AnswerNotElevated(bool* elevated) {
  *elevated = false;
  return true;
}

// Every test launches as a process that is not elevated (so a launch without flags is a plain
// one, also for root in CI), with signature checking on and no checker installed.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Platform_SetIsElevatedOverride(AnswerNotElevated);
    // Signature checking is on, and Authenticate has no async interface installed unless a test
    // installs ScopedFakeCheck.
    Authenticate_SetEnabled(true);
  }
  void TearDown() override {
    Authenticate_SetEnabled(true);
    Platform_SetIsElevatedOverride(nullptr);
    // Clears an elevator path set by a test, so later tests launch without it.
    PrivilegedTask_SetElevatorPath(nullptr);
  }

  // A script at path that touches the marker file and exits with code.
  std::string MarkingScript(const std::string& name, int code) {
    std::string path = temp_.File(name);
    // The marker path is wrapped in single quotes, so the shell reads the temporary path
    // literally.
    WriteScript(path, "touch '" + marker_ + "'\nexit " + std::to_string(code));
    return path;
  }
  bool Ran() const { return std::filesystem::exists(marker_); }

  interoptest::ScopedServices services_;
  TestTempDir temp_;
  // temp_ is declared before marker_, so it already exists when this initializer asks it for a
  // file name.
  std::string marker_ = temp_.File("ran");
};

// ---- The notifications of a launch -----------------------------------------------------------

void ReadExitCodeInComplete(void* user, const Recorded& entry) {
  // Runs as each notification is recorded. It reads the exit code during Complete, while the
  // process still follows its child.
  auto* seen = static_cast<std::pair<void*, int32_t>*>(user);
  if (entry.name == "Complete") Process_GetExitCode(seen->first, &seen->second);
}

TEST_F(ProcessTest, ExitCodeThreeAfterOneReady) {
  ProcessObject process;
  PipeObject input(false);
  // Attaching the pipe as stdin makes the child block on "read" until the test writes a line.
  ASSERT_TRUE(Process_SetStdin(process.get(), input.Dictionary()));
  Process_SetApplicationName(process.get(), "/bin/sh");
  // The double quotes make "read line; exit 3" one argument to -c.
  Process_SetArguments(process.get(), "-c \"read line; exit 3\"");
  std::pair<void*, int32_t> seen{process.get(), -1};
  process.recorder().SetReaction(ReadExitCodeInComplete, &seen);

  ASSERT_TRUE(Process_Launch(process.get()));
  // Launch itself sends only Start. Ready and Complete come from later Process_Process calls.
  EXPECT_EQ(process.recorder().Names(), "Start");
  EXPECT_EQ(process.State(), kProcessStateRunning);
  EXPECT_TRUE(Pipe_IsOpen(input.get())) << "a closed pipe is started by the launch";
  int32_t childId = process.Id();
  EXPECT_GT(childId, 0);

  // The child waits for its input, so it is surely running once the time has passed.
  Platform_SleepMS(300);
  EXPECT_TRUE(Process_Process(process.get()));
  ASSERT_EQ(process.recorder().Names(), "Start Ready");
  EXPECT_EQ(process.recorder().Last("Ready")->Value("id"), std::to_string(childId));
  // Further polls must not send Ready again.
  for (int poll = 0; poll < 5; ++poll) Process_Process(process.get());
  EXPECT_EQ(process.recorder().Count("Ready"), 1);

  int32_t written = 0;
  // Writing a line ends the child's read, so it exits with 3.
  ASSERT_TRUE(Pipe_Write(input.get(), "go\n", 3, &written));
  ASSERT_TRUE(process.PollUntilComplete());
  EXPECT_EQ(process.recorder().Names(), "Start Ready Complete");
  EXPECT_EQ(process.Outcome(), "true 3");
  EXPECT_EQ(seen.second, 3) << "the child is still followed during Process.Complete";
  EXPECT_EQ(process.State(), kProcessStateIdle);
  int32_t code = -1;
  // Once the run has ended, GetExitCode fails and writes 0.
  EXPECT_FALSE(Process_GetExitCode(process.get(), &code)) << "no child is followed after the end";
  EXPECT_EQ(code, 0);
  double seconds = 0;
  Process_GetRunningTime(process.get(), &seconds);
  // The child lived at least through the 300 ms sleep, so the running time is at least 0.25 s.
  EXPECT_GE(seconds, 0.25);
}

// Even a child that exits at once gets exactly one Ready before its Complete. The same object then
// launches again and repeats the sequence.
TEST_F(ProcessTest, AChildEndingAtOnceGetsOneReady) {
  ProcessObject process;
  Process_SetApplicationName(process.get(), "/bin/sh");
  Process_SetArguments(process.get(), "-c \"exit 7\"");
  for (int launch = 1; launch <= 2; ++launch) {
    SCOPED_TRACE("launch " + std::to_string(launch));
    ASSERT_TRUE(Process_Launch(process.get()));
    int32_t childId = process.Id();
    ASSERT_TRUE(process.PollUntilComplete(launch));
    for (int poll = 0; poll < 5; ++poll) Process_Process(process.get());
    EXPECT_EQ(process.recorder().Count("Start"), launch);
    EXPECT_EQ(process.recorder().Count("Ready"), launch);
    EXPECT_EQ(process.recorder().Count("Complete"), launch);
    EXPECT_EQ(process.recorder().Last("Ready")->Value("id"), std::to_string(childId));
    EXPECT_EQ(process.Outcome(), "true 7");
  }
  EXPECT_EQ(process.recorder().Names(), "Start Ready Complete Start Ready Complete");
}

TEST_F(ProcessTest, ALaunchUnderWayRefusesAnother) {
  ProcessObject process;
  PipeObject input(false);
  Process_SetStdin(process.get(), input.Dictionary());
  Process_SetApplicationName(process.get(), "/bin/sh");
  Process_SetArguments(process.get(), "-c \"read line; exit 2\"");
  ASSERT_TRUE(Process_Launch(process.get()));
  int32_t childId = process.Id();
  LogCapture log;
  // A second launch while a child runs fails and logs. It sends its own Start and a failed
  // Complete ("false 0") and leaves the running child alone.
  EXPECT_FALSE(Process_Launch(process.get()));
  EXPECT_EQ(log.Count("Application already launched, waiting for exit"), 1);
  EXPECT_EQ(process.recorder().Names(), "Start Start Complete");
  EXPECT_EQ(process.Outcome(), "false 0");
  EXPECT_EQ(process.State(), kProcessStateRunning) << "the launch under way is still followed";
  EXPECT_EQ(process.Id(), childId);
  int32_t written = 0;
  Pipe_Write(input.get(), "go\n", 3, &written);
  // The first child's end is the second Complete.
  ASSERT_TRUE(process.PollUntilComplete(2));
  EXPECT_EQ(process.Outcome(), "true 2");
}

TEST_F(ProcessTest, LaunchFailures) {
  {
    SCOPED_TRACE("no application name");
    ProcessObject process;
    LogCapture log;
    // Without an application name the launch fails inside Launch, which still sends Start and a
    // failed Complete.
    EXPECT_FALSE(Process_Launch(process.get()));
    EXPECT_EQ(log.Count("Application name is empty"), 1);
    EXPECT_EQ(process.recorder().Names(), "Start Complete");
    EXPECT_EQ(process.Outcome(), "false 0");
  }
  {
    SCOPED_TRACE("a program that does not exist");
    ProcessObject process;
    Process_SetApplicationName(process.get(), temp_.File("no such program").c_str());
    // A program that does not exist also fails inside Launch, and the object returns to idle.
    EXPECT_FALSE(Process_Launch(process.get()));
    EXPECT_EQ(process.recorder().Names(), "Start Complete");
    EXPECT_EQ(process.Outcome(), "false 0");
    EXPECT_EQ(process.State(), kProcessStateIdle);
  }
}

// ---- Arguments, quotes and standard streams -------------------------------------------------

// The probe reports its arguments and descriptors on its output, a pipe object.
TEST_F(ProcessTest, ArgumentsReachTheProgramUnchanged) {
  ProcessObject process;
  PipeObject output(false);
  ASSERT_TRUE(Process_SetStdout(process.get(), output.Dictionary()));
  bool isIn = false;
  // SetStdout turns the pipe into one this process reads, even though it was created with isIn
  // false.
  Pipe_GetIsIn(output.get(), &isIn);
  EXPECT_TRUE(isIn) << "this process reads the child's output";
  std::string probe = TARNWELL_LAUNCH_PROBE;
  // The path is given in double quotes, but argv[0] must be the bare path. The quotes are only
  // taken off, never passed on.
  Process_SetApplicationName(process.get(), ("\"" + probe + "\"").c_str());
  Process_SetArguments(process.get(), kTrickyArguments);
  // A digest check, so the probe runs from the descriptor it was checked through.
  Process_SetSHA1(process.get(), Sha1Of(probe).c_str());
  ASSERT_TRUE(Process_Launch(process.get()));
  ASSERT_TRUE(process.PollUntilComplete());
  EXPECT_EQ(process.Outcome(), "true 0");
  std::string report = output.ReadAll();
  std::vector<std::string> argv;
  std::vector<std::string> descriptors;
  size_t start = 0;
  // Splits the report into lines. It collects the value after "]=" from each "argv[" line and
  // keeps each "fd " line. A last line without a line feed is handled by the npos branch.
  while (start < report.size()) {
    size_t end = report.find('\n', start);
    std::string line = report.substr(start, end - start);
    if (line.rfind("argv[", 0) == 0) argv.push_back(line.substr(line.find("]=") + 2));
    if (line.rfind("fd ", 0) == 0) descriptors.push_back(line);
    start = end == std::string::npos ? report.size() : end + 1;
  }
  std::vector<std::string> expected = {probe};
  expected.insert(expected.end(), kTrickyFields.begin(), kTrickyFields.end());
  EXPECT_EQ(argv, expected) << report;
  for (const std::string& line : descriptors) {
    // No descriptor the probe inherited may refer to the probe's own file.
    EXPECT_EQ(line.find(probe), std::string::npos) << "the program's own descriptor is not inherited: " << line;
  }
  // The descriptor check above passes without any lines, so at least one line must have been
  // reported.
  EXPECT_FALSE(descriptors.empty()) << report;
}

// Elements given apart reach the program as they are, quotes and blanks included, also through
// the descriptor a digest check read; the program's path may hold quotes of its own.
TEST_F(ProcessTest, AnArgumentVectorReachesTheProgramElementByElement) {
  // The elements carry quotes, a command substitution, a semicolon, an apostrophe, an empty
  // element and a backslash.
  const std::vector<std::string> elements = {"\"a b\"", "$(id)", ";rm x", "it's", "", "back\\slash"};
  // Both the directory name (an apostrophe and double quotes) and the file name (a blank) would
  // break naive quoting.
  std::string directory = temp_.File("it's a \"quoted\" folder");
  std::filesystem::create_directories(directory);
  std::string probe = directory + "/launch probe";
  std::filesystem::copy_file(TARNWELL_LAUNCH_PROBE, probe);
  chmod(probe.c_str(), 0755);
  // The same launch runs once by path and once through the descriptor that a SHA-1 check opened.
  for (bool checked : {false, true}) {
    SCOPED_TRACE(checked ? "through the checked descriptor" : "by path");
    ProcessObject process;
    PipeObject output(true);
    ASSERT_TRUE(Process_SetStdout(process.get(), output.Dictionary()));
    Process_SetApplicationName(process.get(), probe.c_str());
    Process_SetArguments(process.get(), "text that is replaced");
    std::vector<const char*> pointers;
    for (const std::string& element : elements) pointers.push_back(element.c_str());
    // The vector replaces the argument text set just before.
    ASSERT_TRUE(Process_SetArgumentVector(process.get(), static_cast<int32_t>(pointers.size()), pointers.data()));
    char shown[kProcessArgumentsSize] = "";
    Process_GetArguments(process.get(), shown, sizeof(shown));
    // The text shown for a vector wraps elements containing a blank or ';' in double quotes, does
    // not escape inner quotes, and leaves no trace of the empty element. It cannot be split back
    // into the same elements, so only the vector decides what runs.
    EXPECT_STREQ(shown, R"(""a b"" $(id) ";rm x" it's back\slash)") << "the text only shows them";
    if (checked) Process_SetSHA1(process.get(), Sha1Of(probe).c_str());
    ASSERT_TRUE(Process_Launch(process.get()));
    ASSERT_TRUE(process.PollUntilComplete());
    EXPECT_EQ(process.Outcome(), "true 0");
    std::string report = output.ReadAll();
    std::vector<std::string> argv;
    size_t start = 0;
    while (start < report.size()) {
      size_t end = report.find('\n', start);
      std::string line = report.substr(start, end - start);
      if (line.rfind("argv[", 0) == 0) argv.push_back(line.substr(line.find("]=") + 2));
      start = end == std::string::npos ? report.size() : end + 1;
    }
    std::vector<std::string> expected = {probe};
    expected.insert(expected.end(), elements.begin(), elements.end());
    // argv must be the probe's path followed by all six elements in order, including the empty
    // one.
    EXPECT_EQ(argv, expected) << report;
  }
}

// A text set after a vector is split again.
TEST_F(ProcessTest, ATextAfterAVectorIsSplitAgain) {
  ProcessObject process;
  std::string script = temp_.File("count");
  WriteScript(script, "exit $#");
  Process_SetApplicationName(process.get(), script.c_str());
  const char* elements[] = {"one two three"};
  Process_SetArgumentVector(process.get(), 1, elements);
  ASSERT_TRUE(Process_Launch(process.get()));
  ASSERT_TRUE(process.PollUntilComplete(1));
  EXPECT_EQ(process.Outcome(), "true 1");
  Process_SetArguments(process.get(), "one two three");
  ASSERT_TRUE(Process_Launch(process.get()));
  ASSERT_TRUE(process.PollUntilComplete(2));
  EXPECT_EQ(process.Outcome(), "true 3");
}

TEST_F(ProcessTest, StandardStreamsAsDictionaries) {
  ProcessObject process;
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  // With no pipe attached, GetStdout succeeds but adds no instanceId.
  EXPECT_TRUE(Process_GetStdout(process.get(), dictionary));
  DictionaryType type = kDictionaryTypeUnknown;
  EXPECT_FALSE(Dictionary_GetTypeByKey(dictionary, "instanceId", &type)) << "no pipe, nothing added";

  void* pipe = nullptr;
  Pipe_Create(&pipe);
  char id[kInstanceIdSize] = "";
  Pipe_GetInstanceId(pipe, id, sizeof(id));
  void* request = nullptr;
  Dictionary_Create(&request);
  Dictionary_SetStringByKey(request, "instanceId", id);
  // The same request attaches the pipe as both stderr and stdin. As stdin it is turned into one
  // this process writes.
  ASSERT_TRUE(Process_SetStderr(process.get(), request));
  ASSERT_TRUE(Process_SetStdin(process.get(), request));
  bool isIn = true;
  Pipe_GetIsIn(pipe, &isIn);
  EXPECT_FALSE(isIn) << "this process writes the child's input";
  // The process holds its own references: the pipe outlives the caller's.
  Pipe_Release(&pipe);
  EXPECT_NE(Class_ConvertFromInstanceId(id), nullptr);
  ASSERT_TRUE(Process_GetStderr(process.get(), dictionary));
  char stored[kInstanceIdSize] = "";
  Dictionary_GetStringByKey(dictionary, "instanceId", stored, sizeof(stored));
  EXPECT_STREQ(stored, id);

  // An id that names no pipe is refused and the pipe held so far stays.
  void* hashfile = nullptr;
  HashFile_CreateInterop(&hashfile);
  char otherId[kInstanceIdSize] = "";
  HashFile_GetInstanceId(hashfile, otherId, sizeof(otherId));
  void* wrong = nullptr;
  Dictionary_Create(&wrong);
  Dictionary_SetStringByKey(wrong, "instanceId", otherId);
  // The id of a HashFile object is refused, because it names no pipe.
  EXPECT_FALSE(Process_SetStderr(process.get(), wrong));
  Dictionary_SetStringByKey(wrong, "instanceId", "0123456789abcdef0123456789abcdef");
  // A well-formed id that no object has is also refused.
  EXPECT_FALSE(Process_SetStderr(process.get(), wrong));
  void* again = nullptr;
  Dictionary_Create(&again);
  Process_GetStderr(process.get(), again);
  Dictionary_GetStringByKey(again, "instanceId", stored, sizeof(stored));
  EXPECT_STREQ(stored, id);

  // No id (or an empty one) lets go of the pipe.
  void* empty = nullptr;
  Dictionary_Create(&empty);
  // A dictionary without instanceId detaches stderr, and an empty instanceId detaches stdin. After
  // both, no reference to the pipe remains.
  EXPECT_TRUE(Process_SetStderr(process.get(), empty));
  Dictionary_SetStringByKey(empty, "instanceId", "");
  EXPECT_TRUE(Process_SetStdin(process.get(), empty));
  EXPECT_EQ(Class_ConvertFromInstanceId(id), nullptr) << "the last reference went with the process's";
  void* cleared = nullptr;
  Dictionary_Create(&cleared);
  Process_GetStderr(process.get(), cleared);
  EXPECT_FALSE(Dictionary_GetTypeByKey(cleared, "instanceId", &type));

  // The test made these dictionaries itself, so it releases each one.
  for (void** handle : {&dictionary, &request, &wrong, &again, &empty, &cleared}) Dictionary_Release(handle);
  HashFile_Release(&hashfile);
}

// ---- The SHA-1 check -------------------------------------------------------------------------

TEST_F(ProcessTest, AnUpperCaseSha1Matches) {
  std::string program = MarkingScript("program", 4);
  ProcessObject process;
  Process_SetApplicationName(process.get(), program.c_str());
  // The digest is matched without regard to case.
  Process_SetSHA1(process.get(), Upper(Sha1Of(program)).c_str());
  // Counted before the launch, so the count after completion shows whether the descriptor opened
  // for hashing was closed.
  size_t descriptors = TestOpenDescriptorCount();
  ASSERT_TRUE(Process_Launch(process.get()));
  // Launch returns while the digest is still being computed. Completion comes through polling.
  EXPECT_EQ(process.State(), kProcessStateHashing);
  ASSERT_TRUE(process.PollUntilComplete());
  EXPECT_EQ(process.Outcome(), "true 4");
  EXPECT_TRUE(Ran());
  EXPECT_EQ(TestOpenDescriptorCount(), descriptors) << "the program is not held open after the launch";
}

TEST_F(ProcessTest, ADifferentSha1StopsTheLaunch) {
  std::string program = MarkingScript("program", 0);
  // Forty zeros is a well-formed digest that cannot match the script.
  std::string wrong(40, '0');
  ProcessObject process;
  Process_SetApplicationName(process.get(), program.c_str());
  Process_SetSHA1(process.get(), wrong.c_str());
  LogCapture log;
  ASSERT_TRUE(Process_Launch(process.get()));
  ASSERT_TRUE(process.PollUntilComplete());
  EXPECT_EQ(process.Outcome(), "false 0");
  // The log line holds both the expected and the actual digest.
  EXPECT_EQ(log.Count("SHA1 failed (" + program + ") Expected (" + wrong + ") Actual (" + Sha1Of(program) + ")"), 1);
  EXPECT_FALSE(Ran());
}

TEST_F(ProcessTest, AMissingSha1TargetCompletesInsideTheLaunch) {
  std::string program = MarkingScript("program", 0);
  ProcessObject process;
  Process_SetApplicationName(process.get(), program.c_str());
  Process_SetSHA1(process.get(), Sha1Of(program).c_str());
  Process_SetSHA1Target(process.get(), temp_.File("missing").c_str());
  // A SHA-1 target that does not exist still makes Launch return true, but Complete is sent inside
  // it with "false 0" and the program never runs.
  EXPECT_TRUE(Process_Launch(process.get()));
  EXPECT_EQ(process.recorder().Names(), "Start Complete");
  EXPECT_EQ(process.Outcome(), "false 0");
  EXPECT_EQ(process.State(), kProcessStateIdle);
  EXPECT_FALSE(Ran());
}

TEST_F(ProcessTest, ASha1TargetOtherThanTheProgram) {
  std::string program = MarkingScript("program", 5);
  std::string data = temp_.File("data");
  WriteWhole(data, fstest::Pattern(100000));
  ProcessObject process;
  Process_SetApplicationName(process.get(), program.c_str());
  // When the digest target is another file, the digest is taken of that file, and the program runs
  // as usual.
  Process_SetSHA1Target(process.get(), data.c_str());
  Process_SetSHA1(process.get(), Sha1Of(data).c_str());
  ASSERT_TRUE(Process_Launch(process.get()));
  ASSERT_TRUE(process.PollUntilComplete());
  EXPECT_EQ(process.Outcome(), "true 5");
}

// The program is replaced (a new file renamed over its name) after the launch opened it for its
// check: the checked file is what runs. Without a check the new file runs, which shows the
// replacement took effect.
TEST_F(ProcessTest, AProgramReplacedAfterItsCheckIsNotWhatRuns) {
  struct SwapCase {
    const char* label;
    bool binary;         // the checked program is an executable file, else a script
    bool check;          // a SHA-1 check is configured
    const char* outcome;
  };
  constexpr SwapCase kCases[] = {
      {"script, checked", false, true, "true 3"},
      {"executable, checked", true, true, "true 0"},
      {"script, unchecked", false, false, "true 5"},
  };
  for (const SwapCase& c : kCases) {
    SCOPED_TRACE(c.label);
    std::string program = temp_.File("swapped");
    // Every case reuses the same path, so the previous case's file is removed first.
    std::filesystem::remove(program);
    if (c.binary) {
      // An executable copy of /bin/true exits with 0, so "true 0" shows the copied executable, not
      // the replacement script, was run.
      std::filesystem::copy_file("/bin/true", program);
      chmod(program.c_str(), 0755);
    } else {
      WriteScript(program, "exit 3");
    }
    std::string checkedSha1 = Sha1Of(program);
    ProcessObject process;
    Process_SetApplicationName(process.get(), program.c_str());
    // In the checked cases the file is replaced after Launch has opened it for hashing. In the
    // unchecked case it is replaced before the launch.
    if (c.check) Process_SetSHA1(process.get(), checkedSha1.c_str());
    if (c.check) {
      ASSERT_TRUE(Process_Launch(process.get()));
      ReplaceWithScript(program, "exit 5");
    } else {
      ReplaceWithScript(program, "exit 5");
      ASSERT_TRUE(Process_Launch(process.get()));
    }
    ASSERT_TRUE(process.PollUntilComplete());
    EXPECT_EQ(process.Outcome(), c.outcome);
  }
}

// ---- The signature check ----------------------------------------------------------------------

TEST_F(ProcessTest, WithoutACheckerTheSignatureCheckFailsClosed) {
  // The fixture installs no checker, so this is the fail-closed case.
  ASSERT_EQ(Authenticate_GetAsyncInterface(), nullptr);
  std::string program = MarkingScript("program", 0);
  ProcessObject process;
  Process_SetApplicationName(process.get(), program.c_str());
  Process_SetAuthenticateTarget(process.get(), program.c_str());
  LogCapture log;
  // Launch returns true, but the check fails inside it: Start and a failed Complete are sent at
  // once, and polling later does not run the program.
  EXPECT_TRUE(Process_Launch(process.get()));
  EXPECT_EQ(process.recorder().Names(), "Start Complete");
  EXPECT_EQ(process.Outcome(), "false 0");
  EXPECT_EQ(log.Count("No code-signature check is installed"), 1);
  EXPECT_EQ(log.Count("Authentication failed (" + program + ")"), 1);
  for (int poll = 0; poll < 5; ++poll) Process_Process(process.get());
  EXPECT_FALSE(Ran());
  // Without a checker, setting a certificate store is refused.
  EXPECT_FALSE(Process_SetCertStoreHandle(process.get(), &g_storeToken));
}

TEST_F(ProcessTest, WithCheckingSwitchedOffTheLaunchSkipsTheCheck) {
  Authenticate_SetEnabled(false);
  std::string program = MarkingScript("program", 6);
  ProcessObject process;
  Process_SetApplicationName(process.get(), program.c_str());
  Process_SetAuthenticateTarget(process.get(), program.c_str());
  LogCapture log;
  // With checking switched off the object still passes through the authenticating state, logs that
  // it is skipping, and then runs the program.
  ASSERT_TRUE(Process_Launch(process.get()));
  EXPECT_EQ(process.State(), kProcessStateAuthenticating);
  EXPECT_EQ(log.Count("Skipping authentication (" + program + ")"), 1);
  ASSERT_TRUE(process.PollUntilComplete());
  EXPECT_EQ(process.Outcome(), "true 6");
  EXPECT_TRUE(Ran());
}

TEST_F(ProcessTest, TheCheckerReadsTheLaunchedFile) {
  ScopedFakeCheck check;
  {
    ProcessObject process;
    // Creating the process asks the checker interface for the store named "app". The count of 1
    // shows the process's own reference was handed on.
    EXPECT_EQ(check.fake.storeNames, std::vector<std::string>{"app"});
    EXPECT_EQ(check.fake.storeReferences, 1) << "the checker holds the store, the process dropped its own";
    std::string program = temp_.File("checked");
    WriteScript(program, "exit 3");
    std::string original = ReadWhole(program);
    // The program is replaced while its signature is checked.
    check.fake.duringCheck = [&] { ReplaceWithScript(program, "exit 5"); };
    Process_SetApplicationName(process.get(), program.c_str());
    Process_SetAuthenticateTarget(process.get(), program.c_str());
    ASSERT_TRUE(Process_Launch(process.get()));
    EXPECT_EQ(process.State(), kProcessStateAuthenticating);
    ASSERT_TRUE(process.PollUntilComplete());
    // Exit 3 is the original script, so the launch ran the file the checker read, not the
    // replacement.
    EXPECT_EQ(process.Outcome(), "true 3");
    EXPECT_EQ(check.fake.sourcePath, program);
    EXPECT_GE(check.fake.descriptor, 0);
    EXPECT_EQ(check.fake.checkedContent, original);
  }
  // Releasing the process deletes its checker and every store reference.
  EXPECT_EQ(check.fake.checkers, 0);
  EXPECT_EQ(check.fake.storeReferences, 0);
}

// A digest and a signature are both configured. The digest runs first and the signature check
// follows.
TEST_F(ProcessTest, DigestAndSignatureChecksInTurn) {
  ScopedFakeCheck check;
  ProcessObject process;
  std::string program = MarkingScript("program", 8);
  std::string original = ReadWhole(program);
  Process_SetApplicationName(process.get(), program.c_str());
  Process_SetSHA1(process.get(), Sha1Of(program).c_str());
  Process_SetAuthenticateTarget(process.get(), program.c_str());
  ASSERT_TRUE(Process_Launch(process.get()));
  EXPECT_EQ(process.State(), kProcessStateHashing);
  // Replaced while the digest is computed. The signature check still reads the original through
  // the descriptor, and the original runs with exit 8.
  ReplaceWithScript(program, "exit 9");
  ASSERT_TRUE(process.PollUntilComplete());
  EXPECT_EQ(process.Outcome(), "true 8");
  EXPECT_GE(check.fake.descriptor, 0);
  EXPECT_EQ(check.fake.checkedContent, original);
}

TEST_F(ProcessTest, ARefusedSignatureStopsTheLaunch) {
  ScopedFakeCheck check;
  // The fake reports a refused signature. The launch completes unsuccessfully, logs the program
  // path, and never runs it.
  check.fake.answer = false;
  ProcessObject process;
  std::string program = MarkingScript("program", 0);
  Process_SetApplicationName(process.get(), program.c_str());
  Process_SetAuthenticateTarget(process.get(), program.c_str());
  LogCapture log;
  ASSERT_TRUE(Process_Launch(process.get()));
  ASSERT_TRUE(process.PollUntilComplete());
  EXPECT_EQ(process.Outcome(), "false 0");
  EXPECT_EQ(log.Count("Authentication failed (" + program + ")"), 1);
  EXPECT_FALSE(Ran());
}

// A signature target other than the program is handed to the checker by path only, with descriptor
// -1.
TEST_F(ProcessTest, ASignatureTargetOtherThanTheProgramIsCheckedByPath) {
  ScopedFakeCheck check;
  ProcessObject process;
  std::string program = MarkingScript("program", 0);
  std::string library = temp_.File("library");
  WriteWhole(library, "library content");
  Process_SetApplicationName(process.get(), program.c_str());
  Process_SetAuthenticateTarget(process.get(), library.c_str());
  int otherStore = 0;
  // A store handle can be set while a checker is installed.
  EXPECT_TRUE(Process_SetCertStoreHandle(process.get(), &otherStore));
  ASSERT_TRUE(Process_Launch(process.get()));
  ASSERT_TRUE(process.PollUntilComplete());
  EXPECT_EQ(process.Outcome(), "true 0");
  EXPECT_EQ(check.fake.sourcePath, library);
  EXPECT_EQ(check.fake.descriptor, -1);
  EXPECT_EQ(check.fake.checkedContent, "library content");
}

// ---- Rights and routes ------------------------------------------------------------------------

TEST_F(ProcessTest, LaunchFlags) {
  struct FlagCase {
    int32_t rights;
    bool show;
    int32_t flags;
  };
  // The flags are 0 for User, 8 for Elevated and 16 for AsInvoker, plus 1 when the window is
  // hidden. For example, Elevated and hidden gives 8 + 1 = 9. Rights outside the range, 5 and -1,
  // give the User values.
  constexpr FlagCase kCases[] = {
      {kProcessRightsUser, true, 0},       {kProcessRightsElevated, true, 8},  {kProcessRightsAsInvoker, true, 16},
      {kProcessRightsUser, false, 1},      {kProcessRightsElevated, false, 9}, {kProcessRightsAsInvoker, false, 17},
      {5, true, 0},                        {-1, false, 1},
  };
  ProcessObject process;
  bool show = false;
  Process_GetShowWindow(process.get(), &show);
  EXPECT_TRUE(show) << "shown at creation";
  for (const FlagCase& c : kCases) {
    SCOPED_TRACE("rights " + std::to_string(c.rights) + (c.show ? " shown" : " hidden"));
    Process_SetElevationRights(process.get(), c.rights);
    Process_SetShowWindow(process.get(), c.show);
    int32_t flags = -1;
    ASSERT_TRUE(Process_GetLaunchFlags(process.get(), &flags));
    EXPECT_EQ(flags, c.flags);
  }
}

// Elevated rights go through the elevator, which is handed the checked file by its descriptor.
TEST_F(ProcessTest, ElevatedThroughTheElevatorFromTheCheckedFile) {
  std::string elevator = temp_.File("elevator");
  std::string record = temp_.File("elevator-arguments");
  // The elevator script writes each of its arguments on its own line to the record file and then
  // runs them.
  WriteScript(elevator, "printf '%s\\n' \"$@\" > '" + record + "'\nexec \"$@\"");
  PrivilegedTask_SetElevatorPath(elevator.c_str());
  std::string program = temp_.File("elevated");
  WriteScript(program, "exit 6");
  ProcessObject process;
  Process_SetApplicationName(process.get(), program.c_str());
  Process_SetElevationRights(process.get(), Process_TranslateRightsString("Elevated"));
  Process_SetSHA1(process.get(), Sha1Of(program).c_str());
  ASSERT_TRUE(Process_Launch(process.get()));
  // The program is replaced after the launch, and exit 6 shows the checked file ran.
  ReplaceWithScript(program, "exit 9");
  ASSERT_TRUE(process.PollUntilComplete());
  EXPECT_EQ(process.Outcome(), "true 6");
  std::string arguments = ReadWhole(record);
  // The elevator is given /bin/sh with a -c script that echoes its process id and then execs its
  // arguments. The program is given as a /proc/<this process>/fd/ path, that is, the checked
  // descriptor.
  std::string prefix = "/bin/sh\n-c\necho $$; exec \"$@\"\nsh\n/proc/" + std::to_string(getpid()) + "/fd/";
  EXPECT_EQ(arguments.rfind(prefix, 0), 0u) << arguments;
}

TEST_F(ProcessTest, RightsNames) {
  struct NameCase {
    const char* name;
    int32_t rights;
  };
  // Names are matched without regard to case, "invoker" is accepted as AsInvoker, and an unknown
  // or empty name gives 0.
  constexpr NameCase kNames[] = {{"User", 0},      {"elevated", 1}, {"ASINVOKER", 2},
                                 {"invoker", 2},   {"Invoker", 2},  {"bogus", 0}, {"", 0}};
  for (const NameCase& c : kNames) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Process_TranslateRightsString(c.name), c.rights);
  }
  EXPECT_STREQ(Process_TranslateRights(0), "User");
  EXPECT_STREQ(Process_TranslateRights(1), "Elevated");
  EXPECT_STREQ(Process_TranslateRights(2), "AsInvoker");
  // Rights outside the known values are named "User".
  EXPECT_STREQ(Process_TranslateRights(5), "User");
}

// ---- Settings, logging, life -------------------------------------------------------------------

TEST_F(ProcessTest, SettingsAndDump) {
  ProcessObject process;
  std::string longText(5000, 'a');
  Process_SetArguments(process.get(), longText.c_str());
  const char* arguments = nullptr;
  Process_GetArgumentsPtr(process.get(), &arguments);
  // Argument text is cut to kProcessArgumentsSize - 1 characters, leaving room for the terminator.
  EXPECT_EQ(strlen(arguments), static_cast<size_t>(kProcessArgumentsSize - 1)) << "cut to the capacity";
  Process_SetApplicationName(process.get(), "/usr/bin/env");
  char shortName[16] = "";
  Process_GetShortApplicationName(process.get(), shortName, sizeof(shortName));
  // The short name is the last component of the application path.
  EXPECT_STREQ(shortName, "env");
  Process_SetArguments(process.get(), "-i");
  Process_SetWorkingDirectory(process.get(), "/tmp");
  // The digest text is stored as given, without a length check, and shows up in the dump as is.
  Process_SetSHA1(process.get(), "abc");
  Process_SetElevationRights(process.get(), kProcessRightsAsInvoker);
  LogCapture log;
  Process_Dump(process.get());
  EXPECT_EQ(log.Count("Application name - /usr/bin/env"), 1);
  EXPECT_EQ(log.Count("Working directory - /tmp"), 1);
  EXPECT_EQ(log.Count("Arguments - -i"), 1);
  EXPECT_EQ(log.Count("Elevation rights - AsInvoker"), 1);
  EXPECT_EQ(log.Count("SHA1 - abc"), 1);
}

// Releasing the object stops following the child; the child runs on.
TEST_F(ProcessTest, ReleasingTheObjectLeavesTheChildRunning) {
  PipeObject input(false);
  int32_t childId = 0;
  {
    ProcessObject process;
    Process_SetStdin(process.get(), input.Dictionary());
    Process_SetApplicationName(process.get(), "/bin/sh");
    Process_SetArguments(process.get(), "-c \"read line; exit 4\"");
    ASSERT_TRUE(Process_Launch(process.get()));
    childId = process.Id();
  }
  ASSERT_GT(childId, 0);
  // kill with signal 0 only checks that the process exists.
  EXPECT_EQ(kill(childId, 0), 0) << "still running";
  int32_t written = 0;
  Pipe_Write(input.get(), "go\n", 3, &written);
  int status = 0;
  // waitpid reaps the child, so its exit code 4 can be read from its status.
  ASSERT_EQ(waitpid(childId, &status, 0), childId);
  EXPECT_EQ(WEXITSTATUS(status), 4);
}

TEST(ProcessDeathTest, MisuseAborts) {
  TestCore_Init();
  EXPECT_DEATH(Process_Launch(nullptr), "Pointer is NULL");
  void* pipe = nullptr;
  Pipe_Create(&pipe);
  // A pipe passed as a process stops the program with "Class mismatch pointer". Null objects and
  // null arguments stop it with "Pointer is NULL".
  EXPECT_DEATH(Process_Process(pipe), "Class mismatch pointer");
  Pipe_Release(&pipe);
  void* process = nullptr;
  Process_Create(&process);
  EXPECT_DEATH(Process_GetId(process, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Process_SetApplicationName(process, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Process_SetStdout(process, nullptr), "Pointer is NULL");
  Process_Release(&process);
  EXPECT_DEATH(Process_TranslateRightsString(nullptr), "Pointer is NULL");
}

}  // namespace
