// The process-wide web policy: which hosts the program may contact, the user agents, the default
// certificate store, connection reuse, error reports and cache statistics, the regular-expression
// URL redirect rules with their macros, the error and status code names, and HTTP header text.
#pragma once

#include <cstdint>

constexpr uint32_t kWebGetTag = 0x189f2056;

// The user-agent and system-agent texts are kept in fields of this size.
constexpr int32_t kWebGetAgentSize = 320;

// ---------------------------------------------------------------------------------------------
// Codes and names
// ---------------------------------------------------------------------------------------------

// Error codes of transfers, document fetches and storage. They share one number space with HTTP
// statuses: a transfer that ends with a status it does not accept reports that status as its code.
enum WebGetError : int32_t {
  kWebGetErrorUnknown = 0,
  kWebGetErrorCustom = 900,
  kWebGetErrorConnect = 950,
  kWebGetErrorBadByteRange = 954,
  kWebGetErrorUserAbort = 956,
  kWebGetErrorSizeLimit = 959,
  kWebGetErrorCompression = 960,
  kWebGetErrorUnderflow = 962,
  kWebGetErrorValidation = 963,
  kWebGetErrorOS = 964,
  kWebGetErrorAuthRequestCancel = 972,
  kWebGetErrorInvalidContent = 976,
  kWebGetErrorRangeNotSupported = 978,
  kWebGetErrorHashFailure = 979,
  kWebGetErrorAuthHeaderNotFound = 981,
  kWebGetErrorAuthNotSupported = 982,
  kWebGetErrorRedirectLimit = 985,
  kWebGetErrorHeaderCorrupt = 986,
  kWebGetErrorJSON = 987,
  kWebGetErrorVCDiff = 988,
  kWebGetErrorStorage = 989,
  kWebGetErrorXML = 992,
  kWebGetErrorYAML = 993,
  kWebGetErrorNetwork = 994,
};

// Texts without a name: the preset error of a document fetch that has not finished, and a retry.
constexpr int32_t kWebGetCodeRequestIncomplete = 990;
constexpr int32_t kWebGetCodeRetry = 991;

enum WebGetRequestType : int32_t {
  kWebGetRequestUnknown = 0,
  kWebGetRequestGet = 1,
  kWebGetRequestPost = 2,
  kWebGetRequestPut = 3,
  kWebGetRequestDelete = 4,
  kWebGetRequestHead = 5,
  kWebGetRequestOptions = 6,
  kWebGetRequestTrace = 7,
  kWebGetRequestConnect = 8,
};

struct WebGetCodeString {
  int32_t code;
  const char* text;
};

// Searched in row order.
constexpr int32_t kWebGetErrorCount = 24;
constexpr int32_t kWebGetHTTPCodeCount = 63;
constexpr int32_t kWebGetRequestTypeCount = 9;
extern const WebGetCodeString WebGet_ErrorStringTable[kWebGetErrorCount];
extern const WebGetCodeString WebGet_HTTPCodeStringTable[kWebGetHTTPCodeCount];
extern const WebGetCodeString WebGet_RequestTypeStringTable[kWebGetRequestTypeCount];

// The error name ("Unknown" when the code is in no row).
const char* WebGet_TranslateError(int32_t code);
// The status or error text, as written into made-up status lines ("Unknown" when in no row).
const char* WebGet_TranslateHTTPCode(int32_t code);
const char* WebGet_TranslateRequestType(int32_t type);
// The type whose name equals the text ignoring case; 0 when none.
int32_t WebGet_TranslateRequestTypeString(const char* name);

// ---------------------------------------------------------------------------------------------
// Life cycle and settings
// ---------------------------------------------------------------------------------------------

// Answers in place of the allow-list while installed (an interop module gets the host's answer).
typedef bool (*WebGetAuthorizeFunction)(const char* url);

// Creates the policy object, builds the MIME table, writes the system agent, initialises libcurl
// globally, installs the URL keys in the core's expander table and hands the authorisation pair to
// the core's interop slot. A second initialisation aborts.
bool WebGet_Init();
// Undoes all of it; without the object it aborts.
bool WebGet_Remove();
bool WebGet_GetInstanceId(char* buffer, int32_t capacity);

// The user agent sent by transfers (up to 319 bytes kept); false without the policy object.
bool WebGet_SetUserAgent(const char* text);
// The user agent; "" without the policy object.
const char* WebGet_GetUserAgent();
// "(compatible; <system name> <version>; <language>-<country>)"; empty and false without the
// policy object, false when it does not fit.
bool WebGet_GetSystemAgent(char* buffer, int32_t capacity);
// When off, every transfer forbids connection reuse. Both need the policy object.
bool WebGet_SetConnectionReuse(bool reuse);
bool WebGet_GetConnectionReuse();
// Switched off at shut-down. The setter needs the object; the getter yields off without it.
bool WebGet_SetAllowAuthentication(bool allow);
bool WebGet_GetAllowAuthentication(bool* allow);

// The default store for server certificate chains, a CertStoreInterfaceStruct*. The policy starts
// with the store registered as "app" in the authentication service's table; when there is none it
// starts with none, and with none every chain check refuses. Setting takes a reference of its own
// to the store (null drops it; false without the policy object). The getter answers the default
// store, or without the policy object the "app" store; its non-null answer is a new reference the
// caller releases with CertStoreInterface_Release.
bool WebGet_CertStoreSetDefaultHandle(void* store);
void* WebGet_CertStoreGetDefaultHandle();

// ---------------------------------------------------------------------------------------------
// Host authorisation
// ---------------------------------------------------------------------------------------------

// May the program contact this URL's host: the override's answer when one is installed; else a
// URL without "//" is refused, a host on the allow-list is authorised, and any other host only
// while signature and trust checking is off.
bool WebGet_Authorize(const char* url);
// Installs the function that answers every later WebGet_Authorize (null removes it).
bool WebGet_AuthorizeOverride(WebGetAuthorizeFunction function);
// True when the host matches an allow-list pattern ('*' for any run, without case).
bool WebGet_IsWhitelisted(const char* host);
// Adds a host pattern once; a new one is logged at DEBUG.
bool WebGet_WhitelistAdd(const char* pattern);

// ---------------------------------------------------------------------------------------------
// Error reports and statistics
// ---------------------------------------------------------------------------------------------

// True when a connection error to this IPv4 address (its four bytes as they sit in memory, the
// form of String_ConvertToIP) and port may be reported now: at most once an hour for each pair.
// False without the policy object. The clock is Thread_GetTime's.
bool WebGet_ErrorFilter(uint32_t address, int32_t port);
// Counts one response at host -> serving cache -> verb.
bool WebGet_XCacheTrack(const char* host, const char* cache, const char* verb);
// Takes the statistics lock and a new reference to the statistics; the unlock releases both.
bool WebGet_XCacheLockDictionaryHandle(void** dictionary);
bool WebGet_XCacheUnlockDictionaryHandle(void** dictionary);

// ---------------------------------------------------------------------------------------------
// URL redirect rules and macros
// ---------------------------------------------------------------------------------------------

// Rule flags and the flags of WebGet_Redirect: only "Resource" takes part in matching.
enum WebGetRedirectFlags : uint32_t {
  kWebGetRedirectExpand = 1,
  kWebGetRedirectResource = 2,
};

struct WebGetOptionString {
  const char* name;
  uint32_t value;
};

constexpr int32_t kWebGetRedirectFlagsCount = 3;
constexpr int32_t kWebGetRedirectCompileOptionsCount = 21;
constexpr int32_t kWebGetRedirectSubstituteOptionsCount = 13;
extern const WebGetOptionString WebGet_RedirectFlagsStringTable[kWebGetRedirectFlagsCount];
// PCRE2's compile options of the same names.
extern const WebGetOptionString WebGet_RedirectCompileOptionsStringTable[kWebGetRedirectCompileOptionsCount];
// PCRE2's match and substitute options; "DupNames" is the compile option of that name, which a
// rule applies when it compiles its pattern.
extern const WebGetOptionString WebGet_RedirectSubstituteOptionsStringTable[kWebGetRedirectSubstituteOptionsCount];

// Adds a rule, or replaces the mutable rule of the same name (ignoring case) in place. Options must
// lie in 0..4294967295. False without the policy object, for an immutable rule of that name, for
// options out of range and for a pattern that does not compile (an existing rule then stays).
bool WebGet_RedirectAdd(const char* name, uint32_t flags, bool isMutable, const char* pattern, const char* replacement,
                        int64_t compileOptions, int64_t substituteOptions);
// One rule per item {"pattern", "replacement", "mutable", "flags", "compileOptions",
// "substituteOptions"} keyed by the rule's name; items without both texts are skipped. False only
// for an empty dictionary.
bool WebGet_RedirectAddFromDictionary(void* dictionary);
// Comma-separated names (blanks trimmed, ignoring case) combined with OR; unknown names add nothing.
uint32_t WebGet_RedirectFlagsFromStringList(const char* list);
uint32_t WebGet_RedirectCompileOptionsFromStringList(const char* list);
uint32_t WebGet_RedirectSubstituteOptionsFromStringList(const char* list);
// Removes the first rule of that name; an immutable rule stays (WARNING) and the result is false.
bool WebGet_RedirectRemove(const char* name);
// Frees every rule, immutable ones too, and empties the macros; false without the policy object.
bool WebGet_RedirectClearAll();
// Sets the macro, then queues "WebGet"/"RedirectChanged" {"macros": {name: value}} (0 ms). The
// notification center must exist.
bool WebGet_RedirectAddMacro(const char* name, const char* value);
// WebGet_RedirectAddMacro for each keyed text item; false for an empty dictionary.
bool WebGet_RedirectAddMacrosFromDictionary(void* dictionary);
// Removes the macro without a notification; false when there was none.
bool WebGet_RedirectRemoveMacro(const char* name);
// Fires "WebGet"/"RedirectChanged" {"macros": {every macro}} at once.
bool WebGet_RaiseRedirectMacros();
// Rewrites the URL in its buffer with every rule whose "Resource" bit equals the caller's, in list
// order; with "Expand", macros are expanded before and after ({Url} is the URL as passed in the
// second pass). True when a rule substituted. A capacity below 2 is never rewritten.
bool WebGet_Redirect(uint32_t flags, char* url, int32_t capacity);
// Copies the URL into the buffer, then WebGet_Redirect.
bool WebGet_RedirectInterop(uint32_t flags, const char* url, char* buffer, int32_t capacity);
// Copies the text into the buffer and expands the default keys, {SystemAgent} and the macros.
bool WebGet_ExpandString(const char* text, char* buffer, int32_t capacity);

// ---------------------------------------------------------------------------------------------
// HTTP header text
// ---------------------------------------------------------------------------------------------

// A header block is text of lines; a line ends at a CR or LF, and a run of CR and LF characters
// (blank lines included) is one separator. The first line is the status or request line, the
// others name ":" value; a name matches ignoring case and only directly before its ':'. Functions
// with a length look at no byte beyond it, nor beyond a NUL before it. Ranges are 64-bit; a bound
// not given is -1. Stateless, any thread; null pointers abort ("Pointer is NULL").

// Sets *cursor to the first character after the first run of line breaks; false (cursor
// unchanged) when the text has no line break.
bool WebGet_HeaderEnum(const char* text, int32_t length, const char** cursor);
// The first line (the last one without a line break included) that begins with name ':'.
bool WebGet_HeaderFind(const char* block, int32_t length, const char* name, const char** line);
// One line: the name before its first ':' (leading blanks skipped), the value after it (leading
// blanks skipped, trailing ones kept) up to the line end. Either buffer may be null. False when
// the line has no ':'.
bool WebGet_HeaderGet(const char* line, int32_t length, char* name, int32_t nameCapacity, char* value,
                      int32_t valueCapacity);
bool WebGet_HeaderGetByName(const char* block, int32_t length, const char* name, char* value, int32_t capacity);
// Appends "name: value\r\n" to the text in the buffer. An existing header is removed first with
// replace; without, the call fails. A block whose last line has no line break gets one first. A
// line that does not fit fails and leaves the block as it was.
bool WebGet_HeaderSet(char* block, int32_t capacity, const char* name, const char* value, bool replace);
// Removes the line and the run of line breaks after it; false for a line without a break after it.
bool WebGet_HeaderRemove(char* line);
// The number after the first space (base prefixes honoured); true when it is at least 100.
bool WebGet_HeaderGetHTTPCode(const char* line, int32_t length, int32_t* code);
// The number after "HTTP/"; true when it is at least 1.
bool WebGet_HeaderGetHTTPVersion(const char* line, int32_t length, double* version);
// The reason phrase after the second space, trimmed; false without a second space or line break.
bool WebGet_HeaderGetHTTPStatus(const char* line, int32_t length, char* buffer, int32_t capacity);
// Adds one item per line that a line break ends: the status line (when asked) as a keyless list of
// its words, a "Cookie" header as a dictionary of its pairs, others as texts, lines without ':' as
// keys without a value.
bool WebGet_HeaderToDictionary(const char* block, int32_t length, void* dictionary, bool withStatusLine);
// The reverse, ended by a blank line and cut to the capacity; false for a capacity of 0 or less.
bool WebGet_HeaderFromDictionary(void* dictionary, char* buffer, int32_t capacity);

// Start and end of the block's Content-Range ("bytes first-last/total"); both 0 without one.
bool WebGet_HeaderDecodeContentRange(const char* block, int32_t length, int64_t* start, int64_t* end);
// start 0, end and total -1 until read; 'bytes */total' fails; true when end >= start.
bool WebGet_HeaderValueDecodeContentRange(const char* value, int64_t* start, int64_t* end, int64_t* total);
// A Range request value: 'bytes=first-[last]' or the suffix 'bytes=-count' (start -count, end -1).
bool WebGet_HeaderValueDecodeRange(const char* value, int64_t* start, int64_t* end);
// Reads the next of parameters such as 'a=1; b; c=3' at *cursor and leaves the cursor on the
// character that ended it; quotes and blanks are kept. Both capacities must be above zero.
bool WebGet_HeaderValueExtractNextParameter(const char** cursor, char* name, int32_t nameCapacity, char* value,
                                            int32_t valueCapacity);
// The value of the first parameter named so (ignoring case); empty and false when none.
bool WebGet_HeaderValueFindParameter(const char* value, const char* name, char* buffer, int32_t capacity);
// The value of name=value inside a header value (realm="x", max-age=60): the name must start the
// text or follow ',', ':' or ';'; quotes are removed. The capacity must be above zero.
bool WebGet_HeaderValueExtractParameter(const char* text, const char* name, char* buffer, int32_t capacity);
