// The crash handler. Once a fatal signal arrives nothing in the process can be trusted: the
// handler runs on its own stack, allocates nothing, lets only the first crashing thread in, and
// arms an alarm so that neither the dump nor the host's callback can keep the process from ending.
// It always ends with the crash's own signal at its default action, so whoever waits for the
// process sees how it died.
#include "host/linux/breakpad.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "host/linux/minidump.h"

const int32_t kBreakpadSignals[kBreakpadSignalCount] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

namespace {

constexpr size_t kAlternateStackSize = 1024 * 1024;
constexpr size_t kDirectorySize = 1024;

struct Handler {
  void* context = nullptr;
  char dumpDirectory[kDirectorySize] = "";
  MinidumpScratch* scratch = nullptr;
  void* alternateStack = nullptr;
  stack_t previousStack{};
  bool stackInstalled = false;
  struct sigaction previous[kBreakpadSignalCount]{};
};

std::atomic<Handler*> twl_exception_handler{nullptr};
std::atomic<BreakpadCallback> twl_exception_call_back{nullptr};
// The thread id of the one thread allowed through the handler; 0 while nobody crashed.
std::atomic<int32_t> g_crashingThread{0};
std::atomic<int32_t> g_crashSignal{0};
std::atomic<uint32_t> g_alarmSeconds{kBreakpadDefaultAlarmSeconds};

int32_t CurrentThreadId() { return static_cast<int32_t>(syscall(SYS_gettid)); }

// Puts signalNumber back to its default action and delivers it to this thread at once.
void EndWithSignal(int signalNumber) {
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  sigaction(signalNumber, &standard, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signalNumber);
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  syscall(SYS_tgkill, getpid(), CurrentThreadId(), signalNumber);
  // A fault returned to re-runs its instruction, which now meets the default action.
}

// The alarm ends a handler that took too long, with the crash's signal rather than SIGALRM.
void HandleAlarm(int) {
  int32_t signalNumber = g_crashSignal.load();
  EndWithSignal(signalNumber != 0 ? signalNumber : SIGABRT);
}

void ArmAlarm() {
  struct sigaction action {};
  action.sa_handler = HandleAlarm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_ONSTACK;
  sigaction(SIGALRM, &action, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  alarm(g_alarmSeconds.load());
}

// A random id in the 8-4-4-4-12 form, from the kernel's generator (no library state involved).
void MakeId(char* out) {
  uint8_t bytes[16] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    long result = syscall(SYS_getrandom, bytes + got, sizeof bytes - got, 0);
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) break;
    got += static_cast<size_t>(result);
  }
  if (got < sizeof bytes) {  // no generator: the time and our ids still make the name unique here
    uint64_t mix[2] = {static_cast<uint64_t>(time(nullptr)), static_cast<uint64_t>(getpid()) << 32 | CurrentThreadId()};
    memcpy(bytes, mix, sizeof bytes);
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  char* cursor = out;
  for (int index = 0; index < 16; index++) {
    if (index == 4 || index == 6 || index == 8 || index == 10) *cursor++ = '-';
    *cursor++ = kHex[bytes[index] >> 4];
    *cursor++ = kHex[bytes[index] & 0xf];
  }
  *cursor = 0;
}

// directory, a slash unless it ends with one, the id and ".dmp"; false when it does not fit.
bool DumpPath(const char* directory, const char* id, char* out, size_t size) {
  size_t length = strlen(directory);
  size_t idLength = strlen(id);
  bool slash = length == 0 || directory[length - 1] != '/';
  if (length + (slash ? 1 : 0) + idLength + 5 > size) return false;
  memcpy(out, directory, length);
  if (slash) out[length++] = '/';
  memcpy(out + length, id, idLength);
  memcpy(out + length + idLength, ".dmp", 5);
  return true;
}

void HandleSignal(int signalNumber, siginfo_t* info, void* context) {
  int32_t self = CurrentThreadId();
  int32_t owner = 0;
  if (!g_crashingThread.compare_exchange_strong(owner, self)) {
    // The handler itself crashed: give up on the report and end now, as the first crash would.
    if (owner == self) {
      int32_t first = g_crashSignal.load();
      EndWithSignal(first != 0 ? first : signalNumber);
    }
    // Another thread crashed first; it ends the process. Never return into the fault meanwhile.
    for (;;) pause();
  }
  g_crashSignal.store(signalNumber);
  ArmAlarm();
  Handler* handler = twl_exception_handler.load();
  if (handler != nullptr) {
    char id[kBreakpadIdSize];
    MakeId(id);
    char path[kDirectorySize + kBreakpadIdSize + 8];
    bool written = DumpPath(handler->dumpDirectory, id, path, sizeof path) &&
                   Minidump_Write(handler->scratch, path, signalNumber, info, static_cast<ucontext_t*>(context));
    ExceptionCallback(handler->dumpDirectory, id, handler->context, written);
  }
  alarm(0);
  EndWithSignal(signalNumber);
}

void Restore(Handler* handler) {
  for (int32_t index = 0; index < kBreakpadSignalCount; index++)
    sigaction(kBreakpadSignals[index], &handler->previous[index], nullptr);
  if (handler->stackInstalled) {
    stack_t current{};
    // Only the stack we installed is put back; a thread that changed it since keeps its own.
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == handler->alternateStack)
      sigaltstack(&handler->previousStack, nullptr);
  }
}

void Free(Handler* handler) {
  if (handler->scratch != nullptr) Minidump_Release(&handler->scratch);
  if (handler->alternateStack != nullptr) munmap(handler->alternateStack, kAlternateStackSize);
  delete handler;
}

}  // namespace

bool ExceptionCallback(const char* dumpDirectory, const char* minidumpId, void* context, bool succeeded) {
  BreakpadCallback callback = twl_exception_call_back.load();
  if (callback == nullptr) return false;
  return callback(context, dumpDirectory, minidumpId, succeeded);
}

bool Breakpad_Init(void* context, const char* dumpDirectory, BreakpadCallback callback) {
  if (dumpDirectory == nullptr || dumpDirectory[0] == 0 || callback == nullptr) return false;
#if !defined(__x86_64__)
  // The writer knows only the x86-64 register record; a dump without registers helps nobody.
  return false;
#endif
  if (strlen(dumpDirectory) >= kDirectorySize) return false;
  auto* handler = new Handler();
  handler->context = context;
  memcpy(handler->dumpDirectory, dumpDirectory, strlen(dumpDirectory) + 1);
  void* stack = mmap(nullptr, kAlternateStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stack == MAP_FAILED || !Minidump_Reserve(&handler->scratch)) {
    if (stack != MAP_FAILED) handler->alternateStack = stack;
    Free(handler);
    return false;
  }
  handler->alternateStack = stack;
  Breakpad_Remove();

  stack_t alternate{};
  alternate.ss_sp = stack;
  alternate.ss_size = kAlternateStackSize;
  handler->stackInstalled = sigaltstack(&alternate, &handler->previousStack) == 0;
  twl_exception_call_back.store(callback);
  twl_exception_handler.store(handler);

  struct sigaction action {};
  action.sa_sigaction = HandleSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // While one crash is handled, another crash signal on this thread waits; a fault cannot wait
  // and ends the process at once, which is what a crash inside the handler should do.
  sigemptyset(&action.sa_mask);
  for (int32_t signalNumber : kBreakpadSignals) sigaddset(&action.sa_mask, signalNumber);
  for (int32_t index = 0; index < kBreakpadSignalCount; index++)
    sigaction(kBreakpadSignals[index], &action, &handler->previous[index]);
  return true;
}

bool Breakpad_Remove() {
  Handler* handler = twl_exception_handler.exchange(nullptr);
  if (handler == nullptr) return true;
  Restore(handler);
  twl_exception_call_back.store(nullptr);
  Free(handler);
  return true;
}

bool Breakpad_IsInstalled() { return twl_exception_handler.load() != nullptr; }

bool Breakpad_SetAlarmSeconds(uint32_t seconds) {
  g_alarmSeconds.store(seconds != 0 ? seconds : kBreakpadDefaultAlarmSeconds);
  return true;
}
