// Process-wide runtime services of the platform layer: start and end of its common part, atomics,
// error codes and classes, sleeping, native threads, console signals, environment, libraries, GUIDs.
#include "core/linux/platform.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <bit>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/core-class.h"
#include "core/core.h"
#include "core/file.h"
#include "core/linux/platform-fs.h"
#include "core/str.h"

namespace {

// Process-wide state of the common part. It exists between Platform_CommonInit and
// Platform_CommonRemove, and the singleton-mark calls require it.
struct PlatformState {
  void* singletonMark = nullptr;
  PlatformMarkDeleteFunction deleteMark = nullptr;
};

// Null before Platform_CommonInit and after Platform_CommonRemove; Platform_GetSingletonMark reads
// null as "no mark".
PlatformState* g_platform = nullptr;

// Only the tag of the head is set; the record is no reference-counted object.
struct PlatformThreadStruct {
  // The record comes zeroed from Memory_AllocZero, so every field below starts at zero or null
  // until set.
  ClassHeader header;
  // Filled only by Platform_ThreadBegin; a pooled record leaves it zero and is never joined
  // through it.
  pthread_t thread;
  // Set to 1 by Platform_ThreadContainerStart when a raise was asked for, even when the priority
  // change itself failed.
  int32_t containerActive;
  PlatformThreadFunction entry;
  void* user;
  uint32_t threadId;
  struct PooledRun* pooled;  // set for a run on a pooled thread, which is never joined itself
};

// One entry call on a pooled thread. Shared by the record (until it ends) and the thread (until
// the call has returned): an owner that never joins may end the record while the call still runs.
struct PooledRun {
  PlatformThreadFunction entry;
  void* user;
  uint32_t threadId;
  // Set by the pooled thread once the entry call has returned; Platform_ThreadJoin waits on it for
  // a pooled record.
  std::atomic<bool> returned{false};
  // One share for the record and one for the pooled thread. Whichever calls ReleasePooledRun last
  // deletes the run, so neither order of ending frees it early.
  std::atomic<int32_t> owners{2};
  PooledRun* next = nullptr;
};

// Parked threads waiting for runs. In static storage and never destroyed: parked threads may
// still wait on it while the process exits, and its blocks must not count as the process's own.
struct ThreadPool {
  std::mutex lock;
  std::condition_variable wake;
  PooledRun* head = nullptr;  // runs not yet taken, oldest first
  PooledRun* tail = nullptr;
  int32_t parked = 0;         // threads waiting for a run
  int32_t unclaimed = 0;      // runs handed over that no parked thread has taken yet
};
// Raw storage that Pool() constructs the pool into on first use; no destructor ever runs on it.
alignas(ThreadPool) unsigned char g_threadPoolStorage[sizeof(ThreadPool)];
// A parked thread ends after this long without work.
constexpr auto kThreadPoolIdle = std::chrono::seconds(5);
// More parked threads than this end instead of waiting.
constexpr int32_t kThreadPoolMaxParked = 8;

// What the new thread needs to start; owned by the thread, so the creator may end the record
// before the thread has run.
struct PlatformThreadStart {
  // A heap copy handed to pthread_create and deleted by ThreadMain, so it does not depend on the
  // record staying alive.
  PlatformThreadFunction entry;
  void* user;
  uint32_t threadId;
};

// Starts at 1 so that 0 is never handed out and can mean "no id yet" in t_threadId.
std::atomic<uint32_t> g_nextThreadId{1};
// Zero on a thread until ThreadMain, PooledThreadMain or Platform_ThreadGetCurrentId gives it an
// id; a pooled thread takes each run's id in turn.
thread_local uint32_t t_threadId = 0;

// Atomic so the signal handler can read it without a lock while another thread replaces it.
std::atomic<PlatformConsoleControlFunction> GlobalConsoleControlOverride{nullptr};

// Only SIGBUS of these is forwarded to its default action by the handler; the others go to the
// override, or are consumed when none is set.
constexpr int32_t kConsoleSignals[] = {SIGINT, SIGHUP, SIGQUIT, SIGABRT, SIGBUS, SIGPIPE, SIGTSTP};
// The hard open-file limit is raised to this only when it is currently below it.
constexpr rlim_t kOpenFileLimitMaximum = 10000;
// Linux keeps thread names of at most 16 bytes including the terminator, so 15 bytes of text.
constexpr int32_t kThreadNameMaxBytes = 15;
// A raised priority sits this share of the way from the policy's minimum to its maximum.
constexpr double kRaisedPriorityShare = 0.2;
// Duplicates tried for a descriptor name no loaded library carries.
constexpr int kLoadNameAttempts = 64;

struct SocketErrorRow {
  int32_t code;
  const char* text;
};

// Linux has no process-limit errno; the row keeps a code that no call produces.
constexpr int32_t kNoProcessLimitErrno = -67;

// Looked up by code; the first row is the fallback text for any code not listed.
constexpr SocketErrorRow kSocketErrors[] = {
    {-1, "Unknown Error"},
    {0, "No Error"},
    {EACCES, "Permission denied"},
    {EADDRINUSE, "Address already in use"},
    {EADDRNOTAVAIL, "Cannot assign requested address"},
    {EAFNOSUPPORT, "Address family not supported by protocol family"},
    {EALREADY, "Operation already in progress"},
    {EBADF, "Bad file number"},
    {ECANCELED, "Cancelled"},
    {ECONNABORTED, "Software caused connection abort"},
    {ECONNREFUSED, "Connection refused"},
    {ECONNRESET, "Connection reset by peer"},
    {EDESTADDRREQ, "Destination address required"},
    {EDQUOT, "Disk quota"},
    {EFAULT, "Bad address"},
    {EHOSTDOWN, "Host is down"},
    {EHOSTUNREACH, "No route to host"},
    {EINPROGRESS, "Operation now in progress"},
    {EINTR, "Interrupted function call"},
    {EINVAL, "Invalid argument"},
    {EISCONN, "Socket is already connected"},
    {ELOOP, "Loop"},
    {EMFILE, "Too many open files"},
    {EMSGSIZE, "Message too long"},
    {ENAMETOOLONG, "name too long"},
    {ENETDOWN, "Network is down"},
    {ENETRESET, "Network dropped connection on reset"},
    {ENETUNREACH, "Network is unreachable"},
    {ENOBUFS, "No buffer space available"},
    {ENOPROTOOPT, "Bad protocol option"},
    {ENOTCONN, "Socket is not connected"},
    {ENOTEMPTY, "directory not empty"},
    {ENOTSOCK, "Socket operation on non-socket"},
    {EOPNOTSUPP, "Operation not supported"},
    {EPFNOSUPPORT, "Protocol family not supported"},
    {kNoProcessLimitErrno, "Too many processes"},
    {EPROTONOSUPPORT, "Protocol not supported"},
    {EPROTOTYPE, "Protocol wrong type for socket"},
    {EREMOTE, "Remote"},
    {ESHUTDOWN, "Cannot send after socket shutdown"},
    {ESOCKTNOSUPPORT, "Socket type not supported"},
    {ESTALE, "Stale"},
    {ETIMEDOUT, "Connection timed out"},
    {ETOOMANYREFS, "Too many references"},
    {EUSERS, "Too many users"},
    {EAGAIN, "Resource temporarily unavailable"},
};
// Guards the row count, so adding or dropping a row has to be deliberate.
static_assert(std::size(kSocketErrors) == 46);

// Moves an errno value into the platform error space; Platform_GetErrorString undoes it by
// subtracting the same base.
constexpr PlatformErrorCode Errno(int32_t value) {
  return kPlatformErrnoBase + value;
}

// Negative values are system status codes; nothing here produces them, but callers may pass them on.
constexpr PlatformErrorCode kMissingCodes[] = {Errno(ENOENT), Errno(ESRCH)};
constexpr PlatformErrorCode kAccessDeniedCodes[] = {Errno(EPERM), Errno(EACCES), Errno(EBUSY), Errno(EROFS),
                                                    Errno(EAGAIN), -61, -54, 7};
constexpr PlatformErrorCode kAccessInvalidCodes[] = {
    Errno(ENOENT), Errno(EBADF), Errno(EEXIST), Errno(EISDIR), Errno(ENFILE), Errno(EMFILE), Errno(EFBIG),
    Errno(ESPIPE), Errno(EMLINK), Errno(ENETDOWN), Errno(ENETUNREACH), Errno(ENAMETOOLONG),
    -23, -37, -38, -42, -43, -120, -925, -1301, -1407, -1410};
constexpr PlatformErrorCode kNotEnoughSpaceCodes[] = {Errno(ENOSPC), -33, -34, -1425, -1429};
constexpr PlatformErrorCode kLockedCodes[] = {Errno(EDEADLK), -34, -45, -46, -1425};
constexpr PlatformErrorCode kNotSupportedCodes[] = {Errno(ENODEV), Errno(EPROTONOSUPPORT), Errno(ESOCKTNOSUPPORT),
                                                    Errno(ENOTSUP), Errno(EPFNOSUPPORT), Errno(EAFNOSUPPORT),
                                                    Errno(EOPNOTSUPP), -1424, -1426, -1858, -2405};
// No class of Platform_TranslateError tests this list, and Errno(EEXIST) also sits in
// kAccessInvalidCodes, so it translates as "AccessInvalid".
constexpr PlatformErrorCode kAlreadyExistsCodes[] = {Errno(EEXIST)};

// Linear search; the lists are short and fixed.
bool IsMember(std::span<const PlatformErrorCode> members, PlatformErrorCode code) {
  return std::find(members.begin(), members.end(), code) != members.end();
}

// Requires 4-byte alignment: the low two address bits must be zero, e.g. an address ending in 0x6
// fails.
void CheckAligned32(volatile int32_t* value) {
  Debug_AssertText((reinterpret_cast<uintptr_t>(value) & 3) == 0,
                   "(reinterpret_cast<unsigned long>(value) & 3) == 0", "Unaligned value");
}

PlatformThreadStruct* ThreadSelf(void* handle) {
  return static_cast<PlatformThreadStruct*>(Class_CheckTag(handle, kPlatformThreadTag, __FILE__, __LINE__));
}

// Entry of a thread from Platform_ThreadBegin. The start data is copied first and then deleted, so
// the thread owns it alone.
void* ThreadMain(void* argument) {
  PlatformThreadStart start = *static_cast<PlatformThreadStart*>(argument);
  delete static_cast<PlatformThreadStart*>(argument);
  t_threadId = start.threadId;
  int32_t result = start.entry(start.user);
  // The entry's 32-bit result travels as the pthread exit value; Platform_ThreadJoin passes null
  // and does not read it.
  return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}

ThreadPool& Pool() {
  // Function-local static initialisation runs once even when several threads call first at the
  // same time.
  static ThreadPool* pool = new (g_threadPoolStorage) ThreadPool();
  return *pool;
}

void ReleasePooledRun(PooledRun* run) {
  // fetch_sub returns the count before the decrement, so seeing 1 means this was the last share.
  if (run->owners.fetch_sub(1) == 1) delete run;
}

// The next run for a parked thread, or null once it has waited long enough (or too many wait).
PooledRun* TakePooledRun(ThreadPool& pool) {
  std::unique_lock<std::mutex> hold(pool.lock);
  // A run already queued is taken at once, without parking.
  if (pool.head == nullptr) {
    // The cap is checked only when there is nothing to take, so a thread beyond it ends instead of
    // waiting.
    if (pool.parked >= kThreadPoolMaxParked) return nullptr;
    pool.parked++;
    // The predicate guards against spurious wakeups. After the idle time it is false and the
    // thread gives up.
    pool.wake.wait_for(hold, kThreadPoolIdle, [&pool] { return pool.head != nullptr; });
    pool.parked--;
    if (pool.head == nullptr) return nullptr;
    // A parked thread that wakes to a run counts one handed-over run as claimed.
    pool.unclaimed--;
  }
  PooledRun* run = pool.head;
  pool.head = run->next;
  if (pool.head == nullptr) pool.tail = nullptr;
  return run;
}

// A pooled thread: runs one entry call after another, each as a thread of its own id, so ids
// still name one run and are never reused.
void* PooledThreadMain(void* argument) {
  ThreadPool& pool = Pool();
  // The first run comes with the thread; later ones come from the queue until TakePooledRun
  // returns null, and then the detached thread ends.
  for (auto* run = static_cast<PooledRun*>(argument); run != nullptr; run = TakePooledRun(pool)) {
    t_threadId = run->threadId;
    run->entry(run->user);
    // Stored and announced before the thread's share is released, so a joiner holding the record's
    // share still sees a live run.
    run->returned.store(true);
    run->returned.notify_all();
    ReleasePooledRun(run);
  }
  return nullptr;
}

// Fault signals cannot be consumed: returning would re-run the faulting access forever. The
// default action runs once this handler returns (the signal stays blocked until then).
void Debug_ConsoleControlHandler(int signalNumber) {
  // SIGSEGV, SIGILL and SIGFPE are not installed by Platform_SetupConsoleControl but are handled
  // here in case this handler is installed for them.
  if (signalNumber == SIGBUS || signalNumber == SIGSEGV || signalNumber == SIGILL || signalNumber == SIGFPE) {
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
    return;
  }
  // With no override set, the signal is simply consumed and the process carries on.
  PlatformConsoleControlFunction function = GlobalConsoleControlOverride.load();
  if (function != nullptr) function(signalNumber);
}

// The file name of a loaded object: the text after the last '/'.
std::string_view BaseName(std::string_view path) {
  // With no slash the whole path is the name, e.g. "/usr/lib/libz.so.1" gives "libz.so.1" and
  // "libz.so" stays "libz.so".
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

int CollectLoadedObject(struct dl_phdr_info* info, size_t, void* user) {
  // An object without a name is recorded as an empty string; returning 0 keeps dl_iterate_phdr
  // walking all objects.
  static_cast<std::vector<std::string>*>(user)->emplace_back(info->dlpi_name != nullptr ? info->dlpi_name : "");
  return 0;
}

void* OpenLoadedIdentity(const char* path) {
  // RTLD_NOLOAD only finds an object already loaded and never loads one. The dlclose drops the
  // reference this call added, and the object stays loaded through its earlier references, so the
  // handle serves as its identity.
  void* handle = dlopen(path, RTLD_NOLOAD | RTLD_LAZY | RTLD_LOCAL);
  if (handle != nullptr) dlclose(handle);
  return handle;
}

std::string ExecutablePath() {
  char path[kPathMaxSize];
  // readlink does not add a terminator, so the returned length bounds the text; a failure or empty
  // result gives an empty string.
  ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

}  // namespace

// ---- Start and end ------------------------------------------------------------------------

bool Platform_CommonInit() {
  struct rlimit limit = {};
  // Only a hard limit of at most 9999 is raised to 10000; the soft limit stays as read, and the
  // outcome of setrlimit is not checked.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max <= kOpenFileLimitMaximum - 1) {
    limit.rlim_max = kOpenFileLimitMaximum;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  // A repeated call keeps the existing state, and the mark set on it, instead of replacing it.
  if (g_platform == nullptr) g_platform = new PlatformState();

  struct utsname name = {};
  uname(&name);
  Log_Info("System: %s %s %s", name.sysname, name.release, name.machine);
  Log_Info("Elevated: %s", getuid() == 0 || geteuid() == 0 ? "true" : "false");
  Log_Info("Process Id: %d", static_cast<int32_t>(getpid()));
  return true;
}

bool Platform_CommonRemove() {
  Debug_CheckPointer(g_platform);
  // The delete function gets the address of the stored mark, not the mark itself.
  if (g_platform->singletonMark != nullptr && g_platform->deleteMark != nullptr)
    g_platform->deleteMark(&g_platform->singletonMark);
  delete g_platform;
  g_platform = nullptr;
  return true;
}

bool Platform_SetSingletonMark(void* mark, PlatformMarkDeleteFunction deleteMark) {
  Debug_CheckPointer(g_platform);
  g_platform->singletonMark = mark;
  g_platform->deleteMark = deleteMark;
  return true;
}

// Safe to ask before Platform_CommonInit or after Platform_CommonRemove: the answer is then null.
void* Platform_GetSingletonMark() {
  return g_platform != nullptr ? g_platform->singletonMark : nullptr;
}

// ---- Atomics ------------------------------------------------------------------------------

int32_t Platform_Increment(volatile int32_t* value) {
  CheckAligned32(value);
  return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}

int32_t Platform_Decrement(volatile int32_t* value) {
  CheckAligned32(value);
  return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}

int32_t Platform_Add(volatile int32_t* value, int32_t addend) {
  CheckAligned32(value);
  return __atomic_add_fetch(value, addend, __ATOMIC_SEQ_CST);
}

// Returns the value found. It equals the comparand exactly when the swap happened, e.g. value 5,
// comparand 5, new 7 stores 7 and returns 5, while value 6 returns 6 and changes nothing.
int32_t Platform_CAS(volatile int32_t* value, int32_t newValue, int32_t comparand) {
  CheckAligned32(value);
  int32_t previous = comparand;
  // The strong form (false) never fails spuriously, so a returned comparand always means the store
  // was made.
  __atomic_compare_exchange_n(value, &previous, newValue, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return previous;
}

void* Platform_CASPointer(void* volatile* pointer, void* newValue, void* comparand) {
  Debug_AssertText((reinterpret_cast<intptr_t>(pointer) & (sizeof(void*) - 1)) == 0,
                   "(reinterpret_cast<intptr_t>(pointer) & (sizeof(void *) - 1)) == 0", "Unaligned value");
  void* previous = comparand;
  __atomic_compare_exchange_n(pointer, &previous, newValue, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return previous;
}

// A zero input gives 32 here and in Platform_CLZ.
int32_t Platform_CTZ(uint32_t value) {
  return std::countr_zero(value);
}

int32_t Platform_CLZ(uint32_t value) {
  return std::countl_zero(value);
}

// ---- Errors -------------------------------------------------------------------------------

PlatformErrorCode Platform_GetLastError() {
  // An errno of zero maps to kPlatformErrorNone, not to Errno(0).
  int32_t error = errno;
  return error != 0 ? Errno(error) : kPlatformErrorNone;
}

int32_t Platform_GetLastSocketError() {
  return errno;
}

bool Platform_GetErrorString(PlatformErrorCode code, char* buffer, int32_t size) {
  Debug_CheckPointer(buffer);
  if (size > 0) buffer[0] = 0;
  // Codes at or below the base carry no errno: Errno(0), negative system codes and
  // kPlatformErrorNone all yield an empty string and false.
  if (code <= kPlatformErrnoBase) return false;
  char text[256];
  // The GNU form of strerror_r returns a pointer to the message, which may be a static string
  // rather than text.
  const char* message = strerror_r(code - kPlatformErrnoBase, text, sizeof(text));
  if (message == nullptr) return false;
  String_CopyLength(buffer, message, size);
  return true;
}

bool Platform_GetSocketErrorString(int32_t code, char* buffer, int32_t size) {
  const SocketErrorRow* row =
      std::find_if(std::begin(kSocketErrors), std::end(kSocketErrors), [code](const SocketErrorRow& candidate) {
        return candidate.code == code;
      });
  // An unknown code still succeeds, with the text of the first row.
  String_CopyLength(buffer, row != std::end(kSocketErrors) ? row->text : kSocketErrors[0].text, size);
  return true;
}

bool Platform_ErrorNone(PlatformErrorCode code) {
  return code == kPlatformErrorNone;
}
bool Platform_ErrorMissing(PlatformErrorCode code) {
  return IsMember(kMissingCodes, code);
}
bool Platform_ErrorAccessDenied(PlatformErrorCode code) {
  return IsMember(kAccessDeniedCodes, code);
}
bool Platform_ErrorAccessInvalid(PlatformErrorCode code) {
  return IsMember(kAccessInvalidCodes, code);
}
bool Platform_ErrorNotEnoughSpace(PlatformErrorCode code) {
  return IsMember(kNotEnoughSpaceCodes, code);
}
bool Platform_ErrorLocked(PlatformErrorCode code) {
  return IsMember(kLockedCodes, code);
}
bool Platform_ErrorNotSupported(PlatformErrorCode code) {
  return IsMember(kNotSupportedCodes, code);
}
bool Platform_ErrorAlreadyExists(PlatformErrorCode code) {
  return IsMember(kAlreadyExistsCodes, code);
}

const char* Platform_TranslateError(PlatformErrorCode code) {
  struct ErrorClass {
    bool (*test)(PlatformErrorCode);
    const char* name;
  };
  // Order matters: the first matching class wins, e.g. -34 is in both the space and lock lists and
  // reads "NotEnoughSpace", and Errno(ENOENT) reads "Missing" before "AccessInvalid".
  static constexpr ErrorClass kClasses[] = {
      {Platform_ErrorNone, "None"},
      {Platform_ErrorMissing, "Missing"},
      {Platform_ErrorAccessDenied, "AccessDenied"},
      {Platform_ErrorAccessInvalid, "AccessInvalid"},
      {Platform_ErrorNotEnoughSpace, "NotEnoughSpace"},
      {Platform_ErrorLocked, "Locked"},
      {Platform_ErrorNotSupported, "NotSupported"},
  };
  for (const ErrorClass& errorClass : kClasses)
    if (errorClass.test(code)) return errorClass.name;
  return "Unknown";
}

// ---- Sleeping -----------------------------------------------------------------------------

void Platform_SleepMS(int32_t milliseconds) {
  struct timespec wait = {};
  // E.g. 1500 ms becomes 1 second and 500,000,000 nanoseconds.
  wait.tv_sec = milliseconds / 1000;
  wait.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  // The remaining time is not asked for, so a signal can cut the sleep short.
  nanosleep(&wait, nullptr);
}

void Platform_Yield() {
  // Gives up the processor by sleeping a millisecond rather than by sched_yield.
  Platform_SleepMS(1);
}

// ---- Native threads -----------------------------------------------------------------------

namespace {
// A thread record with a fresh id, handed out through the caller's two outputs.
PlatformThreadStruct* NewThreadRecord(PlatformThreadFunction entry, void* user, uint32_t* threadId, void** handle) {
  Debug_CheckPointer(threadId);
  Debug_CheckPointer(handle);
  // Zeroed, so pooled is null and containerActive is 0 unless set later.
  PlatformThreadStruct* record =
      static_cast<PlatformThreadStruct*>(Memory_AllocZero(static_cast<int32_t>(sizeof(PlatformThreadStruct))));
  record->header.Tag = kPlatformThreadTag;
  record->entry = entry;
  record->user = user;
  // Atomic increment, so concurrent starts never share an id.
  record->threadId = g_nextThreadId.fetch_add(1);
  *handle = record;
  *threadId = record->threadId;
  return record;
}
}  // namespace

bool Platform_ThreadBegin(PlatformThreadFunction entry, void* user, uint32_t* threadId, void** handle) {
  PlatformThreadStruct* record = NewThreadRecord(entry, user, threadId, handle);

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // Joinable, so Platform_ThreadJoin can wait on it with pthread_join.
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_JOINABLE);
  PlatformThreadStart* start = new PlatformThreadStart{entry, user, record->threadId};
  int result = pthread_create(&record->thread, &attributes, ThreadMain, start);
  pthread_attr_destroy(&attributes);
  if (result != 0) {
    delete start;
    Memory_Free(record, static_cast<int32_t>(sizeof(PlatformThreadStruct)));
    *handle = nullptr;
    *threadId = 0;
    // pthread_create returns its error rather than setting errno, so it is stored there for
    // Platform_GetLastError.
    errno = result;
    return false;
  }
  return true;
}

bool Platform_ThreadBeginPooled(PlatformThreadFunction entry, void* user, uint32_t* threadId, void** handle) {
  PlatformThreadStruct* record = NewThreadRecord(entry, user, threadId, handle);
  PooledRun* run = new PooledRun{entry, user, record->threadId};
  record->pooled = run;

  ThreadPool& pool = Pool();
  {
    std::lock_guard<std::mutex> hold(pool.lock);
    // Queue only when more threads are parked than runs already queued for them, e.g. 3 parked and
    // 1 unclaimed leaves one free; otherwise a new thread is started.
    if (pool.parked > pool.unclaimed) {
      if (pool.tail != nullptr) pool.tail->next = run;
      else pool.head = run;
      pool.tail = run;
      pool.unclaimed++;
      pool.wake.notify_one();
      return true;
    }
  }
  pthread_t thread;
  // The run is the new thread's first; detaching lets it end alone, since joining goes through
  // returned instead.
  int result = pthread_create(&thread, nullptr, PooledThreadMain, run);
  if (result == 0) {
    pthread_detach(thread);
    return true;
  }
  // Both outputs were already written by NewThreadRecord and are reset so the caller sees no
  // thread.
  delete run;
  Memory_Free(record, static_cast<int32_t>(sizeof(PlatformThreadStruct)));
  *handle = nullptr;
  *threadId = 0;
  errno = result;
  return false;
}

int32_t Platform_ThreadGetParkedCount() {
  ThreadPool& pool = Pool();
  std::lock_guard<std::mutex> hold(pool.lock);
  // Parked threads not yet promised a run, i.e. how many new pooled runs would start without a new
  // thread.
  return pool.parked - pool.unclaimed;
}

bool Platform_ThreadEnd(void** handle) {
  Debug_CheckPointer(handle);
  PlatformThreadStruct* record = ThreadSelf(*handle);
  // Drops the record's share only; a call still running keeps the run alive through the thread's
  // share.
  if (record->pooled != nullptr) ReleasePooledRun(record->pooled);
  record->header.Tag = 0;
  Memory_Free(record, static_cast<int32_t>(sizeof(PlatformThreadStruct)));
  *handle = nullptr;
  return true;
}

bool Platform_ThreadJoin(void* handle) {
  PlatformThreadStruct* record = ThreadSelf(handle);
  // Waiting on returned is safe while the record lives, because the record's share keeps the run
  // allocated.
  if (record->pooled != nullptr) {
    // The thread itself goes on to the next run: waiting for this call to return is the join.
    record->pooled->returned.wait(false);
    return true;
  }
  pthread_join(record->thread, nullptr);
  return true;
}

uint32_t Platform_ThreadGetCurrentId() {
  // A thread not started here gets its id on first request, from the same counter.
  if (t_threadId == 0) t_threadId = g_nextThreadId.fetch_add(1);
  return t_threadId;
}

bool Platform_ThreadSetDescription(void*, uint32_t threadId, const char* name) {
  Debug_AssertText(Platform_ThreadGetCurrentId() == threadId, "Platform_ThreadGetCurrentId() == thread_id",
                   "The thread name must be set from within the thread on Mac OS X");
  Debug_CheckPointer(name);
  // The kernel keeps 15 bytes; cut before a character that would not fit whole.
  std::string shortName(name, strnlen(name, kThreadNameMaxBytes));
  // When the name was cut, continuation bytes are dropped back to the lead byte, e.g. a two-byte
  // character at bytes 14 and 15 loses byte 14 too, leaving 14 bytes.
  if (strlen(name) > shortName.size())
    while (!shortName.empty() && (static_cast<uint8_t>(name[shortName.size()]) & 0xC0) == 0x80)
      shortName.pop_back();
  return pthread_setname_np(pthread_self(), shortName.c_str()) == 0;
}

bool Platform_ThreadContainerStart(void* handle, bool raisePriority) {
  PlatformThreadStruct* record = ThreadSelf(handle);
  if (raisePriority) {
    int policy = 0;
    struct sched_param parameters = {};
    bool changed = false;
    // The priority is set within the thread's current policy rather than switching it.
    if (pthread_getschedparam(pthread_self(), &policy, &parameters) == 0) {
      int minimum = sched_get_priority_min(policy);
      int maximum = sched_get_priority_max(policy);
      // E.g. a range of 1 to 99 gives 1 + int(98 * 0.2) = 20; a policy whose minimum and maximum
      // are both 0 stays at 0.
      parameters.sched_priority = minimum + static_cast<int>((maximum - minimum) * kRaisedPriorityShare);
      changed = pthread_setschedparam(pthread_self(), policy, &parameters) == 0;
    }
    if (!changed) Log_Debug("Unable to set thread priority");
    record->containerActive = 1;
  }
  return true;
}

// No autorelease pools exist here, so a pass has nothing to release.
bool Platform_ThreadTick(void* handle) {
  // Only validates the handle's tag; Platform_ThreadContainerEnd does the same.
  ThreadSelf(handle);
  return true;
}

bool Platform_ThreadContainerEnd(void* handle, int32_t) {
  ThreadSelf(handle);
  return true;
}

// ---- Console and signals ------------------------------------------------------------------

bool Platform_AllocConsole() {
  return true;
}

bool Platform_FreeConsole() {
  return true;
}

bool Platform_SetConsoleTitle(const char*) {
  return true;
}

bool Platform_SetupConsoleControl() {
  // No SA_RESTART flag, so a blocking call interrupted by one of these signals fails with EINTR.
  struct sigaction action = {};
  action.sa_handler = Debug_ConsoleControlHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  for (int32_t signalNumber : kConsoleSignals) sigaction(signalNumber, &action, nullptr);
  return true;
}

bool Platform_SetConsoleControlOverride(PlatformConsoleControlFunction function) {
  GlobalConsoleControlOverride.store(function);
  return true;
}

// 0, 1 and 2 map to the C standard streams; any other value gives null, which Platform_WriteStd
// rejects.
void* Platform_GetStdHandle(int32_t which) {
  switch (which) {
    case 0:
      return stdin;
    case 1:
      return stdout;
    case 2:
      return stderr;
    default:
      return nullptr;
  }
}

bool Platform_WriteStd(void* stream, const void* data, int32_t length, int32_t* written) {
  Debug_CheckPointer(written);
  *written = 0;
  if (stream == nullptr || length < 0) return false;
  *written = static_cast<int32_t>(fwrite(data, 1, static_cast<size_t>(length), static_cast<FILE*>(stream)));
  // Partial writes still report how many bytes went out; the stream is not flushed.
  return *written == length;
}

// ---- Environment --------------------------------------------------------------------------

bool Platform_SetEnvironmentVariable(const char* name, const char* value) {
  Debug_CheckPointer(name);
  Debug_CheckPointer(value);
  return setenv(name, value, 1) == 0;
}

bool Platform_UnsetEnvironmentVariable(const char* name) {
  Debug_CheckPointer(name);
  return unsetenv(name) == 0;
}

bool Platform_GetEnvironmentVariable(const char* name, char* buffer, int32_t size) {
  Debug_CheckPointer(name);
  Debug_CheckPointer(buffer);
  const char* value = getenv(name);
  // The value must fit with its terminator, e.g. size 6 takes "hello" but not "hello!"; too long
  // and missing both leave an empty buffer and return false.
  if (value != nullptr && strlen(value) < static_cast<size_t>(std::max(size, 0))) {
    String_CopyLength(buffer, value, size);
    return true;
  }
  if (size > 0) buffer[0] = 0;
  return false;
}

// ---- Dynamic libraries and module handles -------------------------------------------------

void* Platform_LoadLibrary(const char* path, bool logFailure) {
  char resolved[kPathMaxSize] = "";
  // A null path is passed to dlopen as null, which yields the main program.
  if (path != nullptr) Path_Resolve(path, resolved, sizeof(resolved));
  void* handle = dlopen(path != nullptr ? resolved : nullptr, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr && logFailure) {
    const char* reason = dlerror();
    Log_Debug("Unable to load library (%s) (%s)", path != nullptr ? path : "", reason != nullptr ? reason : "");
  }
  return handle;
}

void* Platform_LoadLibraryDescriptor(int32_t descriptor, const char* path, bool logFailure) {
  if (descriptor < 0) return nullptr;
  // The loader takes a name it has loaded before for that library, without opening anything: a
  // library still loaded through a descriptor of the same number (closed since, and the number
  // reused) would be handed out in place of this file. The file is loaded through a duplicate
  // whose name no loaded library carries.
  std::vector<std::string> loaded;
  // The names of all loaded objects, taken once and compared against each candidate /proc/self/fd
  // path.
  dl_iterate_phdr(CollectLoadedObject, &loaded);
  char procPath[64] = "";
  int32_t opened = descriptor;
  int duplicate = -1;
  // Each round checks the current name, e.g. descriptor 7: if "/proc/self/fd/7" is taken, a
  // duplicate at 8 or above, say 9, is tried next.
  for (int attempt = 0;; ++attempt) {
    String_Print(procPath, sizeof(procPath), "/proc/self/fd/%d", opened);
    if (std::find(loaded.begin(), loaded.end(), procPath) == loaded.end()) break;
    // Duplicates are close-on-exec and always above the last one tried, so no number repeats;
    // after 64 duplicates the search gives up.
    int next = attempt < kLoadNameAttempts ? fcntl(descriptor, F_DUPFD_CLOEXEC, opened + 1) : -1;
    // Closed only after the next one exists, so the next duplicate cannot reuse the previous
    // number.
    if (duplicate >= 0) close(duplicate);
    duplicate = next;
    if (next < 0) {
      if (logFailure) Log_Debug("Unable to load library (%s) (no free descriptor name)", path != nullptr ? path : "");
      return nullptr;
    }
    opened = next;
  }
  void* handle = dlopen(procPath, RTLD_LAZY | RTLD_LOCAL);
  // The library stays loaded after its duplicate descriptor is closed; the caller's own descriptor
  // is never closed here.
  if (duplicate >= 0) close(duplicate);
  if (handle == nullptr && logFailure) {
    const char* reason = dlerror();
    Log_Debug("Unable to load library (%s) (%s)", path != nullptr ? path : procPath, reason != nullptr ? reason : "");
  }
  return handle;
}

void* Platform_LoadSystemLibrary(const char* path, bool logFailure) {
  return Platform_LoadLibrary(path, logFailure);
}

bool Platform_LoadSystemLibraryFunctions(const char* name, const char* const* symbols, void** functions,
                                         int32_t count) {
  Debug_CheckPointer(name);
  // Every output is cleared first, so any failure leaves all of them null.
  std::fill(functions, functions + std::max(count, 0), nullptr);
  // RTLD_NOW resolves all symbols at load, so a library with unresolved references fails here
  // rather than at a later call.
  void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    Log_Error("Unable to load library (%s) (%s)", name, reason != nullptr ? reason : "");
    return false;
  }
  for (int32_t index = 0; index < count; ++index) {
    void* function = dlsym(handle, symbols[index]);
    if (function == nullptr) {
      Log_Error("Unable to load library (%s) (no %s)", name, symbols[index]);
      // All or nothing: one missing symbol clears the ones found and closes the library.
      std::fill(functions, functions + count, nullptr);
      dlclose(handle);
      return false;
    }
    functions[index] = function;
  }
  // The handle is kept open and never returned, so the functions stay valid for the life of the
  // process.
  return true;
}

bool Platform_FreeLibrary(void* handle) {
  // A null handle counts as failure.
  return handle != nullptr && dlclose(handle) == 0;
}

void* Platform_GetProcAddress(void* handle, const char* name) {
  if (handle == nullptr || name == nullptr) return nullptr;
  return dlsym(handle, name);
}

void* Platform_GetModuleHandle(const char* name) {
  if (name == nullptr) return OpenLoadedIdentity(nullptr);
  std::vector<std::string> loaded;
  dl_iterate_phdr(CollectLoadedObject, &loaded);
  // Scanned from the end, so of two objects with the same file name the one listed later wins.
  for (size_t index = loaded.size(); index-- > 0;) {
    // The main program is listed without a name.
    bool mainProgram = loaded[index].empty();
    // The main program's empty name is replaced by the executable's path, so it can match by file
    // name.
    std::string path = mainProgram ? ExecutablePath() : loaded[index];
    if (path.empty() || BaseName(path) != name) continue;
    // The main program must be looked up by a null name, since its path is not the name the loader
    // knows it by.
    return OpenLoadedIdentity(mainProgram ? nullptr : path.c_str());
  }
  return nullptr;
}

void* Platform_GetCurrentModuleHandle() {
  // A handle to the main program, not to whichever object holds this code.
  return Platform_GetModuleHandle(nullptr);
}

// ---- Other services -----------------------------------------------------------------------

bool Platform_CreateGuid(void* guid16) {
  Debug_CheckPointer(guid16);
  uint8_t* bytes = static_cast<uint8_t*>(guid16);
  Memory_CryptFill(bytes, 16);
  // A random (version 4, RFC 4122 variant) UUID, as the system's own UUIDs are.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  // E.g. 0xA7 in byte 6 becomes 0x47, and 0xFF in byte 8 becomes 0xBF.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  return true;
}

bool Platform_IsDebuggerPresent() {
  std::string status = PlatformFs_ReadWholeFile("/proc/self/status").value_or(std::string());
  constexpr std::string_view kTracerKey = "TracerPid:";
  size_t found = status.find(kTracerKey);
  if (found == std::string::npos) return false;
  // A nonzero tracer process id means a tracer is attached; an unreadable status file counts as no
  // debugger.
  return strtol(status.c_str() + found + kTracerKey.size(), nullptr, 10) != 0;
}

// No keyboard state is readable by a process here.
bool Platform_GetDebugFlagsFromKey(uint32_t* flags) {
  Debug_CheckPointer(flags);
  // The flags are left as they are.
  return false;
}
