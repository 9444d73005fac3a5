// Tests of the platform layer's runtime services: atomics, errors, environment, sleeping, native
// threads and their ids, signals, dynamic libraries, module handles and GUIDs.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <math.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/linux/platform.h"
#include "tests/core/test-support.h"

namespace {


// ---- Atomics ------------------------------------------------------------------------------

TEST(PlatformAtomics, ResultsAreTheNewValues) {
  // alignas(4) is needed because the word atomics abort on any address that is not a multiple of
  // 4, as UnalignedAddressesAbort shows. Each call returns the value after the change: 5, 6, 5,
  // -2, 10.
  alignas(4) volatile int32_t counter = 5;
  EXPECT_EQ(Platform_Increment(&counter), 6);
  EXPECT_EQ(Platform_Decrement(&counter), 5);
  EXPECT_EQ(Platform_Add(&counter, -7), -2);
  EXPECT_EQ(Platform_Add(&counter, 12), 10);
  EXPECT_EQ(counter, 10);
}

// The argument order is (target, new value, comparand). The call stores only when the target
// equals the comparand, and it always returns the value held before.
TEST(PlatformAtomics, CompareAndSwapReturnsThePreviousValue) {
  alignas(4) volatile int32_t word = 7;
  EXPECT_EQ(Platform_CAS(&word, 9, 3), 7);  // comparand differs: nothing stored
  EXPECT_EQ(word, 7);
  EXPECT_EQ(Platform_CAS(&word, 9, 7), 7);
  EXPECT_EQ(word, 9);
  EXPECT_EQ(Platform_CAS(&word, 0, 0), 9);  // the atomic read
  EXPECT_EQ(word, 9);
  // Storing 0 over 0 changes nothing, yet the call still reports the previous 0.
  volatile int32_t zero = 0;
  EXPECT_EQ(Platform_CAS(&zero, 0, 0), 0);
  EXPECT_EQ(zero, 0);

  // The pointer form keeps the same order: new pointer, then comparand.
  int a = 0, b = 0;
  void* volatile slot = &a;
  EXPECT_EQ(Platform_CASPointer(&slot, &b, nullptr), &a);
  EXPECT_EQ(slot, &a);
  EXPECT_EQ(Platform_CASPointer(&slot, &b, &a), &a);
  EXPECT_EQ(slot, &b);
}

// With 4 threads of 100000 rounds each, any lost update would leave the counter below 400000.
TEST(PlatformAtomics, ConcurrentIncrementsAreNotLost) {
  alignas(4) volatile int32_t counter = 0;
  constexpr int kThreads = 4;
  constexpr int kRounds = 100000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&counter] {
      for (int i = 0; i < kRounds; i++) Platform_Increment(&counter);
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, kThreads * kRounds);
}

struct BitCountCase {
  uint32_t value;
  int32_t trailing;
  int32_t leading;
};

// CTZ counts the zero bits below the lowest set bit, and CLZ counts those above the highest set
// bit of 32. For example, 0x00F00000 sets bits 20 to 23, giving 20 trailing and 31 - 23 = 8
// leading. For 6 (binary 110) the counts are 1 and 29.
constexpr BitCountCase kBitCountCases[] = {
    {1, 0, 31}, {0x80000000u, 31, 0}, {0x00F00000u, 20, 8}, {6, 1, 29}, {0xFFFFFFFFu, 0, 0},
};

TEST(PlatformAtomics, CountTrailingAndLeadingZeros) {
  for (const BitCountCase& c : kBitCountCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Platform_CTZ(c.value), c.trailing);
    EXPECT_EQ(Platform_CLZ(c.value), c.leading);
  }
}

TEST(PlatformAtomicsDeathTest, UnalignedAddressesAbort) {
  alignas(8) char bytes[32] = {};
  // bytes + 1 fails the 4-byte check. bytes + 4 passes it but is not a multiple of 8, so on a
  // 64-bit build it fails only the pointer-size check.
  volatile int32_t* unaligned = reinterpret_cast<volatile int32_t*>(bytes + 1);
  // EXPECT_DEATH takes a regular expression, so the parentheses of the assertion text are escaped.
  const char* kWordText = "Assertion failed \\(\\(reinterpret_cast<unsigned long>\\(value\\) & 3\\) == 0\\) Unaligned value";
  EXPECT_DEATH(Platform_CAS(unaligned, 1, 0), kWordText);
  EXPECT_DEATH(Platform_Increment(unaligned), kWordText);
  EXPECT_DEATH(Platform_Decrement(unaligned), kWordText);
  EXPECT_DEATH(Platform_Add(unaligned, 2), kWordText);
  void* volatile* unalignedSlot = reinterpret_cast<void* volatile*>(bytes + 4);
  EXPECT_DEATH(Platform_CASPointer(unalignedSlot, nullptr, nullptr),
               "Assertion failed \\(\\(reinterpret_cast<intptr_t>\\(pointer\\) & \\(sizeof\\(void \\*\\) - 1\\)\\) "
               "== 0\\) Unaligned value");
}

// ---- Errors -------------------------------------------------------------------------------

struct ErrorClassCase {
  PlatformErrorCode code;
  const char* name;
  bool alreadyExists;
};

// Codes taken from errno carry an offset of 100000, while negative and small positive codes are
// classified by their own values. When a code belongs to several classes, the reported name is the
// first class that matches. Only EEXIST counts as already existing, and a raw errno without the
// offset falls to Unknown.
const ErrorClassCase kErrorClassCases[] = {
    {0, "None", false},
    {100000 + ENOENT, "Missing", false},  // also AccessInvalid: the order decides
    {100000 + ESRCH, "Missing", false},
    {100000 + EPERM, "AccessDenied", false},
    {100000 + EACCES, "AccessDenied", false},
    {100000 + EBUSY, "AccessDenied", false},
    {100000 + EROFS, "AccessDenied", false},
    {100000 + EAGAIN, "AccessDenied", false},
    {-61, "AccessDenied", false},
    {7, "AccessDenied", false},
    {100000 + EEXIST, "AccessInvalid", true},
    {100000 + EBADF, "AccessInvalid", false},
    {100000 + ENAMETOOLONG, "AccessInvalid", false},
    {100000 + ENETUNREACH, "AccessInvalid", false},
    {-43, "AccessInvalid", false},
    {100000 + ENOSPC, "NotEnoughSpace", false},
    {-34, "NotEnoughSpace", false},  // also Locked
    {-1425, "NotEnoughSpace", false},
    {100000 + EDEADLK, "Locked", false},
    {-45, "Locked", false},
    {100000 + ENODEV, "NotSupported", false},
    {100000 + EOPNOTSUPP, "NotSupported", false},
    {100000 + EAFNOSUPPORT, "NotSupported", false},
    {-2405, "NotSupported", false},
    {12345, "Unknown", false},
    {100000 + EINTR, "Unknown", false},
    {ENOENT, "Unknown", false},  // a raw errno is no platform error code
};

TEST(PlatformErrors, ClassesAndTheirNames) {
  for (const ErrorClassCase& c : kErrorClassCases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(Platform_TranslateError(c.code), c.name);
    EXPECT_EQ(Platform_ErrorAlreadyExists(c.code), c.alreadyExists);
  }
  // These checks show that the class tests overlap, even though TranslateError reports a single
  // name. 100000 alone, an offset zero, does not count as no error.
  EXPECT_TRUE(Platform_ErrorAccessInvalid(100000 + ENOENT));
  EXPECT_TRUE(Platform_ErrorLocked(-34));
  EXPECT_TRUE(Platform_ErrorNotEnoughSpace(-34));
  EXPECT_FALSE(Platform_ErrorNone(100000));
}

// A nonzero errno gains the 100000 offset, but 0 stays 0. The socket form returns errno unchanged.
TEST(PlatformErrors, LastErrorIsErrnoOffset) {
  errno = ENOENT;
  EXPECT_EQ(Platform_GetLastError(), 100000 + ENOENT);
  EXPECT_EQ(Platform_GetLastSocketError(), ENOENT);
  errno = 0;
  EXPECT_EQ(Platform_GetLastError(), 0);
  EXPECT_EQ(Platform_GetLastSocketError(), 0);
}

TEST(PlatformErrors, ErrorStrings) {
  char text[128] = "unchanged";
  // Only offset errno codes have a text. Any other code returns false and empties the buffer.
  EXPECT_TRUE(Platform_GetErrorString(100000 + ENOENT, text, sizeof(text)));
  EXPECT_STREQ(text, strerror(ENOENT));
  EXPECT_FALSE(Platform_GetErrorString(5, text, sizeof(text)));
  EXPECT_STREQ(text, "");
  char small[5];
  // A 5-byte buffer gets the first 4 characters and the terminator, and the call still counts as
  // success.
  EXPECT_TRUE(Platform_GetErrorString(100000 + ENOENT, small, sizeof(small)));
  EXPECT_EQ(std::string(small), std::string(strerror(ENOENT)).substr(0, 4));
}

struct SocketErrorCase {
  int32_t code;
  const char* text;
};

// Socket codes are raw errno values. Every code, even an unknown one, gives true and a fixed text,
// which is compared exactly.
const SocketErrorCase kSocketErrorCases[] = {
    {ECONNREFUSED, "Connection refused"},
    {0, "No Error"},
    {-1, "Unknown Error"},
    {99999, "Unknown Error"},
    {EAGAIN, "Resource temporarily unavailable"},
    {EINPROGRESS, "Operation now in progress"},
    {EALREADY, "Operation already in progress"},
    {EADDRINUSE, "Address already in use"},
    {EOPNOTSUPP, "Operation not supported"},
    {ETIMEDOUT, "Connection timed out"},
    {ENAMETOOLONG, "name too long"},
    {EREMOTE, "Remote"},
};

TEST(PlatformErrors, SocketErrorStrings) {
  for (const SocketErrorCase& c : kSocketErrorCases) {
    SCOPED_TRACE(c.code);
    char text[64] = "unchanged";
    EXPECT_TRUE(Platform_GetSocketErrorString(c.code, text, sizeof(text)));
    EXPECT_STREQ(text, c.text);
  }
}

// ---- Environment --------------------------------------------------------------------------

TEST(PlatformEnvironment, SetGetUnset) {
  const char* kName = "TARNWELL_PLATFORM_TEST_VARIABLE";
  // Eight bytes hold seven characters plus the terminator, and the two boundary calls below test
  // exactly that limit.
  char value[8] = "junk";
  // Unsetting first keeps a variable left over from an earlier run from deciding the first check.
  Platform_UnsetEnvironmentVariable(kName);
  EXPECT_FALSE(Platform_GetEnvironmentVariable(kName, value, sizeof(value)));
  EXPECT_STREQ(value, "");

  EXPECT_TRUE(Platform_SetEnvironmentVariable(kName, "abc"));
  EXPECT_TRUE(Platform_GetEnvironmentVariable(kName, value, sizeof(value)));
  EXPECT_STREQ(value, "abc");
  EXPECT_TRUE(Platform_SetEnvironmentVariable(kName, "1234567"));  // overwrites; exactly fills
  EXPECT_TRUE(Platform_GetEnvironmentVariable(kName, value, sizeof(value)));
  EXPECT_STREQ(value, "1234567");
  EXPECT_TRUE(Platform_SetEnvironmentVariable(kName, "12345678"));  // one byte too long
  strcpy(value, "junk");
  EXPECT_FALSE(Platform_GetEnvironmentVariable(kName, value, sizeof(value)));
  EXPECT_STREQ(value, "");
  // With a size of 0, nothing is written, not even a terminator.
  char untouched[4] = "xyz";
  EXPECT_FALSE(Platform_GetEnvironmentVariable(kName, untouched, 0));
  EXPECT_STREQ(untouched, "xyz");

  EXPECT_TRUE(Platform_UnsetEnvironmentVariable(kName));
  EXPECT_FALSE(Platform_GetEnvironmentVariable(kName, value, sizeof(value)));
}

// Null pointers hit the "Pointer is NULL" check and end the process; they do not return false.
TEST(PlatformEnvironmentDeathTest, NullArgumentsAbort) {
  EXPECT_DEATH(Platform_SetEnvironmentVariable(nullptr, "x"), "Pointer is NULL");
  EXPECT_DEATH(Platform_SetEnvironmentVariable("X", nullptr), "Pointer is NULL");
  char value[8];
  EXPECT_DEATH(Platform_GetEnvironmentVariable(nullptr, value, sizeof(value)), "Pointer is NULL");
  EXPECT_DEATH(Platform_GetEnvironmentVariable("HOME", nullptr, 8), "Pointer is NULL");
  EXPECT_DEATH(Platform_GetErrorString(100000 + 2, nullptr, 8), "Pointer is NULL");
}

// ---- Sleeping -----------------------------------------------------------------------------

int64_t MonotonicMilliseconds() {
  struct timespec now = {};
  // The monotonic clock cannot be moved back by wall-clock changes, so a measured span never
  // shrinks.
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole seconds become milliseconds and the nanoseconds are cut down: 2 s and 500000000 ns give
  // 2500.
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

TEST(PlatformSleep, SleepsAtLeastTheWholeSecondsAndTheRest) {
  // Only the lower bound: a sleep never ends early, however loaded the machine is.
  int64_t start = MonotonicMilliseconds();
  // 1100 ms covers a whole second plus a remainder of 100 ms.
  Platform_SleepMS(1100);
  EXPECT_GE(MonotonicMilliseconds() - start, 1100);
  start = MonotonicMilliseconds();
  Platform_Yield();
  // The test expects even a yield to take at least one millisecond on this clock.
  EXPECT_GE(MonotonicMilliseconds() - start, 1);
}

// ---- Native threads -----------------------------------------------------------------------

struct ThreadProbe {
  // The worker thread writes these while the main thread reads them after the join. seenTwice
  // checks that the id stays the same within one thread.
  std::atomic<uint32_t> seenId{0};
  std::atomic<uint32_t> seenTwice{0};
  int32_t result = 0;
};

int32_t RecordOwnId(void* user) {
  ThreadProbe* probe = static_cast<ThreadProbe*>(user);
  probe->seenId = Platform_ThreadGetCurrentId();
  probe->seenTwice = Platform_ThreadGetCurrentId();
  return probe->result;
}

TEST(PlatformThreads, BeginJoinAndIds) {
  TestCore_Init();
  uint32_t mainId = Platform_ThreadGetCurrentId();
  EXPECT_NE(mainId, 0u);
  EXPECT_EQ(Platform_ThreadGetCurrentId(), mainId);

  ThreadProbe probes[2];
  void* handles[2] = {};
  uint32_t ids[2] = {};
  // ThreadBegin fills in both the id and the handle. The id the thread sees for itself must match
  // the one handed back to the caller.
  for (int i = 0; i < 2; i++) ASSERT_TRUE(Platform_ThreadBegin(RecordOwnId, &probes[i], &ids[i], &handles[i]));
  for (int i = 0; i < 2; i++) {
    EXPECT_TRUE(Platform_ThreadJoin(handles[i]));
    EXPECT_EQ(probes[i].seenId.load(), ids[i]);
    EXPECT_EQ(probes[i].seenTwice.load(), ids[i]);
    EXPECT_NE(ids[i], mainId);
    // Join comes before End, and End sets the caller's handle to null.
    EXPECT_TRUE(Platform_ThreadEnd(&handles[i]));
    EXPECT_EQ(handles[i], nullptr);
  }
  EXPECT_NE(ids[0], ids[1]);
}

// Thread ids come from one counter that only grows, so each new thread gets a larger id than the
// one before.
TEST(PlatformThreads, IdsAreNeverReused) {
  TestCore_Init();
  std::set<uint32_t> seen;
  uint32_t previous = 0;
  for (int i = 0; i < 20; i++) {
    ThreadProbe probe;
    void* handle = nullptr;
    uint32_t id = 0;
    ASSERT_TRUE(Platform_ThreadBegin(RecordOwnId, &probe, &id, &handle));
    Platform_ThreadJoin(handle);
    Platform_ThreadEnd(&handle);
    EXPECT_TRUE(seen.insert(id).second) << id;
    EXPECT_GT(id, previous);
    previous = id;
  }
  // Threads not started here get ids of the same counter.
  uint32_t foreignId = 0;
  // A thread made by std::thread gets its id the first time it asks, from the same counter.
  std::thread([&foreignId] { foreignId = Platform_ThreadGetCurrentId(); }).join();
  EXPECT_EQ(seen.count(foreignId), 0u);
  EXPECT_GT(foreignId, previous);
}

struct NameProbe {
  char name[32] = "";
  bool set = false;
};

int32_t NameItself(void* user) {
  NameProbe* probe = static_cast<NameProbe*>(user);
  // A null handle and the caller's own id are passed. The 22-character description is cut to the
  // 15 characters that a pthread name holds before its terminator.
  probe->set = Platform_ThreadSetDescription(nullptr, Platform_ThreadGetCurrentId(), "tarnwell-worker-thread");
  pthread_getname_np(pthread_self(), probe->name, sizeof(probe->name));
  return 0;
}

TEST(PlatformThreads, DescriptionIsCutToFifteenBytes) {
  TestCore_Init();
  NameProbe probe;
  void* handle = nullptr;
  uint32_t id = 0;
  ASSERT_TRUE(Platform_ThreadBegin(NameItself, &probe, &id, &handle));
  Platform_ThreadJoin(handle);
  Platform_ThreadEnd(&handle);
  EXPECT_TRUE(probe.set);
  EXPECT_STREQ(probe.name, "tarnwell-worker");
}

// Keeps the other thread alive, so its id is still valid while the main thread tries to name it.
int32_t WaitForever(void*) {
  for (;;) pause();
  return 0;
}

TEST(PlatformThreadsDeathTest, DescriptionFromAnotherThreadAborts) {
  // Naming any thread other than the calling one trips an assertion that ends the process.
  EXPECT_DEATH(
      {
        TestCore_Init();
        void* handle = nullptr;
        uint32_t otherId = 0;
        Platform_ThreadBegin(WaitForever, nullptr, &otherId, &handle);
        Platform_ThreadSetDescription(nullptr, otherId, "named");
      },
      "Assertion failed \\(Platform_ThreadGetCurrentId\\(\\) == thread_id\\) The thread name must be set from "
      "within the thread on Mac OS X");
}

TEST(PlatformThreadsDeathTest, MisuseAborts) {
  uint32_t id = 0;
  void* handle = nullptr;
  EXPECT_DEATH(Platform_ThreadBegin(RecordOwnId, nullptr, nullptr, &handle), "Pointer is NULL");
  EXPECT_DEATH(Platform_ThreadBegin(RecordOwnId, nullptr, &id, nullptr), "Pointer is NULL");
  // A zeroed buffer posing as a thread handle fails the class check. The message shows the class
  // value that was expected and the zero found there.
  alignas(8) char notAThread[128] = {};
  void* wrong = notAThread;
  EXPECT_DEATH(Platform_ThreadEnd(&wrong), "Class mismatch pointer \\(0x[0-9A-Fa-f]+: expected 0x2[eE]551[eE]15 but was 0x00000000\\)");
  EXPECT_DEATH(Platform_ThreadJoin(notAThread), "Class mismatch pointer");
}

int32_t RunContainer(void* user) {
  void* handle = *static_cast<void**>(user);
  // The calls are chained with &&, so the first false skips the rest. A result of 0 means all
  // three succeeded.
  bool ok = Platform_ThreadContainerStart(handle, true) && Platform_ThreadTick(handle) &&
            Platform_ThreadContainerEnd(handle, 0);
  return ok ? 0 : 1;
}

TEST(PlatformThreads, ContainerCallsSucceedOnTheNewThread) {
  TestCore_Init();
  std::atomic<void*> shared{nullptr};
  std::atomic<int> outcome{-1};
  struct Pass {
    std::atomic<void*>* handle;
    std::atomic<int>* outcome;
  } pass{&shared, &outcome};
  void* handle = nullptr;
  uint32_t id = 0;
  // The new thread's handle exists only after ThreadBegin returns. The worker therefore yields
  // until the main thread publishes the handle through the atomic, and only then runs the
  // container calls on it.
  ASSERT_TRUE(Platform_ThreadBegin(
      [](void* user) -> int32_t {
        Pass* pass = static_cast<Pass*>(user);
        void* handle = nullptr;
        while ((handle = pass->handle->load()) == nullptr) Platform_Yield();
        *pass->outcome = RunContainer(&handle);
        return 0;
      },
      &pass, &id, &handle));
  shared = handle;
  Platform_ThreadJoin(handle);
  Platform_ThreadEnd(&handle);
  EXPECT_EQ(outcome.load(), 0);
}

// ---- Console and signals ------------------------------------------------------------------

std::atomic<int32_t> g_lastSignal{0};
// The override receives the signal number. Because it runs from signal handling, the value is
// stored in an atomic.
void RememberSignal(int32_t signalNumber) {
  g_lastSignal = signalNumber;
}

TEST(PlatformConsole, SignalsReachTheOverride) {
  // The test runs in a child process, so installed handlers and raised signals do not reach the
  // test runner. Each raise is delivered before it returns, which lets the check follow it
  // directly. Without an override, SIGHUP must not end the child.
  EXPECT_EXIT(
      {
        Platform_SetupConsoleControl();
        Platform_SetConsoleControlOverride(RememberSignal);
        raise(SIGINT);
        bool interrupted = g_lastSignal == SIGINT;
        raise(SIGPIPE);
        bool piped = g_lastSignal == SIGPIPE;
        Platform_SetConsoleControlOverride(nullptr);
        raise(SIGHUP);  // consumed without an override
        _exit(interrupted && piped ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PlatformConsole, BusErrorsAreNotSwallowed) {
  // SIGBUS is left alone by the console setup, so it kills the child even though an override is
  // set.
  EXPECT_EXIT(
      {
        Platform_SetupConsoleControl();
        Platform_SetConsoleControlOverride(RememberSignal);
        raise(SIGBUS);
        _exit(0);
      },
      ::testing::KilledBySignal(SIGBUS), "");
}

TEST(PlatformConsole, StandardHandlesAndWrites) {
  // Numbers 0 to 2 map to the standard streams, and any other number gives null.
  EXPECT_EQ(Platform_GetStdHandle(0), stdin);
  EXPECT_EQ(Platform_GetStdHandle(1), stdout);
  EXPECT_EQ(Platform_GetStdHandle(2), stderr);
  EXPECT_EQ(Platform_GetStdHandle(3), nullptr);
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  int32_t written = -1;
  EXPECT_TRUE(Platform_WriteStd(file, "hello", 5, &written));
  EXPECT_EQ(written, 5);
  // A null stream gives false and reports 0 bytes written.
  EXPECT_FALSE(Platform_WriteStd(nullptr, "hello", 5, &written));
  EXPECT_EQ(written, 0);
  rewind(file);
  char back[8] = {};
  EXPECT_EQ(fread(back, 1, sizeof(back), file), 5u);
  EXPECT_STREQ(back, "hello");
  fclose(file);
  EXPECT_TRUE(Platform_AllocConsole());
  EXPECT_TRUE(Platform_SetConsoleTitle("title"));
  EXPECT_TRUE(Platform_FreeConsole());
}

TEST(PlatformConsoleDeathTest, WriteNeedsAnOutput) {
  EXPECT_DEATH(Platform_WriteStd(stderr, "x", 1, nullptr), "Pointer is NULL");
}

// ---- Dynamic libraries and module handles -------------------------------------------------

TEST(PlatformLibraries, LoadResolveAndFree) {
  // The resolved cos is checked by calling it. A missing symbol returns null; it does not abort.
  void* math = Platform_LoadLibrary("libm.so.6", true);
  ASSERT_NE(math, nullptr);
  auto cosine = reinterpret_cast<double (*)(double)>(Platform_GetProcAddress(math, "cos"));
  ASSERT_NE(cosine, nullptr);
  EXPECT_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(Platform_GetProcAddress(math, "no_such_symbol_here"), nullptr);
  EXPECT_TRUE(Platform_FreeLibrary(math));

  void* libc = Platform_LoadSystemLibrary("libc.so.6", false);
  ASSERT_NE(libc, nullptr);
  // abs: a symbol no sanitizer replaces, so the address is libc's own in every build.
  EXPECT_EQ(Platform_GetProcAddress(libc, "abs"), reinterpret_cast<void*>(static_cast<int (*)(int)>(&abs)));
  EXPECT_TRUE(Platform_FreeLibrary(libc));
}

TEST(PlatformLibraries, HomeRelativePathIsResolved) {
  TestTempDir home;
  std::error_code ignored;
  Dl_info info = {};
  double (*cosine)(double) = &cos;
  // dladdr finds the file libm was really loaded from, and the symlink in a temporary HOME points
  // at it. If the link fails, the error is only recorded, and the load below then fails the
  // assertion.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(cosine), &info), 0);
  std::filesystem::create_symlink(info.dli_fname, home.File("libmath-link.so"), ignored);
  std::string savedHome = getenv("HOME") != nullptr ? getenv("HOME") : "";
  setenv("HOME", home.path().c_str(), 1);
  // The load can only succeed if "~/" is expanded from HOME.
  void* math = Platform_LoadLibrary("~/libmath-link.so", false);
  // HOME is restored before any assertion, so a failed check cannot leave it changed for later
  // tests.
  setenv("HOME", savedHome.c_str(), 1);
  ASSERT_NE(math, nullptr);
  EXPECT_NE(Platform_GetProcAddress(math, "cos"), nullptr);
  Platform_FreeLibrary(math);
}

TEST(PlatformLibraries, FailureIsLoggedWithTheCallersPath) {
  // Inside the child, the captured log is copied to stderr so that the regular expression can
  // match it. The message must carry the path exactly as the caller gave it.
  EXPECT_EXIT(
      {
        TestCore_StartCapturing("platform.log");
        void* missing = Platform_LoadLibrary("/nonexistent/libnothing.so", true);
        fputs(TestCore_CapturedLog().c_str(), stderr);
        _exit(missing == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "Unable to load library \\(/nonexistent/libnothing\\.so\\) \\(.*libnothing");
}

TEST(PlatformLibraries, ModuleHandlesByFileName) {
  void* libc = Platform_GetModuleHandle("libc.so.6");
  ASSERT_NE(libc, nullptr);
  // RTLD_NOLOAD returns the handle that is already loaded without loading anything new, and the
  // dlclose drops the reference this call added.
  void* direct = dlopen("libc.so.6", RTLD_NOLOAD | RTLD_LAZY);
  EXPECT_EQ(libc, direct);
  dlclose(direct);
  EXPECT_NE(Platform_GetProcAddress(libc, "strlen"), nullptr);
  EXPECT_EQ(Platform_GetModuleHandle("libnot-loaded-anywhere.so"), nullptr);
  EXPECT_EQ(Platform_GetModuleHandle("c.so.6"), nullptr);  // the whole file name must match

  // A null name gives the main program. The same handle comes back for the current module and for
  // the executable's own file name.
  void* self = Platform_GetModuleHandle(nullptr);
  EXPECT_NE(self, nullptr);
  EXPECT_EQ(Platform_GetCurrentModuleHandle(), self);
  std::string executable = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  EXPECT_EQ(Platform_GetModuleHandle(executable.c_str()), self);
}

// ---- Start, end and other services --------------------------------------------------------

TEST(PlatformStart, InitLogsTheSystemAndRemoveDeletesTheMark) {
  EXPECT_EXIT(
      {
        TestCore_StartCapturing("platform.log");
        static bool markDeleted = false;
        Platform_Init();
        static int mark = 0;
        Platform_SetSingletonMark(&mark, [](void** handle) {
          markDeleted = *handle == &mark;
          *handle = nullptr;
          return true;
        });
        Platform_Remove();
        fputs(TestCore_CapturedLog().c_str(), stderr);
        _exit(markDeleted && Platform_GetSingletonMark() == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "System: Linux [^ ]+ [^ ]+\n.*Elevated: (true|false)\n.*Process Id: [0-9]+\n");
}

TEST(PlatformStartDeathTest, CommonRemoveWithoutInitAborts) {
  // Removing without any Init finds a null pointer and aborts.
  EXPECT_DEATH(Platform_CommonRemove(), "Pointer is NULL");
}

TEST(PlatformServices, GuidsAreRandomVersionFourUuids) {
  uint8_t first[16] = {};
  uint8_t second[16] = {};
  EXPECT_TRUE(Platform_CreateGuid(first));
  EXPECT_TRUE(Platform_CreateGuid(second));
  EXPECT_NE(memcmp(first, second, 16), 0);
  // These are the version 4 and variant fields of an RFC 4122 UUID: the high nibble of byte 6 is
  // 4, and the top two bits of byte 8 are 10.
  EXPECT_EQ(first[6] >> 4, 4);
  EXPECT_EQ(first[8] & 0xC0, 0x80);
}

TEST(PlatformServicesDeathTest, GuidNeedsAnOutput) {
  EXPECT_DEATH(Platform_CreateGuid(nullptr), "Pointer is NULL");
}

TEST(PlatformServices, DebuggerAndKeyFlags) {
  // Under a tracer the answer flips; tests do not run under one.
  EXPECT_FALSE(Platform_IsDebuggerPresent());
  // When there is no key, the call returns false and leaves the flags unchanged.
  uint32_t flags = 0x10;
  EXPECT_FALSE(Platform_GetDebugFlagsFromKey(&flags));
  EXPECT_EQ(flags, 0x10u);
}

}  // namespace

// A library loaded through a descriptor stays loaded after the descriptor is closed; a second file
// opened under the same number is still its own library, not the first one again.
TEST(PlatformLibraries, ADescriptorNumberUsedBeforeLoadsTheNewFile) {
  TestCore_Init();
  TestTempDir temp;
  std::string first = temp.File("first.so");
  std::string second = temp.File("second.so");
  // The two files are copies of different modules: only the first one exports Interop_Unload.
  std::filesystem::copy_file(TARNWELL_INTEROP_TEST_MODULE, first);
  std::filesystem::copy_file(TARNWELL_INTEROP_TEST_MODULE_INCOMPLETE, second);
  int descriptor = open(first.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);
  void* firstHandle = Platform_LoadLibraryDescriptor(descriptor, first.c_str(), true);
  ASSERT_NE(firstHandle, nullptr);
  // The first library must stay loaded after its descriptor is closed, because its handle is used
  // again at the end.
  close(descriptor);
  int reopened = open(second.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reopened, 0);
  // If the kernel hands out a different number, dup3 moves the second file onto the old number, so
  // the reuse of that number is certain.
  if (reopened != descriptor) {
    ASSERT_EQ(dup3(reopened, descriptor, O_CLOEXEC), descriptor);
    close(reopened);
  }
  void* secondHandle = Platform_LoadLibraryDescriptor(descriptor, second.c_str(), true);
  close(descriptor);
  ASSERT_NE(secondHandle, nullptr);
  EXPECT_NE(secondHandle, firstHandle);
  EXPECT_NE(Platform_GetProcAddress(firstHandle, "Interop_Unload"), nullptr);
  // Finding nothing here proves that the second load read the new file and did not return the
  // first library again.
  EXPECT_EQ(Platform_GetProcAddress(secondHandle, "Interop_Unload"), nullptr) << "the second file's own code";
  Platform_FreeLibrary(secondHandle);
  Platform_FreeLibrary(firstHandle);
}
