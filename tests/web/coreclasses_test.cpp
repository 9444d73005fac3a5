// The dispatchers of the core script classes: one table per class, every method by zlib's CRC-32 of
// its name (the two platform methods known only by hash by their hash), missing and mistyped
// parameters, and a method the class does not have. File and platform rows run on real files in a
// temporary folder.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/file.h"
#include "core/hashfile.h"
#include "core/linux/credential-store.h"
#include "core/linux/platform-launch.h"
#include "core/linux/platform.h"
#include "core/notification.h"
#include "core/pipe.h"
#include "core/process.h"
#include "tests/core/interop-test-support.h"
#include "tests/core/test-support.h"
#include "tests/web/web-test-support.h"
#include "web/_hashfile.h"
#include "web/_notification.h"
#include "web/_path.h"
#include "web/_pipe.h"
#include "web/_platform.h"
#include "web/_process.h"

namespace {

using interoptest::DispatchCase;
using interoptest::RunDispatchCase;
using interoptest::RunDispatchCases;

// A row whose texts name the temporary folder as {dir}.
struct FolderCase {
  // The name the row is reported under when RunDispatchCase checks it.
  const char* label;
  // The JSON request as a page would send it, with "{dir}" still in place until WithFolder
  // substitutes the temporary folder.
  const char* request;
  // Passed to RunDispatchCase as the expected result of the invoke call. Rows with a missing or
  // mistyped parameter, and rows naming a method the class lacks, expect false.
  bool dispatched;
  const char* returnValue;
};

// Replaces every "{dir}" (five characters, hence the 5 passed to replace) with the folder path and
// returns the result. For example, "{dir}/x/../a.txt" with folder "/tmp/t1" becomes
// "/tmp/t1/x/../a.txt". Text without the marker comes back as it was.
std::string WithFolder(std::string text, const std::string& folder) {
  // The next search starts just past the inserted folder text, not at the old marker position.
  // This means a folder path that itself contained "{dir}" is never scanned again, so the loop
  // cannot run forever.
  for (size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at + folder.size()))
    text.replace(at, 5, folder);
  // The copy is modified and returned, so the constexpr table strings the callers pass are never
  // touched.
  return text;
}

// Count is deduced from the array reference, so any constexpr FolderCase table fits without
// passing its length. The invoke pointer takes the object, the request and the reply, in the order
// Platform_Invoke is called with further down. The object is nullptr for classes that have no
// instance.
template <size_t Count>
void RunFolderCases(bool (*invoke)(void*, void*, void*), void* object, const FolderCase (&cases)[Count],
                    const std::string& folder) {
  // Rows run strictly in table order, and later rows depend on earlier ones. For example,
  // "fileCopy onto an existing file" only returns false because the row before it created b.txt.
  // Reordering a table therefore changes the expected results.
  for (const FolderCase& c : cases)
    RunDispatchCase(invoke, object, c.label, WithFolder(c.request, folder), c.dispatched,
                    WithFolder(c.returnValue, folder));
}

// Each test gets a fresh fixture. Members are built in declaration order and destroyed in reverse,
// so folder_ goes away before services_ and floor_.
class CoreClassesTest : public ::testing::Test {
 protected:
  webtest::WebFloor floor_;
  interoptest::ScopedServices services_;
  // Holds the temporary folder whose path replaces "{dir}" in every FolderCase row. Tests write
  // a.txt into it through folder_.File.
  TestTempDir folder_;
};

// ---- TWL.Process ---------------------------------------------------------------------------------

constexpr DispatchCase kProcessCases[] = {
    {"setApplicationName", R"({"method":"setApplicationName","applicationName":"/bin/echo"})", true, "true"},
    {"getApplicationName", R"({"method":"getApplicationName"})", true, "\"/bin/echo\""},
    {"setApplicationName without name", R"({"method":"setApplicationName"})", false, "false"},
    {"getShortApplicationName", R"({"method":"getShortApplicationName"})", true, "\"echo\""},
    {"setArguments", R"({"method":"setArguments","arguments":"one \"two three\""})", true, "true"},
    {"getArguments", R"({"method":"getArguments"})", true, "\"one \"two three\"\""},
    {"setArguments with a number", R"({"method":"setArguments","arguments":1})", false, "false"},
    {"setWorkingDirectory", R"({"method":"setWorkingDirectory","workingDirectory":"/tmp"})", true, "true"},
    {"getWorkingDirectory", R"({"method":"getWorkingDirectory"})", true, "\"/tmp\""},
    {"setWorkingDirectory without directory", R"({"method":"setWorkingDirectory"})", false, "false"},
    {"setShowWindow", R"({"method":"setShowWindow","showWindow":false})", true, "true"},
    {"getShowWindow", R"({"method":"getShowWindow"})", true, "false"},
    {"setShowWindow with a number", R"({"method":"setShowWindow","showWindow":1})", false, "false"},
    {"setElevationRights", R"({"method":"setElevationRights","elevationRights":2})", true, "true"},
    {"getElevationRights", R"({"method":"getElevationRights"})", true, "2"},
    {"setElevationRights with text", R"({"method":"setElevationRights","elevationRights":"2"})", false, "false"},
    {"setElevationRights back", R"({"method":"setElevationRights","elevationRights":0})", true, "true"},
    {"setSHA1", R"({"method":"setSHA1","sHA1":"0123456789abcdef0123456789abcdef01234567"})", true, "true"},
    {"getSHA1", R"({"method":"getSHA1"})", true, "\"0123456789abcdef0123456789abcdef01234567\""},
    {"setSHA1 without digest", R"({"method":"setSHA1"})", false, "false"},
    {"setSHA1Target", R"({"method":"setSHA1Target","sHA1Target":"/bin/echo"})", true, "true"},
    {"getSHA1Target", R"({"method":"getSHA1Target"})", true, "\"/bin/echo\""},
    {"setSHA1Target without path", R"({"method":"setSHA1Target"})", false, "false"},
    {"setAuthenticateTarget", R"({"method":"setAuthenticateTarget","authenticateTarget":"/bin/echo"})", true, "true"},
    {"getAuthenticateTarget", R"({"method":"getAuthenticateTarget"})", true, "\"/bin/echo\""},
    {"setAuthenticateTarget without path", R"({"method":"setAuthenticateTarget"})", false, "false"},
    {"getId before a launch", R"({"method":"getId"})", true, "0"},
    {"getRunningTime", R"({"method":"getRunningTime"})", true, "*number"},
    {"getStdin without a pipe", R"({"method":"getStdin"})", true, "null"},
    {"getStdout without a pipe", R"({"method":"getStdout"})", true, "null"},
    {"getStderr without a pipe", R"({"method":"getStderr"})", true, "null"},
    {"unknown method", R"({"method":"kill"})", false, "<none>"},
};

// Runs the Process table on one fresh instance. Each getter row reads what the setter row just
// before it stored. For example, getShortApplicationName answers "echo" because setApplicationName
// left "/bin/echo". Rows with the wrong JSON type are refused and leave the stored value in place.
TEST_F(CoreClassesTest, ProcessMethodsByHash) {
  void* process = nullptr;
  // Asserting here keeps the table from ever being dispatched against a null process.
  ASSERT_TRUE(Process_Create(&process));
  // The table ends by setting elevationRights back to 0, so the instance does not keep the value 2
  // for the pipe check that follows.
  RunDispatchCases(Process_Invoke, process, kProcessCases);
  // A pipe set by the host comes back as its id.
  void* pipe = nullptr;
  Pipe_Create(&pipe);
  // The buffer starts empty, so if Pipe_GetInstanceId writes nothing, the dictionary below carries
  // an empty id.
  char pipeId[kInstanceIdSize] = "";
  Pipe_GetInstanceId(pipe, pipeId, sizeof pipeId);
  void* stream = nullptr;
  // The stream is handed over as a dictionary with an "instanceId" key, the same shape getStdout
  // is expected to answer with.
  Dictionary_Create(&stream);
  Dictionary_SetStringByKey(stream, "instanceId", pipeId);
  ASSERT_TRUE(Process_SetStdout(process, stream));
  // The dictionary is released right after the set, before getStdout is asked. The reply below
  // therefore cannot be read back from this local dictionary.
  Dictionary_Release(&stream);
  // "{instanceId}" is not a FolderCase marker. RunDispatchCase receives it exactly as written.
  RunDispatchCase(Process_Invoke, process, "getStdout with a pipe", R"({"method":"getStdout"})", true, "{instanceId}");
  // The pipe is released before the process that refers to it by id.
  Pipe_Release(&pipe);
  Process_Release(&process);
  // A launch without a program fails at once.
  ASSERT_TRUE(Process_Create(&process));
  // Expects dispatched true with a return value of false. The call is accepted as well formed, and
  // launch itself reports the failure.
  RunDispatchCase(Process_Invoke, process, "launch without a program", R"({"method":"launch"})", true, "false");
  Process_Release(&process);
}

// ---- TWL.Pipe ------------------------------------------------------------------------------------

constexpr DispatchCase kPipeCases[] = {
    {"setName", R"({"method":"setName","name":"tarnwell-script-test"})", true, "true"},
    {"getName", R"({"method":"getName"})", true, "\"tarnwell-script-test\""},
    {"setName without name", R"({"method":"setName"})", false, "false"},
    {"setOpenExisting", R"({"method":"setOpenExisting","openExisting":true})", true, "true"},
    {"getOpenExisting", R"({"method":"getOpenExisting"})", true, "true"},
    {"setOpenExisting with text", R"({"method":"setOpenExisting","openExisting":"yes"})", false, "false"},
    {"setBufferSize", R"({"method":"setBufferSize","bufferSize":8192})", true, "true"},
    {"getBufferSize", R"({"method":"getBufferSize"})", true, "8192"},
    {"setBufferSize of 0 is refused", R"({"method":"setBufferSize","bufferSize":0})", true, "false"},
    {"getBufferSize kept", R"({"method":"getBufferSize"})", true, "8192"},
    {"setBufferSize without size", R"({"method":"setBufferSize"})", false, "false"},
    {"write to a closed pipe", R"({"method":"write","buffer":"ping"})", true, "0"},
    {"write without buffer", R"({"method":"write"})", false, "0"},
    // The pipe folder is the only place a page's pipe names lead to.
    {"setName out of the pipe folder", R"({"method":"setName","name":"../escape"})", true, "true"},
    {"start refuses it", R"({"method":"start"})", true, "false"},
    {"setName of a path", R"({"method":"setName","name":"/tmp/escape"})", true, "true"},
    {"start refuses that too", R"({"method":"start"})", true, "false"},
    {"unknown method", R"({"method":"read"})", false, "<none>"},
};

// Runs the Pipe table on one instance. The table includes a zero buffer size, which is refused and
// keeps 8192, and two names that point outside the pipe folder.
TEST_F(CoreClassesTest, PipeMethodsByHash) {
  void* pipe = nullptr;
  ASSERT_TRUE(Pipe_Create(&pipe));
  // Both start rows are expected to return false for "../escape" and "/tmp/escape", even though
  // setName accepted those names.
  RunDispatchCases(Pipe_Invoke, pipe, kPipeCases);
  // After the whole table, including a write and two start attempts, the pipe is expected to be
  // closed. The refused starts must leave nothing open.
  EXPECT_FALSE(Pipe_IsOpen(pipe));
  Pipe_Release(&pipe);
}

// ---- TWL.FileSystem ------------------------------------------------------------------------------

constexpr FolderCase kPathCases[] = {
    {"pathResolve", R"({"method":"pathResolve","path":"{dir}/x/../a.txt"})", true, "\"{dir}/a.txt\""},
    {"pathResolve without path", R"({"method":"pathResolve"})", false, "\"\""},
    {"pathConvertToUrl", R"({"method":"pathConvertToUrl","path":"{dir}/a.txt"})", true, "\"file://{dir}/a.txt\""},
    {"pathConvertToUrl without path", R"({"method":"pathConvertToUrl"})", false, "\"\""},
    {"pathConvertFromUrl", R"({"method":"pathConvertFromUrl","url":"file://{dir}/a.txt"})", true, "\"{dir}/a.txt\""},
    {"pathConvertFromUrl without url", R"({"method":"pathConvertFromUrl","path":"x"})", false, "\"\""},
    {"pathParseExtension with the dot", R"({"method":"pathParseExtension","path":"a/b.tar.gz","includeDot":true})",
     true, "\".gz\""},
    {"pathParseExtension without the dot", R"({"method":"pathParseExtension","path":"a/b.tar.gz","includeDot":false})",
     true, "\"gz\""},
    {"pathParseExtension without includeDot", R"({"method":"pathParseExtension","path":"a/b.tar.gz"})", false, "\"\""},
    {"pathParseName", R"({"method":"pathParseName","path":"a/b.txt"})", true, "\"b.txt\""},
    {"pathParseName without path", R"({"method":"pathParseName"})", false, "\"\""},
    {"pathParseNameWithoutExtension", R"({"method":"pathParseNameWithoutExtension","path":"a/b.txt"})", true, "\"b\""},
    {"pathParseNameWithoutExtension without path", R"({"method":"pathParseNameWithoutExtension"})", false, "\"\""},
    {"pathParseDirectory", R"({"method":"pathParseDirectory","path":"a/b.txt"})", true, "\"a/\""},
    {"pathParseDirectory without path", R"({"method":"pathParseDirectory"})", false, "\"\""},
    {"pathFixSlash", R"({"method":"pathFixSlash","path":"a\\b","trailingSlash":true})", true, "\"a/b/\""},
    {"pathFixSlash without trailingSlash", R"({"method":"pathFixSlash","path":"a"})", false, "\"\""},
    {"pathCompare across separators",
     R"({"method":"pathCompare","path":"a/b","comparePath":"a\\b","ignoreCase":false})", true, "true"},
    {"pathCompare with case", R"({"method":"pathCompare","path":"A","comparePath":"a","ignoreCase":false})", true,
     "false"},
    {"pathCompare ignoring case", R"({"method":"pathCompare","path":"A","comparePath":"a","ignoreCase":true})", true,
     "true"},
    {"pathCompare without comparePath", R"({"method":"pathCompare","path":"A","ignoreCase":true})", false, "false"},
    {"fileExists", R"({"method":"fileExists","path":"{dir}/a.txt"})", true, "true"},
    {"fileExists of a missing file", R"({"method":"fileExists","path":"{dir}/none.txt"})", true, "false"},
    {"fileExists without path", R"({"method":"fileExists"})", false, "false"},
    {"fileGetSize", R"({"method":"fileGetSize","path":"{dir}/a.txt"})", true, "5"},
    {"fileGetSize without path", R"({"method":"fileGetSize"})", false, "0"},
    {"fileCopy",
     R"({"method":"fileCopy","sourceFilename":"{dir}/a.txt","targetFilename":"{dir}/b.txt","failIfExists":true})", true,
     "true"},
    {"fileCopy onto an existing file",
     R"({"method":"fileCopy","sourceFilename":"{dir}/a.txt","targetFilename":"{dir}/b.txt","failIfExists":true})", true,
     "false"},
    {"fileCopy without failIfExists",
     R"({"method":"fileCopy","sourceFilename":"{dir}/a.txt","targetFilename":"{dir}/c.txt"})", false, "false"},
    {"the copy is there", R"({"method":"fileGetSize","path":"{dir}/b.txt"})", true, "5"},
    {"fileErase", R"({"method":"fileErase","path":"{dir}/b.txt"})", true, "0"},
    {"the copy is gone", R"({"method":"fileExists","path":"{dir}/b.txt"})", true, "false"},
    {"fileErase without path", R"({"method":"fileErase"})", false, "0"},
    {"directoryCreate with parents", R"({"method":"directoryCreate","path":"{dir}/d/e"})", true, "0"},
    {"directoryCreate without path", R"({"method":"directoryCreate"})", false, "0"},
    {"directoryExists", R"({"method":"directoryExists","path":"{dir}/d/e"})", true, "true"},
    {"directoryExists of a file", R"({"method":"directoryExists","path":"{dir}/a.txt"})", true, "false"},
    {"directoryExists without path", R"({"method":"directoryExists"})", false, "false"},
    {"directoryIsEmpty of a parent", R"({"method":"directoryIsEmpty","path":"{dir}/d"})", true, "false"},
    {"directoryIsEmpty", R"({"method":"directoryIsEmpty","path":"{dir}/d/e"})", true, "true"},
    {"directoryIsEmpty without path", R"({"method":"directoryIsEmpty"})", false, "false"},
    {"directoryErase", R"({"method":"directoryErase","path":"{dir}/d"})", true, "0"},
    {"the tree is gone", R"({"method":"directoryExists","path":"{dir}/d"})", true, "false"},
    {"directoryErase without path", R"({"method":"directoryErase"})", false, "0"},
    {"setGroup of an unknown group", R"({"method":"setGroup","path":"{dir}/a.txt","type":"no-such-group-here"})", true,
     "false"},
    {"setGroup without type", R"({"method":"setGroup","path":"{dir}/a.txt"})", false, "false"},
    {"getFreeDiskSpace", R"({"method":"getFreeDiskSpace","path":"{dir}"})", true, "*number"},
    {"getFreeDiskSpace without path", R"({"method":"getFreeDiskSpace"})", false, "0"},
    {"getCreationTime", R"({"method":"getCreationTime","path":"{dir}/a.txt"})", true, "*number"},
    {"getCreationTime without path", R"({"method":"getCreationTime"})", false, "0"},
    {"getModifiedTime", R"({"method":"getModifiedTime","path":"{dir}/a.txt"})", true, "1000000000"},
    {"getModifiedTime without path", R"({"method":"getModifiedTime"})", false, "0"},
    {"unknown method", R"({"method":"fileMove","path":"{dir}/a.txt"})", false, "<none>"},
};

// FileSystem has no object, so Path_Invoke always receives nullptr. The table creates and removes
// b.txt and d/e itself, and leaves only a.txt behind.
TEST_F(CoreClassesTest, FileSystemMethodsByHash) {
  // "hello" is five bytes, which is why the fileGetSize rows and "the copy is there" expect 5.
  TestWriteFile(folder_.File("a.txt"), "hello");
  // Pins the modified time at 1e9 seconds, the 1000000000 that the getModifiedTime row expects
  // exactly. Creation time can only be matched as a number.
  Path_SetModifiedTime(folder_.File("a.txt").c_str(), 1e9, nullptr);
  RunFolderCases(Path_Invoke, nullptr, kPathCases, folder_.path());
  // The group the process runs in is one the file may be given.
  group* own = getgrgid(getegid());
  // If the effective gid has no group entry, the test stops here instead of dereferencing null.
  ASSERT_NE(own, nullptr);
  // The path and group name are spliced into the JSON without escaping, so neither may contain a
  // quote or a backslash. The table's own setGroup row used an unknown group and expected false;
  // this one expects true.
  RunDispatchCase(Path_Invoke, nullptr, "setGroup",
                  R"({"method":"setGroup","path":")" + folder_.File("a.txt") + R"(","type":")" + own->gr_name + "\"}",
                  true, "true");
}

// ---- TWL.HashFile --------------------------------------------------------------------------------

constexpr FolderCase kHashFileCases[] = {
    {"setPath", R"({"method":"setPath","path":"{dir}/a.txt"})", true, "true"},
    {"getPath", R"({"method":"getPath"})", true, "\"{dir}/a.txt\""},
    {"setPath without path", R"({"method":"setPath"})", false, "false"},
    {"setAlgorithm", R"({"method":"setAlgorithm","algorithm":"sha256"})", true, "true"},
    {"setAlgorithm of a name without a digest", R"({"method":"setAlgorithm","algorithm":"ROT13"})", true, "false"},
    {"setAlgorithm without name", R"({"method":"setAlgorithm"})", false, "false"},
    {"getDigest before a run", R"({"method":"getDigest"})", true, "\"\""},
    {"getFileSize before a run", R"({"method":"getFileSize"})", true, "0"},
    {"start", R"({"method":"start"})", true, "true"},
    {"getFileSize", R"({"method":"getFileSize"})", true, "5"},
    {"getBytesLeft", R"({"method":"getBytesLeft"})", true, "5"},
    {"unknown method", R"({"method":"stop"})", false, "<none>"},
};

// Checked only after the hash run has been pumped. The table's last rows showed getBytesLeft at 5
// right after start, so these rows show the run moving from 5 bytes left to 0.
constexpr DispatchCase kHashFileAfterRunCases[] = {
    {"getBytesLeft", R"({"method":"getBytesLeft"})", true, "0"},
    {"getDigest", R"({"method":"getDigest"})", true,
     "\"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\""},
};

// The table sets the path and the sha256 algorithm, then starts the run. The loop below advances
// it until it ends. The after-run rows compare the result.
TEST_F(CoreClassesTest, HashFileMethodsByHash) {
  TestWriteFile(folder_.File("a.txt"), "hello");
  void* hashfile = nullptr;
  // HashFile_CreateInterop is the constructor used for script dispatch, and the instance is
  // released with HashFile_Release.
  ASSERT_TRUE(HashFile_CreateInterop(&hashfile));
  // The refused "ROT13" and missing-name rows come after the sha256 row. The expected digest
  // further down relies on those refused calls not replacing sha256.
  RunFolderCases(HashFile_Invoke, hashfile, kHashFileCases, folder_.path());
  // Each HashFile_Process call advances the run. The cap of 10 passes ends the loop even if the
  // run never stops, and then the after-run rows fail instead of the test hanging.
  for (int pass = 0; pass < 10 && HashFile_IsRunning(hashfile); ++pass) HashFile_Process(hashfile);
  // These rows contain no "{dir}", so they use plain DispatchCase and need no folder substitution.
  RunDispatchCases(HashFile_Invoke, hashfile, kHashFileAfterRunCases);
  HashFile_Release(&hashfile);
}

// ---- TWL.NotificationCenter ----------------------------------------------------------------------

constexpr DispatchCase kNotificationCenterCases[] = {
    {"addObserver", R"({"method":"addObserver","type":"Script","notification":"Ping","callbackId":"cb1"})", true,
     "true"},
    {"addObserver without callbackId", R"({"method":"addObserver","type":"Script","notification":"Ping"})", false,
     "false"},
    {"removeObserver", R"({"method":"removeObserver","type":"Script","notification":"Ping","callbackId":"cb1"})", true,
     "true"},
    {"removeObserver without type", R"({"method":"removeObserver","notification":"Ping","callbackId":"cb1"})", false,
     "false"},
    {"addInstanceObserver",
     R"({"method":"addInstanceObserver","type":"Script","notification":"Ping","sender":"s1","callbackId":"cb2"})", true,
     "true"},
    {"addInstanceObserver without sender",
     R"({"method":"addInstanceObserver","type":"Script","notification":"Ping","callbackId":"cb2"})", false, "false"},
    {"removeInstanceObserver",
     R"({"method":"removeInstanceObserver","type":"Script","notification":"Ping","sender":"s1","callbackId":"cb2"})",
     true, "true"},
    {"removeInstanceObserver with a number sender",
     R"({"method":"removeInstanceObserver","type":"Script","notification":"Ping","sender":1,"callbackId":"cb2"})",
     false, "false"},
    {"fire", R"({"method":"fire","type":"Script","notification":"Ping","sender":"s1","info":"{\"n\": 1}"})", true,
     "true"},
    {"fire with info that is not JSON",
     R"({"method":"fire","type":"Script","notification":"Ping","sender":"s1","info":"nope"})", true, "false"},
    {"fire without info", R"({"method":"fire","type":"Script","notification":"Ping","sender":"s1"})", false, "false"},
    {"fireAfterDelay",
     R"({"method":"fireAfterDelay","type":"Script","notification":"Ping","sender":"s1","delay":0,"info":"{}"})", true,
     "true"},
    {"fireAfterDelay with a text delay",
     R"({"method":"fireAfterDelay","type":"Script","notification":"Ping","sender":"s1","delay":"0","info":"{}"})",
     false, "false"},
    {"addRefInteropReference of an id nothing observes", R"({"method":"addRefInteropReference","instanceId":"x"})",
     true, "false"},
    {"addRefInteropReference without id", R"({"method":"addRefInteropReference"})", false, "false"},
    {"releaseInteropReference of an id nothing observes", R"({"method":"releaseInteropReference","instanceId":"x"})",
     true, "false"},
    {"releaseInteropReference without id", R"({"method":"releaseInteropReference"})", false, "false"},
    {"unknown method", R"({"method":"post"})", false, "<none>"},
};

// NotificationCenter is dispatched with a nullptr object. Observers are added and removed by type,
// notification and callbackId, and "addRefInteropReference" of an id nothing observes returns
// false.
TEST_F(CoreClassesTest, NotificationCenterMethodsByHash) {
  RunDispatchCases(NotificationCenter_Invoke, nullptr, kNotificationCenterCases);
  // Runs once after the fire and fireAfterDelay rows, which were accepted with info "{\"n\": 1}"
  // and "{}" and a delay of 0.
  NotificationCenter_Process();
}

// ---- TWL.Platform --------------------------------------------------------------------------------

constexpr FolderCase kPlatformCases[] = {
    {"getName", R"({"method":"getName"})", true, "*text"},
    {"getShortName", R"({"method":"getShortName"})", true, "*text"},
    {"getBitness", R"({"method":"getBitness"})", true, "64"},
    {"getUserName", R"({"method":"getUserName"})", true, "*text"},
    {"getUserLanguage", R"({"method":"getUserLanguage"})", true, "*string"},
    {"getUserCountry", R"({"method":"getUserCountry"})", true, "*string"},
    {"getSystemTheme", R"({"method":"getSystemTheme"})", true, "*string"},
    {"translateError", R"({"method":"translateError","error":100002})", true, "*text"},
    {"translateError without error", R"({"method":"translateError"})", false, "\"\""},
    {"setEnvironmentVariable", R"({"method":"setEnvironmentVariable","name":"TARNWELL_SCRIPT_TEST","value":"v1"})",
     true, "true"},
    {"setEnvironmentVariable without value", R"({"method":"setEnvironmentVariable","name":"TARNWELL_SCRIPT_TEST"})",
     false, "false"},
    {"getEnvironmentVariable", R"({"method":"getEnvironmentVariable","name":"TARNWELL_SCRIPT_TEST"})", true, "\"v1\""},
    {"getEnvironmentVariable without name", R"({"method":"getEnvironmentVariable"})", false, "\"\""},
    {"unsetEnvironmentVariable", R"({"method":"unsetEnvironmentVariable","name":"TARNWELL_SCRIPT_TEST"})", true,
     "true"},
    {"the variable is gone", R"({"method":"getEnvironmentVariable","name":"TARNWELL_SCRIPT_TEST"})", true, "\"\""},
    {"unsetEnvironmentVariable without name", R"({"method":"unsetEnvironmentVariable"})", false, "false"},
    {"access", R"({"method":"access","path":"{dir}/a.txt","permissions":1,"recurse":false})", true, "true"},
    {"access of a missing file", R"({"method":"access","path":"{dir}/none","permissions":1,"recurse":false})", true,
     "false"},
    {"access without recurse", R"({"method":"access","path":"{dir}/a.txt","permissions":1})", false, "false"},
    {"shellOpen", R"({"method":"shellOpen","path":"{dir}/a.txt","arguments":""})", true, "true"},
    {"shellOpen without arguments", R"({"method":"shellOpen","path":"{dir}/a.txt"})", false, "false"},
    {"findWindow of nothing",
     R"({"method":"findWindow","caption":"no such window","className":"nobody","searchOnlyVisible":false})", true,
     "false"},
    {"findWindow without className", R"({"method":"findWindow","caption":"x","searchOnlyVisible":false})", false,
     "false"},
    {"findProcess of nothing", R"({"method":"findProcess","path":"*no-such-program-here*"})", true, "-1"},
    {"findProcess without path", R"({"method":"findProcess"})", false, "0"},
    {"getProcessPath of no process", R"({"method":"getProcessPath","id":-5})", true, "\"\""},
    {"getProcessPath without id", R"({"method":"getProcessPath"})", false, "\"\""},
    {"terminateProcess of no process", R"({"method":"terminateProcess","id":-1})", true, "false"},
    {"terminateProcess without id", R"({"method":"terminateProcess"})", false, "false"},
    {"reboot", R"({"method":"reboot"})", true, "true"},
    {"preventSystemSleep", R"({"method":"preventSystemSleep"})", true, "true"},
    {"createShortcut in a folder",
     R"({"method":"createShortcut","executable":"/bin/true","parameter":"","iconId":0,"location":"{dir}","description":"d","iconLocation":"","flags":0})",
     true, "true"},
    {"createShortcut without flags",
     R"({"method":"createShortcut","executable":"/bin/true","parameter":"","iconId":0,"location":"{dir}","description":"d","iconLocation":""})",
     false, "false"},
    {"removeShortcut of the one made", R"({"method":"removeShortcut","location":"{dir}","description":"d"})",
     true, "true"},
    {"removeShortcut without description", R"({"method":"removeShortcut","location":"{dir}"})", false, "false"},
    {"setCredential", R"({"method":"setCredential","target":"svc","username":"alice","password":"s3cret"})", true,
     "true"},
    {"setCredential without password", R"({"method":"setCredential","target":"svc","username":"alice"})", false,
     "false"},
    {"getCredential", R"({"method":"getCredential","target":"svc"})", true, "true"},
    {"getCredential without target", R"({"method":"getCredential"})", false, "false"},
    {"removeCredential", R"({"method":"removeCredential","target":"svc"})", true, "true"},
    {"getCredential after removal", R"({"method":"getCredential","target":"svc"})", true, "false"},
    {"removeCredential without target", R"({"method":"removeCredential"})", false, "false"},
    {"setWebCredential",
     R"({"method":"setWebCredential","accessType":3,"host":"127.0.0.1:8443","realm":"r","username":"bob","password":"pw"})",
     true, "true"},
    {"setWebCredential without realm",
     R"({"method":"setWebCredential","accessType":3,"host":"h","username":"bob","password":"pw"})", false, "false"},
    {"getWebCredential", R"({"method":"getWebCredential","accessType":3,"host":"127.0.0.1:8443","realm":"r"})", true,
     "true"},
    {"getWebCredential without host", R"({"method":"getWebCredential","accessType":3,"realm":"r"})", false, "false"},
    {"removeWebCredential", R"({"method":"removeWebCredential","accessType":3,"host":"127.0.0.1:8443","realm":"r"})",
     true, "true"},
    {"removeWebCredential without accessType", R"({"method":"removeWebCredential","host":"h","realm":"r"})", false,
     "false"},
    // Access types the platform layer does not know are refused rather than ending the process.
    {"getWebCredential of an unknown access type",
     R"({"method":"getWebCredential","accessType":99,"host":"h","realm":"r"})", true, "false"},
    {"setWebCredential of an unknown access type",
     R"({"method":"setWebCredential","accessType":-1,"host":"h","realm":"r","username":"u","password":"p"})", true,
     "false"},
    {"removeWebCredential of an unknown access type",
     R"({"method":"removeWebCredential","accessType":6,"host":"h","realm":"r"})", true, "false"},
    {"authenticateX509 against a store that does not exist",
     R"({"method":"authenticateX509","certStoreName":"no-such-store","path":"{dir}/a.txt"})", true, "false"},
    {"authenticateX509 without path", R"({"method":"authenticateX509","certStoreName":"app"})", false, "false"},
    {"getDataStore of a program without one", R"({"method":"getDataStore"})", true, "null"},
    {"getFileDataStore of a plain file", R"({"method":"getFileDataStore","path":"{dir}/a.txt"})", true, "null"},
    {"getFileDataStore without path", R"({"method":"getFileDataStore"})", false, "\"\""},
    {"unknown method", R"({"method":"shutdown"})", false, "<none>"},
};

// Fixed-result functions that the Platform test installs as the power inhibitor and the reboot
// actions before the table's reboot and preventSystemSleep rows run.
struct PlatformHooks {
  // Ignores its object and all four texts and returns 70 on every call.
  static int32_t Take(void*, const char*, const char*, const char*, const char*) { return 70; }
  static void Release(void*, int32_t) {}
  static void Sync() {}
  // Returns 0 on every call, with Sync doing nothing before it.
  static int32_t Reboot() { return 0; }
};
constexpr PlatformPowerInhibitorVptr kQuietInhibitorVptr = {.Take = PlatformHooks::Take,
                                                            .Release = PlatformHooks::Release};

// Swaps in a memory credential store, the quiet inhibitor, the reboot hooks and a shell-open
// program before the table runs. Each swap is undone at the end.
TEST_F(CoreClassesTest, PlatformMethodsByHash) {
  // a.txt is the existing file the access, shellOpen, authenticateX509 and getFileDataStore rows
  // expect.
  TestWriteFile(folder_.File("a.txt"), "hello");
  CredentialMemoryStore* credentials = CredentialMemoryStore_Create();
  CredentialStore savedStore = Platform_SetCredentialStore({&kMemoryCredentialStoreVptr, credentials});
  PlatformPowerInhibitor inhibitor = {&kQuietInhibitorVptr, nullptr};
  Platform_SetPowerInhibitor(&inhibitor);
  PlatformRebootActions reboot = {PlatformHooks::Sync, PlatformHooks::Reboot};
  Platform_SetRebootActions(&reboot);
  // With /bin/true as the program, the shellOpen row expects true.
  Platform_SetShellOpenProgram("/bin/true");

  // The credential rows run in order: set, get, remove, then get again expecting false. The web
  // credential rows follow the same order under accessType 3.
  RunFolderCases(Platform_Invoke, nullptr, kPlatformCases, folder_.path());
  // getCredential answers the user name and password beside the flag.
  void* reply = nullptr;
  Dictionary_Create(&reply);
  // Stores "svc2" directly through the C function, not through a script row, so the script
  // getCredential below reads a credential it did not set.
  Platform_SetCredential("svc2", "carol", "pw2");
  interoptest::ScriptRequest get(R"({"method":"getCredential","target":"svc2"})");
  // The reply dictionary collects the named outputs beside the return value. The username and
  // password are read from it below.
  EXPECT_TRUE(Platform_Invoke(nullptr, get.get(), reply));
  // 64 bytes holds the short names and passwords used here, and the same buffer is reused for each
  // read.
  char text[64] = "";
  Dictionary_GetStringByKey(reply, "username", text, sizeof text);
  EXPECT_STREQ(text, "carol");
  Dictionary_GetStringByKey(reply, "password", text, sizeof text);
  EXPECT_STREQ(text, "pw2");
  // The reply still holds "carol" from the previous call when this request with an unknown access
  // type is sent.
  interoptest::ScriptRequest unknown(R"({"method":"getWebCredential","accessType":99,"host":"h","realm":"r"})");
  EXPECT_TRUE(Platform_Invoke(nullptr, unknown.get(), reply));
  // The key is expected to be present and empty, so the refused lookup must overwrite "carol" with
  // "" and not leave the earlier answer in the reply.
  EXPECT_TRUE(Dictionary_GetStringByKey(reply, "username", text, sizeof text));
  EXPECT_STREQ(text, "");
  Dictionary_Release(&reply);
  // Its own process's path.
  char self[4096] = "";
  // readlink does not add a terminator. The buffer starts zeroed and at most 4095 bytes are
  // written, so self stays terminated.
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  // A failed readlink returns -1 and a zero length would leave nothing to compare, so the test
  // stops on either.
  ASSERT_GT(length, 0);
  // The executable path is quoted but not escaped, so a path containing a quote or backslash would
  // not form the expected JSON text.
  RunDispatchCase(Platform_Invoke, nullptr, "getProcessPath of this process",
                  R"({"method":"getProcessPath","id":)" + std::to_string(getpid()) + "}", true,
                  "\"" + std::string(self) + "\"");

  // Sleep prevention is turned off while the quiet inhibitor is still installed, so any release
  // reaches PlatformHooks::Release and not the next inhibitor.
  Platform_PreventSystemSleep(false);
  Platform_SetShellOpenProgram(nullptr);
  Platform_SetRebootActions(nullptr);
  Platform_SetPowerInhibitor(nullptr);
  // The previous store is put back before the memory store is deleted. In the reverse order, the
  // platform would hold a pointer to a deleted store.
  Platform_SetCredentialStore(savedStore);
  CredentialMemoryStore_Delete(&credentials);
}

// The two methods known only by their hashes.
TEST_F(CoreClassesTest, PlatformMethodsKnownByHashAlone) {
  // Both constants are passed as the last argument to RunDispatchCase. The method text is "?", so
  // only the hash selects the method.
  constexpr uint32_t kEncodeDate = 0x07BFA61D;
  constexpr uint32_t kForceTerminate = 0x73EB7A99;
  // 784111777 seconds after the Unix epoch is expected as "Sun, 06 Nov 1994 08:49:37 GMT".
  RunDispatchCase(Platform_Invoke, nullptr, "date in RFC 1123 form", R"({"method":"?","date":784111777})", true,
                  "\"Sun, 06 Nov 1994 08:49:37 GMT\"", kEncodeDate);
  RunDispatchCase(Platform_Invoke, nullptr, "date without date", R"({"method":"?"})", false, "\"\"", kEncodeDate);
  // An id of -1 names no single process, and the call is expected to return false.
  RunDispatchCase(Platform_Invoke, nullptr, "force-terminate no process", R"({"method":"?","id":-1,"exitCode":1})",
                  true, "false", kForceTerminate);
  // Without exitCode the request is refused even though id is present.
  RunDispatchCase(Platform_Invoke, nullptr, "force-terminate without exitCode", R"({"method":"?","id":-1})", false,
                  "false", kForceTerminate);
  // A child of this test, ended at once.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // pause blocks until a signal arrives. _exit then ends the child without running the parent's
    // atexit handlers or gtest teardown.
    pause();
    _exit(0);
  }
  // exitCode is 1, yet the wait below expects death by SIGKILL. The requested code does not become
  // the child's exit status.
  RunDispatchCase(Platform_Invoke, nullptr, "force-terminate a child",
                  R"({"method":"?","id":)" + std::to_string(child) + R"(,"exitCode":1})", true, "true",
                  kForceTerminate);
  int status = 0;
  // Reaps the child so no zombie remains, and returns its status for the checks below.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
