// URLs: stateless functions over URL text in caller buffers that cut a URL into its parts, compare,
// repair and join URLs, split and merge query strings, percent-code text, and answer the Url* keys.
#pragma once

#include <cstdint>

// A URL here is scheme "://" [user [":" password] "@"] host [":" port] path ["?" query]
// ["#" fragment], any part of which may be missing. Nothing is checked against a grammar: each
// function looks for a few separator characters. Results go to caller buffers of a given size,
// always terminated; text that does not fit is cut. Null pointers abort ("Pointer is NULL"),
// except where a parameter says "or null". No state, no lock: callable from any thread.

struct URLPortString {
  int32_t port;
  const char* scheme;
};

// Searched in order; row 0 ({0, ""}) is the answer when no row matches.
constexpr int32_t kURLPortStringCount = 7;
extern const URLPortString URL_PortStringTable[kURLPortStringCount];

// URLs pass through buffers of this size inside URL_Fix, URL_Join, URL_JoinQuery and
// URL_SplitQuery (longer ones are cut); hosts through buffers of kURLHostBufferSize.
constexpr int32_t kURLWorkBufferSize = 8192;
constexpr int32_t kURLHostBufferSize = 256;

// One name/value pair of a query, in writable buffers of kURLWorkBufferSize bytes; value is null
// (and valueSize 0) for a pair without '='. Returning false stops the walk.
typedef bool (*URLSplitQueryCallback)(void* user, char* name, int32_t nameSize, char* value, int32_t valueSize);

// ---------------------------------------------------------------------------------------------
// Locating parts
// ---------------------------------------------------------------------------------------------

// *host points into url at the host text (empty when url begins with '/'); user information is
// skipped. True when the URL has a scheme ("://" at the first of ':', '/', '?', '#').
bool URL_ParseHostPtr(const char* url, const char** host);
// The text before the first "://"; false and empty when there is none.
bool URL_ParseProtocol(const char* url, char* out, int32_t size);
// The user name before '@' (and before a ':'); false when the first of '@', '/' after the scheme
// is not '@'.
bool URL_ParseUsername(const char* url, char* out, int32_t size);
// The text between the user name's ':' and the '@'; false when there is none.
bool URL_ParsePassword(const char* url, char* out, int32_t size);
// host[":" port], up to the first '/' or '\'. These three return true when the host is not empty.
bool URL_ParseHost(const char* url, char* out, int32_t size);
bool URL_ParseHostWithoutPort(const char* url, char* out, int32_t size);
// Host without port, then ":<port>" with URL_ParsePort's port when there is one.
bool URL_ParseHostWithPort(const char* url, char* out, int32_t size);
// The explicit port after the host's ':' (a leading "0x" reads hexadecimal, a leading 0 octal);
// true when it is greater than 0. *port is 0 when there is none.
bool URL_ParseHostPort(const char* url, int32_t* port);
// The scheme's default port from URL_PortStringTable, replaced by an explicit one; true when > 0.
bool URL_ParsePort(const char* url, int32_t* port);
// The last two dot-separated labels of the host ('a.b.c.d' gives 'c.d'); the domain runs to the
// first ':', '/' or '\'. True when it is not empty.
bool URL_ParseDomainPtr(const char* url, const char** domain);
bool URL_ParseDomain(const char* url, char* out, int32_t size);
// *path points into url at the path (a drive path '/C:/x' starts at 'C'); it runs on to the end
// of the URL. False (and null) when the URL has no path.
bool URL_ParsePathPtr(const char* url, const char** path);
// The path cut at the first '?' or '#'; false when there is no path.
bool URL_ParsePath(const char* url, char* out, int32_t size);
// That path cut after its last '/' or '\' (the slash stays).
bool URL_ParsePathWithoutFilename(const char* url, char* out, int32_t size);
// The last path segment before '?' or '#'; false (and null) when it is empty. The pointer form
// runs on to the end of the URL.
bool URL_ParseFilenamePtr(const char* url, const char** filename);
bool URL_ParseFilename(const char* url, char* out, int32_t size);
// The first '?' of the path (of the whole URL when there is no path); false and null when none.
bool URL_ParseQueryPtr(const char* url, const char** query);
// From the '?' (included), cut at the last '#'.
bool URL_ParseQuery(const char* url, char* out, int32_t size);
// The value of the first query pair whose name equals name ignoring case (empty for a pair
// without a value); false when no pair matches.
bool URL_ParseQueryParam(const char* url, const char* name, char* out, int32_t size);
// The last '#'; the copy runs from it (included) to the end. False when there is none.
bool URL_ParseFragmentPtr(const char* url, const char** fragment);
bool URL_ParseFragment(const char* url, char* out, int32_t size);

// ---------------------------------------------------------------------------------------------
// Predicates and comparisons
// ---------------------------------------------------------------------------------------------

// The host without port is "127.0.0.1" or "localhost" (ignoring case).
bool URL_IsLocalhost(const char* url);
// The URL before its first '#' holds '?', '&' or '='.
bool URL_IsDynamic(const char* url);
// No "://", or a '?' before the first "://".
bool URL_IsRelative(const char* url);
// No explicit port, or the explicit port equals the scheme's non-zero default.
bool URL_IsDefaultPort(const char* url);
// The URL begins (ignoring case) with scheme immediately followed by "://".
bool URL_CompareProtocol(const char* url, const char* scheme);
// Case-insensitive equality of host[":" port], or of the hosts without port.
bool URL_CompareHosts(const char* url1, const char* url2);
bool URL_CompareHostsWithoutPort(const char* url1, const char* url2);
// Case-insensitive equality of the URL_ParseDomain results. The last two labels are no owner:
// x.co.uk and evil.co.uk compare equal here. Never decide with it what may follow a URL to
// another host (credentials, secure headers); use URL_CompareRegistrableDomains.
bool URL_CompareDomains(const char* url1, const char* url2);
// True when both hosts belong to one registrable domain (the public-suffix list's "example.co.uk"
// of "a.example.co.uk"), ignoring case, user information and ports. Addresses (IPv4, bracketed
// IPv6) and hosts the list gives no registrable domain for (a public suffix itself, "localhost")
// compare whole. A URL without a host matches nothing.
bool URL_CompareRegistrableDomains(const char* url1, const char* url2);
// The port of the first table row whose scheme equals scheme ignoring case; 0 when none.
int32_t URL_TranslatePortString(const char* scheme);
// The scheme of the first table row with that port; "" when none.
const char* URL_TranslatePort(int32_t port);

// ---------------------------------------------------------------------------------------------
// Editing (in place unless an out buffer is given)
// ---------------------------------------------------------------------------------------------

// Removes the query and keeps the fragment ('a?b#c' becomes 'a#c'); false when there is no query.
bool URL_RemoveQuery(char* url);
// Cuts at the last '#'; false when there is none.
bool URL_RemoveFragment(char* url);
// Removes the last path segment and keeps what follows it from the first '?' or '#'; false when
// there is no such segment.
bool URL_RemoveFilename(char* url);
// Removes everything up to and including the first "://"; a URL without one stays (true).
bool URL_RemoveProtocol(char* url);
// Resolves "." and ".." segments and drops ";" parameters in the path; false only for size < 1.
bool URL_FixRelativePath(char* url, int32_t size);
// Collapses doubled separators, turns backslashes into '/' (both only before the first '?'),
// writes spaces as '+' or "%20", then URL_FixRelativePath. False for size < 1 and when a "%20"
// does not fit (the text so far stays). out may be url.
bool URL_FixPath(const char* url, bool plusForSpace, char* out, int32_t size);
// Repairs a hand-written URL: adds the scheme its port implies when it has none, then URL_FixPath
// and trimming. False with an empty result for an empty, "javascript:" or "mailto:" URL.
bool URL_Fix(const char* url, bool plusForSpace, char* out, int32_t size);
// Resolves reference against base; queries named in both take the reference's values at the
// base's positions. False with an empty result when the base cannot be repaired and the reference
// is not absolute.
bool URL_Join(const char* base, const char* reference, char* out, int32_t size);
// Replaces the query of the (repaired) URL by the merge of its query and the given one; the
// fragment stays last. False and the URL unchanged when it cannot be repaired.
bool URL_JoinQuery(char* url, int32_t size, const char* query);
// Repairs the URL and appends text as a query: one leading '&' dropped, "?" added unless the text
// begins with one. The URL's own query is not looked at. False and the URL unchanged when it
// cannot be repaired.
bool URL_AppendQuery(char* url, int32_t size, const char* text);
// "?" and the pairs of queryA then queryB joined by '&'; a repeated name (ignoring case) takes the
// later value at the earlier position. Empty when there are no pairs.
bool URL_CombineQueries(const char* queryA, const char* queryB, char* out, int32_t size);
// Calls callback for each pair (leading ' ', '&', '?' skipped; a value is cut at its last '#');
// an empty name ends the walk. False when the callback stopped it.
bool URL_SplitQuery(const char* query, void* user, URLSplitQueryCallback callback);
// Adds each pair, name and value percent-decoded, to the dictionary: a String item, or a Null
// item for a pair without a value.
bool URL_SplitQueryToDictionary(const char* query, void* dictionary);

// ---------------------------------------------------------------------------------------------
// Encoding and addresses
// ---------------------------------------------------------------------------------------------

// Percent-encodes length bytes of text: letters, digits and the safe set (null: '@', '*', '-', '_',
// '.', '/', ':' and backslash) are copied, the first '?' too unless encodeEveryQuestionMark, every
// other byte becomes "%XX". The output is cut before the first piece that does not fit with the
// terminator.
bool URL_Encode(const char* text, int32_t length, char* out, int32_t size, bool encodeEveryQuestionMark,
                const char* safe);
// Every '?' encoded, default safe set.
bool URL_EncodeString(const char* text, char* out, int32_t size);
// The first '?' kept, default safe set.
bool URL_EncodeUri(const char* text, char* out, int32_t size);
// Every '?' encoded, only "-_.~" safe besides letters and digits.
bool URL_EncodeRFC3986(const char* text, char* out, int32_t size);
// '%' and two hexadecimal digits become that byte; everything else ('+' too) is copied. Output
// stops when the buffer is full; out may be text.
bool URL_Decode(const char* text, int32_t length, char* out, int32_t size);
bool URL_DecodeString(const char* text, char* out, int32_t size);
// The host (with an optional port) read as a dotted IPv4 address; false when the URL has no
// scheme or the host is not an address. *port is 0 when the host names none.
bool URL_ConvertToIP(const char* url, uint32_t* address, uint16_t* port);
// [scheme "://"] address [":" port] "/"; scheme may be null, port 0 writes none.
bool URL_ConvertFromIP(uint32_t address, uint16_t port, const char* scheme, char* out, int32_t size);

// Expander keys (names without regard to case): UrlParse (part "," url), UrlDecode, UrlEncode,
// UrlQueryEncode, UrlFix and UrlJoin (base "," reference). False for other names and when there is
// no argument.
bool URL_ExpandKey(void* user, const char* name, const char* argument, char* output, int32_t size);
