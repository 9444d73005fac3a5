// The core's only door to the operating system for process-wide services: start and end of the
// layer, atomics, error codes and their classes, sleeping, native threads, console signals,
// environment variables, dynamic libraries, GUIDs and debugging aids.
#pragma once

#include <cstddef>
#include <cstdint>

// 0 is no error; an errno value e is carried as 100000 + e; negative values are system status codes.
typedef int32_t PlatformErrorCode;
constexpr PlatformErrorCode kPlatformErrorNone = 0;
constexpr PlatformErrorCode kPlatformErrnoBase = 100000;

// Tag of the record behind a native thread handle.
constexpr uint32_t kPlatformThreadTag = 0x2E551E15;

// Entry of a native thread; its result becomes the thread's exit value.
typedef int32_t (*PlatformThreadFunction)(void* user);
// Receives the number of a console signal (same shape as DebugConsoleControlFunction).
typedef void (*PlatformConsoleControlFunction)(int32_t signalNumber);
// Deletes the single-instance mark held by the platform layer and clears the caller's handle.
typedef bool (*PlatformMarkDeleteFunction)(void** mark);

// Start and end. Platform_Init comes after Debug_Init and before any thread starts.
bool Platform_Init();
bool Platform_Remove();
bool Platform_CommonInit();
bool Platform_CommonRemove();

// The single-instance mark owned by the layer until Platform_CommonRemove deletes it.
bool Platform_SetSingletonMark(void* mark, PlatformMarkDeleteFunction deleteMark);
void* Platform_GetSingletonMark();

// Atomics: sequentially consistent, on naturally aligned words; a misaligned address aborts.
int32_t Platform_Increment(volatile int32_t* value);
int32_t Platform_Decrement(volatile int32_t* value);
int32_t Platform_Add(volatile int32_t* value, int32_t addend);
// Returns the previous value; stores newValue only when it equalled comparand. (p, 0, 0) reads.
int32_t Platform_CAS(volatile int32_t* value, int32_t newValue, int32_t comparand);
void* Platform_CASPointer(void* volatile* pointer, void* newValue, void* comparand);
int32_t Platform_CTZ(uint32_t value);
int32_t Platform_CLZ(uint32_t value);

// Errors.
PlatformErrorCode Platform_GetLastError();
int32_t Platform_GetLastSocketError();
bool Platform_GetErrorString(PlatformErrorCode code, char* buffer, int32_t size);
bool Platform_GetSocketErrorString(int32_t code, char* buffer, int32_t size);
bool Platform_ErrorNone(PlatformErrorCode code);
bool Platform_ErrorMissing(PlatformErrorCode code);
bool Platform_ErrorAccessDenied(PlatformErrorCode code);
bool Platform_ErrorAccessInvalid(PlatformErrorCode code);
bool Platform_ErrorNotEnoughSpace(PlatformErrorCode code);
bool Platform_ErrorLocked(PlatformErrorCode code);
bool Platform_ErrorNotSupported(PlatformErrorCode code);
bool Platform_ErrorAlreadyExists(PlatformErrorCode code);
// "None", "Missing", "AccessDenied", "AccessInvalid", "NotEnoughSpace", "Locked", "NotSupported"
// or "Unknown".
const char* Platform_TranslateError(PlatformErrorCode code);

// Sleeping.
void Platform_SleepMS(int32_t milliseconds);
void Platform_Yield();

// Native threads. Thread ids are process-wide counters (first thread to ask gets 1), assigned once
// per thread and never reused.
bool Platform_ThreadBegin(PlatformThreadFunction entry, void* user, uint32_t* threadId, void** handle);
// The same on a parked thread of a small pool when one is free (else on a new one), which parks
// again once entry returns: no thread is made and torn down for each short piece of work. The run
// counts as a thread of its own (a new id); joining waits until entry has returned. Parked
// threads end after some seconds without work.
bool Platform_ThreadBeginPooled(PlatformThreadFunction entry, void* user, uint32_t* threadId, void** handle);
// Parked threads free for the next pooled run (for tests).
int32_t Platform_ThreadGetParkedCount();
bool Platform_ThreadEnd(void** handle);
bool Platform_ThreadJoin(void* handle);
uint32_t Platform_ThreadGetCurrentId();
// Names the calling thread (cut to 15 bytes); aborts unless threadId is the caller's own id.
bool Platform_ThreadSetDescription(void* unused, uint32_t threadId, const char* name);
bool Platform_ThreadContainerStart(void* handle, bool raisePriority);
bool Platform_ThreadTick(void* handle);
bool Platform_ThreadContainerEnd(void* handle, int32_t result);

// Console and signals.
bool Platform_AllocConsole();
bool Platform_FreeConsole();
bool Platform_SetConsoleTitle(const char* title);
bool Platform_SetupConsoleControl();
bool Platform_SetConsoleControlOverride(PlatformConsoleControlFunction function);
// 0 standard input, 1 standard output, 2 standard error (FILE*); null otherwise.
void* Platform_GetStdHandle(int32_t which);
bool Platform_WriteStd(void* stream, const void* data, int32_t length, int32_t* written);

// Environment.
bool Platform_SetEnvironmentVariable(const char* name, const char* value);
bool Platform_UnsetEnvironmentVariable(const char* name);
bool Platform_GetEnvironmentVariable(const char* name, char* buffer, int32_t size);

// Dynamic libraries and module handles.
void* Platform_LoadLibrary(const char* path, bool logFailure);
// Loads the library open on descriptor (through /proc/self/fd, never resolved to a path), so what
// is loaded is the very file the caller checked, even when its path was replaced since. path only
// names it in the failure log line. The caller keeps and closes its descriptor.
void* Platform_LoadLibraryDescriptor(int32_t descriptor, const char* path, bool logFailure);
void* Platform_LoadSystemLibrary(const char* path, bool logFailure);
// Loads a system library by its file name (the loader's own search) and resolves every symbol into
// functions[i], all or none: false, logged with the library's or the first missing symbol's name,
// leaves the library unloaded and every slot null. A library once loaded stays for the process,
// as those that register types with GLib cannot be unloaded.
bool Platform_LoadSystemLibraryFunctions(const char* name, const char* const* symbols, void** functions,
                                         int32_t count);
// The same for a table: a struct whose members carry the names and types of the functions LIST
// names (LIST(X) calls X(name) once a function). The table is written only when every function was
// found; the expression is true then.
#define PLATFORM_TABLE_NAME_(name) #name,
#define PLATFORM_TABLE_TAKE_(name) table_.name = reinterpret_cast<decltype(table_.name)>(functions_[position_++]);
#define PLATFORM_LOAD_FUNCTION_TABLE(LIST, library, table)                                           \
  ([&, &table_ = (table)]() {                                                                        \
    static const char* const names_[] = {LIST(PLATFORM_TABLE_NAME_)};                                \
    constexpr int32_t count_ = static_cast<int32_t>(sizeof names_ / sizeof names_[0]);              \
    void* functions_[count_] = {};                                                                   \
    if (!Platform_LoadSystemLibraryFunctions((library), names_, functions_, count_)) return false;  \
    int32_t position_ = 0;                                                                           \
    LIST(PLATFORM_TABLE_TAKE_)                                                                       \
    return true;                                                                                     \
  }())
bool Platform_FreeLibrary(void* handle);
void* Platform_GetProcAddress(void* handle, const char* name);
// The handle is only an identity: it is not kept open.
void* Platform_GetModuleHandle(const char* name);
void* Platform_GetCurrentModuleHandle();

// Other services.
bool Platform_CreateGuid(void* guid16);
bool Platform_IsDebuggerPresent();
bool Platform_GetDebugFlagsFromKey(uint32_t* flags);

// ---------------------------------------------------------------------------------------------
// Credentials, certificate trust, keep-awake and access lists
// ---------------------------------------------------------------------------------------------

// Generic credentials: one keyring item per target (the service), holding the user name (the
// account) and the password. Null user name and password together delete; null outputs abort.
bool Platform_SetCredential(const char* target, const char* userName, const char* password);
bool Platform_GetCredential(const char* target, char* userName, int32_t userNameSize, char* password,
                            int32_t passwordSize);

// Web and proxy credentials keyed by protocol, server, port and realm. host is "host" or
// "host:port" (port 80 when absent; decimal, 0x hexadecimal or 0 octal). Access types:
// 0 reads HTTP and writes HTTP and HTTPS, 1 reads HTTP proxy and writes both proxies,
// 2 HTTP, 3 HTTPS, 4 HTTP proxy, 5 HTTPS proxy; any other type aborts.
bool Platform_SetWebCredential(int32_t accessType, const char* host, const char* realm, const char* userName,
                               const char* password);
bool Platform_GetWebCredential(int32_t accessType, const char* host, const char* realm, char* userName,
                               int32_t userNameSize, char* password, int32_t passwordSize);

// Certificate trust: a DER certificate judged against the trust store (an OpenSSL X509_STORE over
// the system's CA bundle). Expired and not-yet-valid certificates, and missing revocation data,
// are tolerated, because this judges code signatures, whose certificates outlive their validity.
// It must never judge a TLS server certificate: the web client verifies those with its own TLS
// verification, dates included. denied becomes true when the store explicitly rejects the chain.
// Issuers are looked up in the store only; fetchIssuers asks for no network fetch here.
bool Platform_AuthenticateCertificate(const void* certificate, int32_t length, bool fetchIssuers, bool* denied);
// The PEM bundle the store is loaded from (tests use their own CA); null restores the system's.
bool Platform_SetCertificateTrustFile(const char* path);
constexpr const char* kPlatformSystemTrustFile = "/etc/ssl/certs/ca-certificates.crt";

// Keep-awake: each call with true extends a window to 300 s from now and holds a logind
// inhibitor ("sleep:idle", mode "block") while the window lies in the future; the inhibitor is
// released at once by a call with false, and when the window ends. False when no inhibitor could
// be had.
constexpr double kPlatformKeepAwakeSeconds = 300;
bool Platform_PreventSystemSleep(bool on);
// Releases the inhibitor when the window has ended; the window's watcher calls it at the end.
bool Platform_CheckSystemSleepDeadline();

// The inhibitor behind the window: logind unless a test installs another.
struct PlatformPowerInhibitorVptr {
  // Takes an inhibitor lock; its descriptor (held = the lock is held) or -1.
  int32_t (*Take)(void* user, const char* what, const char* who, const char* why, const char* mode);
  void (*Release)(void* user, int32_t lock);
};
struct PlatformPowerInhibitor {
  const PlatformPowerInhibitorVptr* vptr;
  void* user;
};
extern const PlatformPowerInhibitorVptr kLogindInhibitorVptr;
typedef double (*PlatformPowerClockFunction)();
// Test hooks (null restores logind / Time_GetCurrent); change the inhibitor only while none is
// held. Setting the clock wakes the window's watcher, which reads it again.
bool Platform_SetPowerInhibitor(const PlatformPowerInhibitor* inhibitor);
bool Platform_SetPowerClockHook(PlatformPowerClockFunction clock);

// Access lists: this platform has none, so no list is ever made (false, handle null), and the
// other operations answer as for a handle without a list.
constexpr uint32_t kPlatformSecurityTag = 0x3934B7A7;
bool Platform_SecurityCreate(const char* accountName, void** handle);
bool Platform_SecurityGetDescriptor(void* handle, void** list);
bool Platform_SecurityDelete(void** handle);
