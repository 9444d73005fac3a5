// Tests of the URL functions: the parts of URLs, ports and domains, comparisons, repair and
// joining, query pairs, percent-coding, addresses, the Url* expander keys, cut outputs and the
// aborts on null pointers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/dictionary.h"
#include "tests/core/test-support.h"
#include "web/url.h"

namespace {

using CopyFunction = bool (*)(const char*, char*, int32_t);
using EditFunction = bool (*)(char*);
using PredicateFunction = bool (*)(const char*);
using CompareFunction = bool (*)(const char*, const char*);

constexpr char kFullUrl[] = "https://u@A.B.C:8443/a/b.txt?x=1&y#top";
constexpr char kCanary = '\x7f';

class UrlTest : public ::testing::Test {
 protected:
  void SetUp() override { TestCore_Init(); }
};

// Calls a copying function into a buffer larger than any result; *result gets its flag.
std::string Copy(CopyFunction function, const char* url, bool* result) {
  std::vector<char> buffer(strlen(url) * 4 + 64, kCanary);
  *result = function(url, buffer.data(), static_cast<int32_t>(buffer.size()));
  return buffer.data();
}

// ---------------------------------------------------------------------------------------------
// Parts
// ---------------------------------------------------------------------------------------------

struct PartCase {
  const char* label;
  CopyFunction function;
  const char* url;
  bool result;
  const char* text;
};

constexpr PartCase kPartCases[] = {
    {"protocol", URL_ParseProtocol, kFullUrl, true, "https"},
    {"username", URL_ParseUsername, kFullUrl, true, "u"},
    {"no password", URL_ParsePassword, kFullUrl, false, ""},
    {"host with its port", URL_ParseHost, kFullUrl, true, "A.B.C:8443"},
    {"host without port", URL_ParseHostWithoutPort, kFullUrl, true, "A.B.C"},
    {"host with the explicit port", URL_ParseHostWithPort, kFullUrl, true, "A.B.C:8443"},
    {"domain keeps case", URL_ParseDomain, kFullUrl, true, "B.C"},
    {"path", URL_ParsePath, kFullUrl, true, "/a/b.txt"},
    {"path without filename", URL_ParsePathWithoutFilename, kFullUrl, true, "/a/"},
    {"filename", URL_ParseFilename, kFullUrl, true, "b.txt"},
    {"query", URL_ParseQuery, kFullUrl, true, "?x=1&y"},
    {"fragment", URL_ParseFragment, kFullUrl, true, "#top"},

    {"username ends at the colon", URL_ParseUsername, "ftp://user:pa:ss@h/x", true, "user"},
    {"password runs to the '@'", URL_ParsePassword, "ftp://user:pa:ss@h/x", true, "pa:ss"},
    {"empty password", URL_ParsePassword, "ftp://user:@h/x", true, ""},
    {"empty username", URL_ParseUsername, "ftp://@h/x", true, ""},
    {"'/' before '@': no user", URL_ParseUsername, "http://h/p@x", false, ""},
    {"'/' before '@': no password", URL_ParsePassword, "http://u:p/x@h", false, ""},
    {"user information skipped", URL_ParseHost, "http://u:p@h:81/x", true, "h:81"},
    {"user without scheme", URL_ParseUsername, "me@h/x", true, "me"},

    {"leading '/': empty host", URL_ParseHost, "/a/b", false, ""},
    {"leading '/': path", URL_ParsePath, "/a/b", true, "/a/b"},
    {"drive path", URL_ParsePath, "/C:/x", true, "C:/x"},
    {"drive path in a file URL", URL_ParsePath, "file:///C:/dir/f.txt", true, "C:/dir/f.txt"},
    {"file URL without host", URL_ParseHost, "file:///C:/dir/f.txt", false, ""},
    {"two-character path is no drive", URL_ParsePath, "http://h/C", true, "/C"},
    {"host with port default", URL_ParseHostWithPort, "https://a/b", true, "a:443"},
    {"host with port, unknown scheme", URL_ParseHostWithPort, "foo://a/b", true, "a"},
    {"host with port, relative", URL_ParseHostWithPort, "a/b", true, "a"},
    {"host ends at a backslash", URL_ParseHost, "h\\a\\b", true, "h"},
    {"host without a path runs to the end", URL_ParseHost, "http://h?x", true, "h?x"},
    {"four labels", URL_ParseDomain, "http://a.b.c.d/x", true, "c.d"},
    {"four labels without scheme", URL_ParseDomain, "a.b.c.d", true, "c.d"},
    {"two labels", URL_ParseDomain, "http://b.c/", true, "b.c"},
    {"one label", URL_ParseDomain, "http://localhost:80/", true, "localhost"},
    {"no path", URL_ParsePath, "http://h", false, ""},
    {"query without path", URL_ParsePath, "http://h?x=/y", false, ""},
    {"query of a URL without path", URL_ParseQuery, "http://h?x=/y", true, "?x=/y"},
    {"query cut at the last '#'", URL_ParseQuery, "http://h/p?q#a#b", true, "?q#a"},
    {"fragment from the last '#'", URL_ParseFragment, "http://h/p?q#a#b", true, "#b"},
    {"no query", URL_ParseQuery, "http://h/p#f", false, ""},
    {"no fragment", URL_ParseFragment, "http://h/p", false, ""},
    {"directory of a path with a query", URL_ParsePathWithoutFilename, "http://h/a?b=/c#f", true, "/"},
    {"no filename after a slash", URL_ParseFilename, "http://h/a/", false, ""},
    {"filename before query and fragment", URL_ParseFilename, "http://h/a/b.txt?x#f", true, "b.txt"},
    {"filename before a fragment", URL_ParseFilename, "http://h/a/b.txt#f", true, "b.txt"},
    {"no scheme", URL_ParseProtocol, "no-scheme/a://b", true, "no-scheme/a"},
    {"no '://' at all", URL_ParseProtocol, "h/a", false, ""},
    {"empty URL", URL_ParseHost, "", false, ""},
};

TEST_F(UrlTest, Parts) {
  for (const PartCase& c : kPartCases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.url);
    bool result = !c.result;
    EXPECT_EQ(Copy(c.function, c.url, &result), c.text);
    EXPECT_EQ(result, c.result);
  }
}

struct PointerCase {
  const char* label;
  bool (*function)(const char*, const char**);
  const char* url;
  bool result;
  const char* rest;  // the text from the pointer on; null for a null pointer
};

constexpr PointerCase kPointerCases[] = {
    {"host after scheme and user", URL_ParseHostPtr, "http://u@h:1/p", true, "h:1/p"},
    {"host of a relative URL", URL_ParseHostPtr, "h/p", false, "h/p"},
    {"host when ':' comes first but opens no '://'", URL_ParseHostPtr, "h:80/p", false, "h:80/p"},
    {"'/' before the '://'", URL_ParseHostPtr, "/a://b", false, ""},
    {"host empty after leading '/'", URL_ParseHostPtr, "/x@y/z", false, ""},
    {"domain", URL_ParseDomainPtr, kFullUrl, true, "B.C:8443/a/b.txt?x=1&y#top"},
    {"path", URL_ParsePathPtr, kFullUrl, true, "/a/b.txt?x=1&y#top"},
    {"no path", URL_ParsePathPtr, "http://h#a/b", false, nullptr},
    {"filename", URL_ParseFilenamePtr, kFullUrl, true, "b.txt?x=1&y#top"},
    {"no filename", URL_ParseFilenamePtr, "http://h/", false, nullptr},
    {"query of the path", URL_ParseQueryPtr, "http://u?x@h/p?q", true, "?q"},
    {"query of the URL", URL_ParseQueryPtr, "http://h?q", true, "?q"},
    {"no query", URL_ParseQueryPtr, "http://h/p", false, nullptr},
    {"fragment", URL_ParseFragmentPtr, "a#b#c", true, "#c"},
    {"no fragment", URL_ParseFragmentPtr, "a", false, nullptr},
};

TEST_F(UrlTest, Pointers) {
  for (const PointerCase& c : kPointerCases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.url);
    const char* pointer = "unset";
    EXPECT_EQ(c.function(c.url, &pointer), c.result);
    if (c.rest == nullptr) {
      EXPECT_EQ(pointer, nullptr);
    } else {
      ASSERT_NE(pointer, nullptr);
      EXPECT_STREQ(pointer, c.rest);
      // Pointers point into the caller's text.
      EXPECT_TRUE(pointer >= c.url && pointer <= c.url + strlen(c.url));
    }
  }
}

struct PortCase {
  const char* url;
  bool hostPortResult;
  int32_t hostPort;
  bool portResult;
  int32_t port;
  bool isDefault;
};

constexpr PortCase kPortCases[] = {
    {kFullUrl, true, 8443, true, 8443, false},
    {"https://h/", false, 0, true, 443, true},
    {"HTTP://h/", false, 0, true, 80, true},
    {"ftp://h/", false, 0, true, 21, true},
    {"http://h:80/", true, 80, true, 80, true},
    {"http://h:8080/", true, 8080, true, 8080, false},
    {"foo://h/", false, 0, false, 0, true},
    {"foo://h:80/", true, 80, true, 80, false},
    {"h:443/a", true, 443, true, 443, false},
    {"h:0x1F/", true, 31, true, 31, false},
    {"h:010/", true, 8, true, 8, false},
    {"http://h:abc/", false, 0, true, 80, true},
    {"http://h:0/", false, 0, true, 80, true},
    {"http://h:99999999999/", false, 0, true, 80, true},
    {"http://u:9@h/", false, 0, true, 80, true},
    {"/a:8/", false, 0, false, 0, true},
    {"", false, 0, false, 0, true},
};

TEST_F(UrlTest, Ports) {
  for (const PortCase& c : kPortCases) {
    SCOPED_TRACE(c.url);
    int32_t port = -1;
    EXPECT_EQ(URL_ParseHostPort(c.url, &port), c.hostPortResult);
    EXPECT_EQ(port, c.hostPort);
    port = -1;
    EXPECT_EQ(URL_ParsePort(c.url, &port), c.portResult);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(URL_IsDefaultPort(c.url), c.isDefault);
  }
}

TEST_F(UrlTest, PortTable) {
  EXPECT_EQ(URL_TranslatePortString(""), 0);
  EXPECT_EQ(URL_TranslatePortString("HTTPS"), 443);
  EXPECT_EQ(URL_TranslatePortString("Gopher"), 70);
  EXPECT_EQ(URL_TranslatePortString("gophers"), 0);
  EXPECT_STREQ(URL_TranslatePort(8080), "");
  EXPECT_STREQ(URL_TranslatePort(0), "");
  EXPECT_STREQ(URL_TranslatePort(21), "ftp");
  EXPECT_STREQ(URL_TranslatePort(8000), "shout");
  // Every row is found from either side: no scheme or port is repeated.
  for (const URLPortString& row : URL_PortStringTable) {
    SCOPED_TRACE(row.scheme);
    EXPECT_EQ(URL_TranslatePortString(row.scheme), row.port);
    EXPECT_STREQ(URL_TranslatePort(row.port), row.scheme);
  }
}

// ---------------------------------------------------------------------------------------------
// Predicates and comparisons
// ---------------------------------------------------------------------------------------------

struct PredicateCase {
  const char* label;
  PredicateFunction function;
  const char* url;
  bool expected;
};

constexpr PredicateCase kPredicateCases[] = {
    {"localhost ignoring case", URL_IsLocalhost, "http://LOCALHOST:8080/x", true},
    {"loopback address", URL_IsLocalhost, "http://127.0.0.1/", true},
    {"user information skipped", URL_IsLocalhost, "http://u@localhost/", true},
    {"other loopback address", URL_IsLocalhost, "http://127.0.0.2/", false},
    {"longer name", URL_IsLocalhost, "http://localhost.example/", false},
    {"query", URL_IsDynamic, "http://h/a?b", true},
    {"ampersand", URL_IsDynamic, "http://h/a&b", true},
    {"equals", URL_IsDynamic, "http://h/a=b", true},
    {"only in the fragment", URL_IsDynamic, "http://h/a#x=1&y?", false},
    {"static", URL_IsDynamic, "http://h/a", false},
    {"no scheme", URL_IsRelative, "a/b", true},
    {"absolute", URL_IsRelative, "http://h/", false},
    {"'?' before the '://'", URL_IsRelative, "/x?u=http://h", true},
    {"'://' in the query", URL_IsRelative, "http://h/?u=http://x", false},
};

TEST_F(UrlTest, Predicates) {
  for (const PredicateCase& c : kPredicateCases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.url);
    EXPECT_EQ(c.function(c.url), c.expected);
  }
}

struct CompareCase {
  const char* label;
  CompareFunction function;
  const char* first;
  const char* second;
  bool expected;
};

constexpr CompareCase kCompareCases[] = {
    {"scheme ignoring case", URL_CompareProtocol, "HTTP://h", "http", true},
    {"scheme needs '://'", URL_CompareProtocol, "http:/h", "http", false},
    {"longer scheme", URL_CompareProtocol, "https://h", "http", false},
    {"shorter URL", URL_CompareProtocol, "ht", "http", false},
    {"hosts ignoring case", URL_CompareHosts, "http://A.com:80/x", "https://a.COM:80/y", true},
    {"hosts differ in port", URL_CompareHosts, "http://a.com/", "http://a.com:80/", false},
    {"hosts end at a backslash", URL_CompareHosts, "http://a.com\\x", "ftp://u@a.com/y", true},
    {"hosts differ", URL_CompareHosts, "http://a.com/", "http://a.co/", false},
    {"without port", URL_CompareHostsWithoutPort, "http://a.com/", "http://A.com:80/", true},
    {"without port, different", URL_CompareHostsWithoutPort, "http://a.com/", "http://b.com:80/", false},
    {"domains", URL_CompareDomains, "http://www.b.c/", "ftp://mail.B.C:21/", true},
    {"domains differ", URL_CompareDomains, "http://a.b.c/", "http://a.b.d/", false},
    // The last two labels are no owner: this comparison says yes where registrable domains say no.
    {"last two labels under a public suffix", URL_CompareDomains, "http://x.co.uk/", "http://evil.co.uk/", true},
    // Who owns a host, for what may follow a URL to another host.
    {"one registrable domain", URL_CompareRegistrableDomains, "https://api.example.com/a", "http://WWW.Example.com:8080/b",
     true},
    {"user information and query ignored", URL_CompareRegistrableDomains, "https://u:p@a.example.com?x",
     "https://b.example.com#f", true},
    {"a host and its registrable domain", URL_CompareRegistrableDomains, "https://example.com/", "https://a.b.example.com/",
     true},
    {"owners under a public suffix", URL_CompareRegistrableDomains, "http://x.co.uk/", "http://evil.co.uk/", false},
    {"one owner under a public suffix", URL_CompareRegistrableDomains, "http://a.x.co.uk/", "http://b.x.co.uk/", true},
    {"hosted names are owners of their own", URL_CompareRegistrableDomains, "https://alice.github.io/",
     "https://mallory.github.io/", false},
    {"different domains", URL_CompareRegistrableDomains, "https://example.com/", "https://example.org/", false},
    {"a public suffix itself compares whole", URL_CompareRegistrableDomains, "http://co.uk/", "http://x.co.uk/", false},
    {"single labels compare whole", URL_CompareRegistrableDomains, "http://localhost:1/", "http://LOCALHOST:2/", true},
    {"other single labels", URL_CompareRegistrableDomains, "http://localhost/", "http://intranet/", false},
    {"IPv4 addresses compare whole", URL_CompareRegistrableDomains, "http://10.0.0.1/", "http://192.168.0.1/", false},
    {"IPv4 addresses sharing two labels", URL_CompareRegistrableDomains, "http://10.1.0.1/", "http://10.2.0.1/", false},
    {"one IPv4 address", URL_CompareRegistrableDomains, "http://10.1.0.1:80/", "https://10.1.0.1:443/", true},
    {"hexadecimal address forms", URL_CompareRegistrableDomains, "http://0x7f.0.0.1/", "http://10.0.0.1/", false},
    {"IPv6 literals compare whole", URL_CompareRegistrableDomains, "http://[::1]:80/", "http://[::2]:80/", false},
    {"one IPv6 literal", URL_CompareRegistrableDomains, "http://[::1]:80/", "https://[::1]/", true},
    {"no host matches nothing", URL_CompareRegistrableDomains, "/relative", "/relative", false},
};

TEST_F(UrlTest, Comparisons) {
  for (const CompareCase& c : kCompareCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.function(c.first, c.second), c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Editing
// ---------------------------------------------------------------------------------------------

struct EditCase {
  const char* label;
  EditFunction function;
  const char* url;
  bool result;
  const char* text;
};

constexpr EditCase kEditCases[] = {
    {"query before a fragment", URL_RemoveQuery, "a?b#c", true, "a#c"},
    {"query at the end", URL_RemoveQuery, "a?b", true, "a"},
    {"query of a path", URL_RemoveQuery, "http://h/p?q&r", true, "http://h/p"},
    {"no query", URL_RemoveQuery, "http://h/p#f", false, "http://h/p#f"},
    {"last fragment", URL_RemoveFragment, "a#b#c", true, "a#b"},
    {"no fragment", URL_RemoveFragment, "a", false, "a"},
    {"filename before a query", URL_RemoveFilename, "http://h/a/b.txt?x", true, "http://h/a/?x"},
    {"filename before a fragment", URL_RemoveFilename, "http://h/a/b#f", true, "http://h/a/#f"},
    {"no filename", URL_RemoveFilename, "http://h/a/", false, "http://h/a/"},
    {"no path", URL_RemoveFilename, "http://h", false, "http://h"},
    {"protocol", URL_RemoveProtocol, "https://h/a", true, "h/a"},
    {"no protocol", URL_RemoveProtocol, "h/a", true, "h/a"},
};

TEST_F(UrlTest, Edits) {
  for (const EditCase& c : kEditCases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.url);
    std::string buffer(c.url);
    EXPECT_EQ(c.function(buffer.data()), c.result);
    EXPECT_STREQ(buffer.c_str(), c.text);
  }
}

struct RelativePathCase {
  const char* url;
  const char* text;
};

constexpr RelativePathCase kRelativePathCases[] = {
    {"/../x", "/x"},
    {"http://h/../x", "http://h/x"},
    {"http://h/../../x", "http://h/x"},
    {"http://h/a/./b/../c", "http://h/a/c"},
    {"http://h/a/b/../../c/./d", "http://h/c/d"},
    {"http://h/a;x/b?q", "http://h/a?q"},
    {"/a;x/b?q", "/a?q"},
    {"http://h/a;x", "http://h/a"},
    {"http://h/a/..", "http://h/a/.."},
    {"http://h/a/.", "http://h/a/."},
    {"http://h/a//../b", "http://h/a/b"},
    {"http://h/a/?x=/../y;z", "http://h/a/?x=/../y;z"},
    // A fragment is no path: its ".." must not eat the path before it.
    {"http://h/a/#/../b", "http://h/a/#/../b"},
    {"http://h", "http://h"},
    {"file:///C:/a/../b", "file:///C:/b"},
    {"", ""},
};

TEST_F(UrlTest, FixRelativePath) {
  for (const RelativePathCase& c : kRelativePathCases) {
    SCOPED_TRACE(c.url);
    std::string buffer(c.url);
    buffer.resize(buffer.size() + 1);
    EXPECT_TRUE(URL_FixRelativePath(buffer.data(), static_cast<int32_t>(buffer.size())));
    EXPECT_STREQ(buffer.c_str(), c.text);
  }
  char small[] = "http://h/a/../bcdef";
  EXPECT_TRUE(URL_FixRelativePath(small, 8));
  EXPECT_STREQ(small, "http://");
  EXPECT_FALSE(URL_FixRelativePath(small, 0));
}

struct FixPathCase {
  const char* url;
  bool plusForSpace;
  int32_t size;
  bool result;
  const char* text;
};

constexpr FixPathCase kFixPathCases[] = {
    {"a//b", false, 64, true, "a/b"},
    {"a///b", false, 64, true, "a//b"},
    {"http://h//a", false, 64, true, "http://h/a"},
    {"http:///h", false, 64, true, "http://h"},
    {"http://h\\a\\\\b/\\c?d\\e//f", false, 64, true, "http://h/a/b/c?d\\e//f"},
    {"http://h/a b", false, 64, true, "http://h/a%20b"},
    {"http://h/a b?c d", true, 64, true, "http://h/a+b?c+d"},
    {"file:///C:/a//x\\y", false, 64, true, "file:///C:/a/x/y"},
    {"file:///C://x", false, 64, true, "file:///C://x"},
    {"FILE://server//share", false, 64, true, "FILE://server/share"},
    {"/../x", false, 64, true, "/x"},
    {"", false, 64, true, ""},
    {"abc", false, 1, true, ""},
    {"abc", false, 0, false, "unchanged"},
    // Copying stops when fewer than three bytes remain.
    {"abcdef", false, 5, true, "abc"},
    {"a b", false, 5, true, "a%20"},
    {"a b", false, 4, false, "a"},
    {"a b", true, 4, true, "a+"},
};

TEST_F(UrlTest, FixPath) {
  for (const FixPathCase& c : kFixPathCases) {
    SCOPED_TRACE(std::string(c.url) + " size " + std::to_string(c.size));
    char buffer[64] = "unchanged";
    EXPECT_EQ(URL_FixPath(c.url, c.plusForSpace, buffer, c.size), c.result);
    EXPECT_STREQ(buffer, c.text);
  }
}

TEST_F(UrlTest, FixPathInPlaceGrows) {
  char buffer[32] = "http://h/a b//c";
  EXPECT_TRUE(URL_FixPath(buffer, false, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "http://h/a%20b/c");
}

struct FixCase {
  const char* url;
  bool plusForSpace;
  bool result;
  const char* text;
};

constexpr FixCase kFixCases[] = {
    {"", false, false, ""},
    {"mailto:a@b.c", false, false, ""},
    {"MAILTO:a@b.c", false, false, ""},
    {"JavaScript:alert(1)", false, false, ""},
    {"http://a//b", false, true, "http://a/b"},
    {"a.b/c", false, true, "http://a.b/c"},
    {"h/a", false, true, "http://h/a"},
    {"h:443/a", false, true, "https://h:443/a"},
    {"h:21/x", false, true, "ftp://h:21/x"},
    // A port in no row of the table: a URL without a scheme is an http URL.
    {"host:8080/a", false, true, "http://host:8080/a"},
    {"http://h/a\\b?c\\d", false, true, "http://h/a/b?c\\d"},
    {"http://h/a b", false, true, "http://h/a%20b"},
    {"http://h/a b", true, true, "http://h/a+b"},
    {"http://h/x\r\n", false, true, "http://h/x"},
    {"\nhttp://h/x", false, true, "http://h/x"},
    {"http://h/a/../b", false, true, "http://h/b"},
    {"file:///C:/a//b", false, true, "file:///C:/a/b"},
};

TEST_F(UrlTest, Fix) {
  for (const FixCase& c : kFixCases) {
    SCOPED_TRACE(c.url);
    char buffer[64] = "unchanged";
    EXPECT_EQ(URL_Fix(c.url, c.plusForSpace, buffer, sizeof buffer), c.result);
    EXPECT_STREQ(buffer, c.text);
  }
}

TEST_F(UrlTest, LongUrlsAreCutByTheWorkBuffer) {
  std::string url = "http://h/" + std::string(10000, 'a');
  std::vector<char> buffer(20000);
  EXPECT_TRUE(URL_Fix(url.c_str(), false, buffer.data(), static_cast<int32_t>(buffer.size())));
  size_t length = strlen(buffer.data());
  EXPECT_LT(length, static_cast<size_t>(kURLWorkBufferSize));
  EXPECT_GT(length, static_cast<size_t>(kURLWorkBufferSize - 8));
  EXPECT_EQ(url.compare(0, length, buffer.data()), 0);

  EXPECT_TRUE(URL_Join(url.c_str(), "b", buffer.data(), static_cast<int32_t>(buffer.size())));
  EXPECT_LT(strlen(buffer.data()), static_cast<size_t>(kURLWorkBufferSize));
}

struct JoinCase {
  const char* base;
  const char* reference;
  bool result;
  const char* text;
};

constexpr JoinCase kJoinCases[] = {
    {"http://h/a/b?x=1#f", "c?y=2", true, "http://h/a/c?x=1&y=2#f"},
    {"http://h/a/b?x=1#f", "/d", true, "http://h/d?x=1#f"},
    {"http://h/a/b?x=1#f", "https://o/p", true, "https://o/p"},
    {"http://h/a/b?x=1#f", "#g", true, "http://h/a/b?x=1#g"},
    {"http://h/a/b?x=1&z=0", "c?x=5", true, "http://h/a/c?x=5&z=0"},
    {"http://h/a/b?x=1", "?", true, "http://h/a/b?x=1"},
    {"http://h/a/b", "", true, "http://h/a/b"},
    {"http://h/a/b", "../c", true, "http://h/c"},
    {"http://h/a/b", "c//d e", true, "http://h/a/c/d%20e"},
    {"http://h/a/b", "\\d", true, "http://h/d"},
    {"http://h/a/b", "c?y=2#z", true, "http://h/a/c?y=2#z"},
    // The root is the directory of a base without a path.
    {"http://h", "c", true, "http://h/c"},
    {"http://h?x=1", "c", true, "http://h/c?x=1"},
    {"h/a/b", "c", true, "http://h/a/c"},
    {"", "c", false, ""},
    {"", "https://o/p", true, "https://o/p"},
    {"mailto:a@b", "c", false, ""},
};

TEST_F(UrlTest, Join) {
  for (const JoinCase& c : kJoinCases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.reference);
    char buffer[64] = "unchanged";
    EXPECT_EQ(URL_Join(c.base, c.reference, buffer, sizeof buffer), c.result);
    EXPECT_STREQ(buffer, c.text);
  }
}

struct QueryEditCase {
  const char* label;
  bool (*function)(char*, int32_t, const char*);
  const char* url;
  const char* text;
  bool result;
  const char* expected;
};

constexpr QueryEditCase kQueryEditCases[] = {
    {"merge keeps the fragment last", URL_JoinQuery, "http://h/a?x=1&y=2#f", "y=3&z", true,
     "http://h/a?x=1&y=3&z#f"},
    {"merge into a URL without query", URL_JoinQuery, "h/a", "a=1", true, "http://h/a?a=1"},
    {"merge of nothing", URL_JoinQuery, "http://h/a?b", "", true, "http://h/a?b"},
    {"merge into an empty URL", URL_JoinQuery, "", "a=1", false, ""},
    {"append", URL_AppendQuery, "http://h/a", "x=1", true, "http://h/a?x=1"},
    {"append drops one '&'", URL_AppendQuery, "http://h/a", "&x=1", true, "http://h/a?x=1"},
    {"append keeps a '?'", URL_AppendQuery, "http://h/a", "?x=1", true, "http://h/a?x=1"},
    {"append ignores the query", URL_AppendQuery, "http://h/a?q", "x", true, "http://h/a?q?x"},
    {"append nothing", URL_AppendQuery, "h//a", "", true, "http://h/a"},
    {"append to mailto", URL_AppendQuery, "mailto:x@y", "a", false, "mailto:x@y"},
};

TEST_F(UrlTest, QueryEdits) {
  for (const QueryEditCase& c : kQueryEditCases) {
    SCOPED_TRACE(c.label);
    char buffer[64];
    strcpy(buffer, c.url);
    EXPECT_EQ(c.function(buffer, sizeof buffer, c.text), c.result);
    EXPECT_STREQ(buffer, c.expected);
  }
  char small[16] = "http://h/a";
  EXPECT_TRUE(URL_JoinQuery(small, sizeof small, "name=value"));
  EXPECT_STREQ(small, "http://h/a?name");
  char tiny[16] = "http://h/a";
  EXPECT_TRUE(URL_AppendQuery(tiny, 12, "x=1"));
  EXPECT_STREQ(tiny, "http://h/a?");
}

// ---------------------------------------------------------------------------------------------
// Query pairs
// ---------------------------------------------------------------------------------------------

struct CombineCase {
  const char* first;
  const char* second;
  const char* text;
};

constexpr CombineCase kCombineCases[] = {
    {"?a=1&b=2", "b=3&c", "?a=1&b=3&c"},
    {"", "", ""},
    {"?a=1", "A", "?a"},
    {"?a", "A=2", "?a=2"},
    {"a=1&a=2", "", "?a=2"},
    {"? & a=1", "", "?a=1"},
    {"a==  1&b= =2", "", "?a=1&b=2"},
    {"a=1#frag&b", "", "?a=1&b"},
    {"a=1#x#y", "", "?a=1#x"},
    {"=x&a=1", "", ""},
    {"a=%20", "?b=%41", "?a=%20&b=%41"},
};

TEST_F(UrlTest, CombineQueries) {
  for (const CombineCase& c : kCombineCases) {
    SCOPED_TRACE(std::string(c.first) + " + " + c.second);
    char buffer[64] = "unchanged";
    EXPECT_TRUE(URL_CombineQueries(c.first, c.second, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, c.text);
  }
}

struct SplitRecord {
  std::vector<std::pair<std::string, std::string>> pairs;  // value "(null)" for a missing one
  int32_t stopAfter = -1;
};

bool RecordPair(void* user, char* name, int32_t nameSize, char* value, int32_t valueSize) {
  auto* record = static_cast<SplitRecord*>(user);
  EXPECT_EQ(nameSize, kURLWorkBufferSize);
  EXPECT_EQ(valueSize, value != nullptr ? kURLWorkBufferSize : 0);
  record->pairs.emplace_back(name, value != nullptr ? value : "(null)");
  return static_cast<int32_t>(record->pairs.size()) != record->stopAfter;
}

TEST_F(UrlTest, SplitQuery) {
  SplitRecord record;
  EXPECT_TRUE(URL_SplitQuery("?flag&a=1&&b==2 #x", &record, RecordPair));
  std::vector<std::pair<std::string, std::string>> expected = {{"flag", "(null)"}, {"a", "1"}, {"b", "2 "}};
  EXPECT_EQ(record.pairs, expected);

  SplitRecord stopped;
  stopped.stopAfter = 1;
  EXPECT_FALSE(URL_SplitQuery("a=1&b=2", &stopped, RecordPair));
  EXPECT_EQ(stopped.pairs.size(), 1u);

  SplitRecord empty;
  EXPECT_TRUE(URL_SplitQuery("", &empty, RecordPair));
  EXPECT_TRUE(empty.pairs.empty());

  SplitRecord longValue;
  std::string query = "n=" + std::string(9000, 'v');
  EXPECT_TRUE(URL_SplitQuery(query.c_str(), &longValue, RecordPair));
  ASSERT_EQ(longValue.pairs.size(), 1u);
  EXPECT_EQ(longValue.pairs[0].second.size(), static_cast<size_t>(kURLWorkBufferSize - 1));
}

struct ParamCase {
  const char* url;
  const char* name;
  bool result;
  const char* text;
};

constexpr ParamCase kParamCases[] = {
    {"http://h/p?flag&a=1", "a", true, "1"},
    {"http://h/p?flag&a=1", "FLAG", true, ""},
    {"http://h/p?flag&a=1", "b", false, ""},
    {kFullUrl, "y", true, ""},
    {kFullUrl, "x", true, "1"},
    {"http://h/p?a=1#b=2", "b", false, ""},
    {"http://h/p?a=1&a=2", "a", true, "1"},
    {"http://h/p", "a", false, ""},
};

TEST_F(UrlTest, ParseQueryParam) {
  for (const ParamCase& c : kParamCases) {
    SCOPED_TRACE(std::string(c.url) + " " + c.name);
    char buffer[32] = "unchanged";
    EXPECT_EQ(URL_ParseQueryParam(c.url, c.name, buffer, sizeof buffer), c.result);
    EXPECT_STREQ(buffer, c.text);
  }
}

TEST_F(UrlTest, SplitQueryToDictionary) {
  void* dictionary = nullptr;
  ASSERT_TRUE(Dictionary_Create(&dictionary));
  EXPECT_TRUE(URL_SplitQueryToDictionary("?a=%41&b&c%20d=x+y%2B", dictionary));
  int32_t count = 0;
  Dictionary_ItemGetCount(dictionary, &count);
  EXPECT_EQ(count, 3);
  char text[32] = "";
  EXPECT_TRUE(Dictionary_GetStringByKey(dictionary, "a", text, sizeof text));
  EXPECT_STREQ(text, "A");
  EXPECT_TRUE(Dictionary_GetStringByKey(dictionary, "c d", text, sizeof text));
  EXPECT_STREQ(text, "x+y+");
  DictionaryType type = kDictionaryTypeUnknown;
  EXPECT_TRUE(Dictionary_GetTypeByKey(dictionary, "b", &type));
  EXPECT_EQ(type, kDictionaryTypeNull);
  EXPECT_TRUE(Dictionary_GetTypeByKey(dictionary, "a", &type));
  EXPECT_EQ(type, kDictionaryTypeString);
  Dictionary_Release(&dictionary);
}

// ---------------------------------------------------------------------------------------------
// Percent-coding and addresses
// ---------------------------------------------------------------------------------------------

struct EncodeCase {
  const char* label;
  CopyFunction function;
  const char* text;
  const char* encoded;
};

constexpr EncodeCase kEncodeCases[] = {
    {"first '?' kept", URL_EncodeUri, "a b?c?d", "a%20b?c%3Fd"},
    {"RFC 3986 set", URL_EncodeRFC3986, "a/b~", "a%2Fb~"},
    {"RFC 3986 unreserved", URL_EncodeRFC3986, "AZaz09-_.~", "AZaz09-_.~"},
    {"default safe set", URL_EncodeString, "a b?c@*-_./:\\~", "a%20b%3Fc@*-_./:\\%7E"},
    {"high bytes", URL_EncodeString, "\xC3\xA9\xFF", "%C3%A9%FF"},
    {"plus and percent", URL_EncodeString, "+%", "%2B%25"},
};

TEST_F(UrlTest, Encode) {
  for (const EncodeCase& c : kEncodeCases) {
    SCOPED_TRACE(c.label);
    bool result = false;
    EXPECT_EQ(Copy(c.function, c.text, &result), c.encoded);
    EXPECT_TRUE(result);
  }
  char buffer[16] = "";
  EXPECT_TRUE(URL_Encode("a\0?b", 4, buffer, sizeof buffer, true, "?"));
  EXPECT_STREQ(buffer, "a%00?b");
  EXPECT_TRUE(URL_Encode("a?b", 2, buffer, sizeof buffer, false, nullptr));
  EXPECT_STREQ(buffer, "a?");
}

struct CutCase {
  const char* text;
  int32_t size;
  const char* encoded;
};

// An escape is written only with room for its three characters and the terminator.
constexpr CutCase kEncodeCutCases[] = {
    {"ab cd", 3, "ab"}, {"ab cd", 4, "ab"}, {"ab cd", 5, "ab"}, {"ab cd", 6, "ab%20"},
    {"ab cd", 7, "ab%20c"}, {"ab cd", 1, ""}, {" ", 3, ""}, {" ", 4, "%20"},
};

TEST_F(UrlTest, EncodeNeverWritesPastTheBuffer) {
  for (const CutCase& c : kEncodeCutCases) {
    SCOPED_TRACE(std::string(c.text) + " size " + std::to_string(c.size));
    std::vector<char> buffer(c.size + 8, kCanary);
    EXPECT_TRUE(URL_EncodeString(c.text, buffer.data(), c.size));
    EXPECT_STREQ(buffer.data(), c.encoded);
    for (size_t index = c.size; index < buffer.size(); ++index) EXPECT_EQ(buffer[index], kCanary) << index;
  }
  char untouched[4] = "abc";
  EXPECT_TRUE(URL_EncodeString("x", untouched, 0));
  EXPECT_STREQ(untouched, "abc");
}

struct DecodeCase {
  const char* text;
  int32_t size;
  const char* decoded;
};

constexpr DecodeCase kDecodeCases[] = {
    {"%41%4a%4A", 16, "AJJ"}, {"a+b", 16, "a+b"}, {"%", 16, "%"},       {"%4", 16, "%4"},
    {"a%4", 16, "a%4"},       {"%4G", 16, "%4G"}, {"%%41", 16, "%A"},   {"%C3%A9", 16, "\xC3\xA9"},
    {"abcdef", 3, "ab"},      {"%41%42", 2, "A"}, {"abc", 1, ""},
};

TEST_F(UrlTest, Decode) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(std::string(c.text) + " size " + std::to_string(c.size));
    std::vector<char> buffer(c.size + 8, kCanary);
    EXPECT_TRUE(URL_DecodeString(c.text, buffer.data(), c.size));
    EXPECT_STREQ(buffer.data(), c.decoded);
    for (size_t index = c.size; index < buffer.size(); ++index) EXPECT_EQ(buffer[index], kCanary) << index;
  }
  char inPlace[] = "a%20b%2Fc+";
  EXPECT_TRUE(URL_DecodeString(inPlace, inPlace, sizeof inPlace));
  EXPECT_STREQ(inPlace, "a b/c+");
  char counted[8] = "";
  EXPECT_TRUE(URL_Decode("%41%42", 3, counted, sizeof counted));
  EXPECT_STREQ(counted, "A");
}

struct AddressCase {
  const char* url;
  bool result;
  uint8_t bytes[4];
  uint16_t port;
};

constexpr AddressCase kAddressCases[] = {
    {"http://10.0.0.1:8080/x", true, {10, 0, 0, 1}, 8080},
    {"http://192.168.1.2/", true, {192, 168, 1, 2}, 0},
    {"http://u@10.1.2.3\\x", true, {10, 1, 2, 3}, 0},
    {"10.0.0.1/x", false, {0, 0, 0, 0}, 0},
    {"http://example.com/", false, {0, 0, 0, 0}, 0},
};

TEST_F(UrlTest, ConvertToIP) {
  for (const AddressCase& c : kAddressCases) {
    SCOPED_TRACE(c.url);
    uint32_t address = 0xFFFFFFFF;
    uint16_t port = 1;
    EXPECT_EQ(URL_ConvertToIP(c.url, &address, &port), c.result);
    if (c.result) {
      uint32_t expected = 0;
      memcpy(&expected, c.bytes, 4);
      EXPECT_EQ(address, expected);
      EXPECT_EQ(port, c.port);
    }
  }
}

TEST_F(UrlTest, ConvertFromIP) {
  const uint8_t bytes[4] = {192, 168, 1, 2};
  uint32_t address = 0;
  memcpy(&address, bytes, 4);
  char buffer[64] = "";
  EXPECT_TRUE(URL_ConvertFromIP(address, 8080, "http", buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "http://192.168.1.2:8080/");
  EXPECT_TRUE(URL_ConvertFromIP(address, 0, nullptr, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "192.168.1.2/");
  EXPECT_TRUE(URL_ConvertFromIP(address, 0, "ftp", buffer, 10));
  EXPECT_STREQ(buffer, "ftp://192");
  // What URL_ConvertFromIP writes, URL_ConvertToIP reads back.
  uint32_t readAddress = 0;
  uint16_t readPort = 0;
  ASSERT_TRUE(URL_ConvertFromIP(address, 443, "https", buffer, sizeof buffer));
  EXPECT_TRUE(URL_ConvertToIP(buffer, &readAddress, &readPort));
  EXPECT_EQ(readAddress, address);
  EXPECT_EQ(readPort, 443);
}

// ---------------------------------------------------------------------------------------------
// Cut outputs: every copying function writes the same text cut to any size, never past it.
// ---------------------------------------------------------------------------------------------

TEST_F(UrlTest, CopiesAreCutAtAnySize) {
  const std::pair<const char*, CopyFunction> functions[] = {
      {"protocol", URL_ParseProtocol},
      {"username", URL_ParseUsername},
      {"password", URL_ParsePassword},
      {"host", URL_ParseHost},
      {"host without port", URL_ParseHostWithoutPort},
      {"host with port", URL_ParseHostWithPort},
      {"domain", URL_ParseDomain},
      {"path", URL_ParsePath},
      {"path without filename", URL_ParsePathWithoutFilename},
      {"filename", URL_ParseFilename},
      {"query", URL_ParseQuery},
      {"fragment", URL_ParseFragment},
      {"decode", URL_DecodeString},
  };
  const char* url = "http://user:secret@www.example.com:8080/dir/sub/file.txt?a=%41&b=2#frag";
  for (const auto& [label, function] : functions) {
    SCOPED_TRACE(label);
    bool fullResult = false;
    std::string full = Copy(function, url, &fullResult);
    ASSERT_FALSE(full.empty());
    for (int32_t size = 0; size <= static_cast<int32_t>(full.size()) + 1; ++size) {
      std::vector<char> buffer(size + 4, kCanary);
      EXPECT_EQ(function(url, buffer.data(), size), fullResult) << size;
      if (size > 0) {
        EXPECT_EQ(buffer.data(), full.substr(0, size - 1)) << size;
      }
      for (size_t index = size; index < buffer.size(); ++index) EXPECT_EQ(buffer[index], kCanary) << size;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Expander keys
// ---------------------------------------------------------------------------------------------

struct ExpandCase {
  const char* name;
  const char* argument;
  bool handled;
  const char* output;
};

constexpr ExpandCase kExpandCases[] = {
    {"UrlParse", "protocol,https://u:pw@A.B.C:8443/a/b.txt?x=1&y#top", true, "https"},
    {"UrlParse", "username,https://u:pw@A.B.C:8443/a/b.txt?x=1&y#top", true, "u"},
    {"UrlParse", "password,https://u:pw@A.B.C:8443/a/b.txt?x=1&y#top", true, "pw"},
    {"UrlParse", "domain,https://u:pw@A.B.C:8443/a/b.txt?x=1&y#top", true, "B.C"},
    {"UrlParse", "host,https://u:pw@A.B.C:8443/a/b.txt?x=1&y#top", true, "A.B.C:8443"},
    {"UrlParse", "hostWithoutPort,https://u:pw@A.B.C:8443/a/b.txt?x=1&y#top", true, "A.B.C"},
    {"UrlParse", "path,https://u:pw@A.B.C:8443/a/b.txt?x=1&y#top", true, "/a/b.txt"},
    {"UrlParse", "pathWithQuery,https://u:pw@A.B.C:8443/a/b.txt?x=1&y#top", true, "/a/b.txt?x=1&y#top"},
    {"UrlParse", "pathWithoutFilename,https://u:pw@A.B.C:8443/a/b.txt?x=1&y#top", true, "/a/"},
    {"UrlParse", "filename,https://u:pw@A.B.C:8443/a/b.txt?x=1&y#top", true, "b.txt"},
    {"UrlParse", "queryWithFragment,https://u:pw@A.B.C:8443/a/b.txt?x=1&y#top", true, "?x=1&y#top"},
    {"UrlParse", "query,https://u:pw@A.B.C:8443/a/b.txt?x=1&y#top", true, "?x=1&y"},
    {"UrlParse", "query=x,https://u:pw@A.B.C:8443/a/b.txt?x=1&y#top", true, "1"},
    {"UrlParse", "QUERY=X,https://u:pw@A.B.C:8443/a/b.txt?x=1&y#top", true, "1"},
    {"UrlParse", "query=y,https://u:pw@A.B.C:8443/a/b.txt?x=1&y#top", true, ""},
    {"UrlParse", "query=none,https://u:pw@A.B.C:8443/a/b.txt?x=1&y#top", true, ""},
    {"UrlParse", "fragment,https://u:pw@A.B.C:8443/a/b.txt?x=1&y#top", true, "#top"},
    {"UrlParse", "port,https://u:pw@A.B.C:8443/a/b.txt?x=1&y#top", true, "8443"},
    {"UrlParse", "port,https://h/", true, "443"},
    {"UrlParse", "urlWithoutQuery,https://u:pw@A.B.C:8443/a/b.txt?x=1&y#top", true,
     "https://u:pw@A.B.C:8443/a/b.txt#top"},
    {"UrlParse", "urlWithoutFragment,https://u:pw@A.B.C:8443/a/b.txt?x=1&y#top", true,
     "https://u:pw@A.B.C:8443/a/b.txt?x=1&y"},
    {"UrlParse", "urlWithoutFilename,https://u:pw@A.B.C:8443/a/b.txt?x=1&y#top", true,
     "https://u:pw@A.B.C:8443/a/?x=1&y#top"},
    {"urlparse", "HOST,http://h:1/", true, "h:1"},
    {"UrlParse", "query,http://h/p?a=1,2", true, "?a=1,2"},
    {"UrlParse", "bogus,http://h/", true, ""},
    {"UrlParse", "query=,http://h/p?a=1", true, ""},
    {"UrlParse", "http://h/", true, ""},
    {"UrlDecode", "a%20b+c%2", true, "a b+c%2"},
    {"UrlEncode", "a b?c/~", true, "a%20b%3Fc/%7E"},
    {"URLENCODE", "?", true, "%3F"},
    {"UrlQueryEncode", "a/b~ c", true, "a%2Fb~%20c"},
    {"UrlFix", "h/a b", true, "http://h/a%20b"},
    {"UrlFix", "mailto:x@y", true, ""},
    {"UrlJoin", "http://h/a/b?x=1,c?y=2,3", true, "http://h/a/c?x=1&y=2,3"},
    {"UrlJoin", "http://h/a/b", true, ""},
    {"UrlParse", nullptr, false, ""},
    {"UrlDecode", nullptr, false, ""},
    {"UrlOther", "x", false, ""},
    {"IntranetIP", "", false, ""},
};

TEST_F(UrlTest, ExpandKey) {
  for (const ExpandCase& c : kExpandCases) {
    SCOPED_TRACE(std::string(c.name) + ":" + (c.argument != nullptr ? c.argument : "(none)"));
    char output[128] = "";
    EXPECT_EQ(URL_ExpandKey(nullptr, c.name, c.argument, output, sizeof output), c.handled);
    EXPECT_STREQ(output, c.output);
  }
}

TEST_F(UrlTest, ExpandKeyCutsItsOutput) {
  char output[8];
  memset(output, kCanary, sizeof output);
  EXPECT_TRUE(URL_ExpandKey(nullptr, "UrlParse", "host,http://example.com/", output, 4));
  EXPECT_STREQ(output, "exa");
  EXPECT_EQ(output[4], kCanary);
  EXPECT_TRUE(URL_ExpandKey(nullptr, "UrlEncode", "   ", output, 4));
  EXPECT_STREQ(output, "%20");
  EXPECT_TRUE(URL_ExpandKey(nullptr, "UrlEncode", "   ", output, 3));
  EXPECT_STREQ(output, "");
  EXPECT_TRUE(URL_ExpandKey(nullptr, "UrlFix", "h/a", output, 0));
  EXPECT_FALSE(URL_ExpandKey(nullptr, "UrlOther", "h/a", output, 0));
}

// ---------------------------------------------------------------------------------------------
// Null pointers abort
// ---------------------------------------------------------------------------------------------

TEST(UrlDeathTest, NullPointersAbort) {
  TestCore_Init();
  char buffer[16] = "";
  const char* pointer = nullptr;
  int32_t port = 0;
  uint32_t address = 0;
  uint16_t shortPort = 0;
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"host pointer url", [&] { URL_ParseHostPtr(nullptr, &pointer); }},
      {"host pointer out", [&] { URL_ParseHostPtr("h", nullptr); }},
      {"protocol url", [&] { URL_ParseProtocol(nullptr, buffer, 16); }},
      {"protocol out", [&] { URL_ParseProtocol("h", nullptr, 16); }},
      {"username", [&] { URL_ParseUsername(nullptr, buffer, 16); }},
      {"password", [&] { URL_ParsePassword("h", nullptr, 16); }},
      {"host", [&] { URL_ParseHost(nullptr, buffer, 16); }},
      {"host without port", [&] { URL_ParseHostWithoutPort("h", nullptr, 16); }},
      {"host with port", [&] { URL_ParseHostWithPort(nullptr, buffer, 16); }},
      {"host port", [&] { URL_ParseHostPort("h", nullptr); }},
      {"port", [&] { URL_ParsePort(nullptr, &port); }},
      {"domain pointer", [&] { URL_ParseDomainPtr("h", nullptr); }},
      {"domain", [&] { URL_ParseDomain(nullptr, buffer, 16); }},
      {"path pointer", [&] { URL_ParsePathPtr(nullptr, &pointer); }},
      {"path", [&] { URL_ParsePath(nullptr, buffer, 16); }},
      {"path out", [&] { URL_ParsePath("h/a", nullptr, 16); }},
      {"path without filename", [&] { URL_ParsePathWithoutFilename(nullptr, buffer, 16); }},
      {"filename pointer", [&] { URL_ParseFilenamePtr("h", nullptr); }},
      {"filename", [&] { URL_ParseFilename(nullptr, buffer, 16); }},
      {"query pointer", [&] { URL_ParseQueryPtr(nullptr, &pointer); }},
      {"query", [&] { URL_ParseQuery("h", nullptr, 16); }},
      {"query parameter name", [&] { URL_ParseQueryParam("h?a", nullptr, buffer, 16); }},
      {"fragment pointer", [&] { URL_ParseFragmentPtr(nullptr, &pointer); }},
      {"fragment", [&] { URL_ParseFragment(nullptr, buffer, 16); }},
      {"is localhost", [&] { URL_IsLocalhost(nullptr); }},
      {"is dynamic", [&] { URL_IsDynamic(nullptr); }},
      {"is relative", [&] { URL_IsRelative(nullptr); }},
      {"is default port", [&] { URL_IsDefaultPort(nullptr); }},
      {"compare protocol", [&] { URL_CompareProtocol("h", nullptr); }},
      {"compare hosts", [&] { URL_CompareHosts(nullptr, "h"); }},
      {"compare hosts without port", [&] { URL_CompareHostsWithoutPort("h", nullptr); }},
      {"compare domains", [&] { URL_CompareDomains(nullptr, "h"); }},
      {"translate port string", [&] { URL_TranslatePortString(nullptr); }},
      {"remove query", [&] { URL_RemoveQuery(nullptr); }},
      {"remove fragment", [&] { URL_RemoveFragment(nullptr); }},
      {"remove filename", [&] { URL_RemoveFilename(nullptr); }},
      {"remove protocol", [&] { URL_RemoveProtocol(nullptr); }},
      {"fix relative path", [&] { URL_FixRelativePath(nullptr, 16); }},
      {"fix path", [&] { URL_FixPath(nullptr, false, buffer, 16); }},
      {"fix path out", [&] { URL_FixPath("h", false, nullptr, 16); }},
      {"fix", [&] { URL_Fix("h", false, nullptr, 16); }},
      {"join base", [&] { URL_Join(nullptr, "a", buffer, 16); }},
      {"join reference", [&] { URL_Join("h", nullptr, buffer, 16); }},
      {"join query", [&] { URL_JoinQuery(buffer, 16, nullptr); }},
      {"append query", [&] { URL_AppendQuery(nullptr, 16, "a"); }},
      {"combine queries", [&] { URL_CombineQueries("a", nullptr, buffer, 16); }},
      {"split query", [&] { URL_SplitQuery("a", nullptr, nullptr); }},
      {"split query to dictionary", [&] { URL_SplitQueryToDictionary("a=1", nullptr); }},
      {"encode", [&] { URL_Encode(nullptr, 1, buffer, 16, true, nullptr); }},
      {"encode string", [&] { URL_EncodeString("a", nullptr, 16); }},
      {"encode uri", [&] { URL_EncodeUri(nullptr, buffer, 16); }},
      {"encode RFC 3986", [&] { URL_EncodeRFC3986(nullptr, buffer, 16); }},
      {"decode", [&] { URL_Decode("a", 1, nullptr, 16); }},
      {"decode string", [&] { URL_DecodeString(nullptr, buffer, 16); }},
      {"convert to IP", [&] { URL_ConvertToIP("http://1.2.3.4/", nullptr, &shortPort); }},
      {"convert to IP port", [&] { URL_ConvertToIP("http://1.2.3.4/", &address, nullptr); }},
      {"convert from IP", [&] { URL_ConvertFromIP(0, 0, nullptr, nullptr, 16); }},
      {"expand name", [&] { URL_ExpandKey(nullptr, nullptr, "a", buffer, 16); }},
      {"expand output", [&] { URL_ExpandKey(nullptr, "UrlFix", "a", nullptr, 16); }},
  };
  for (const auto& [label, call] : cases) {
    SCOPED_TRACE(label);
    EXPECT_DEATH(call(), "Pointer is NULL");
  }
}

}  // namespace
