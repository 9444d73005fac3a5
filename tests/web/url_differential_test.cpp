// Differential test of the URL functions against Python's urllib.parse: generated URLs must cut
// into the same parts as urlsplit gives, RFC 3986 encoding must match quote(safe='-_.~') and
// decoding must match unquote_to_bytes.
//
// The generator stays where the two are meant to agree. Where they differ by design:
// - our query keeps its '?' and our fragment its '#' (compared with them added);
// - Python lower-cases the scheme, so schemes are generated in lower case;
// - Python splits user information at the last '@', we at the first: no '@' inside it;
// - Python ends the host at '?' or '#' too, we only at '/' or '\': a query or fragment always
//   follows a path, and no backslash is generated;
// - we start a drive path ('/C:/x') after its slash: a first path segment holds no ':';
// - we read ports with base prefixes (0x, leading 0), Python in decimal only: plain decimal ports;
// - our query is cut at the last '#' and the fragment starts there, Python uses the first '#';
//   and without a query we look for '?' in the fragment: no '#' anywhere but before the
//   fragment, no '?' in a fragment;
// - an empty query or fragment is no part for Python ('a?' has query ''): they are never empty;
// - a decoded NUL ends our C text: no "%00" in decoder input.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/core/test-support.h"
#include "web/url.h"

namespace {

constexpr uint32_t kSeed = 20261214;
constexpr int kUrlCount = 3000;
constexpr int kEncodeCount = 1000;
constexpr int kDecodeCount = 1000;

constexpr char kAlphanumeric[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr char kUserCharacters[] = "-._~!$&'()*+,;=";
constexpr char kPathCharacters[] = "-._~!$&'()*+,;=:@";

class UrlGenerator {
 public:
  explicit UrlGenerator(uint32_t seed) : random_(seed) {}

  std::string Url() {
    static const char* const kSchemes[] = {"http", "https", "ftp"};
    std::string url = kSchemes[Below(3)];
    url += "://";
    if (Chance(30)) {
      url += Run(kUserCharacters, 1, 8);
      if (Chance(50)) url += ":" + Run(kUserCharacters, 0, 8) + (Chance(20) ? ":" + Run(kUserCharacters, 1, 4) : "");
      url += "@";
    }
    url += Host();
    if (Chance(40)) url += ":" + std::to_string(Chance(20) ? DefaultPort() : 1 + Below(65535));
    bool query = Chance(50);
    bool fragment = Chance(30);
    if (query || fragment || Chance(70)) url += Path();
    if (query) url += "?" + Run(kPathCharacters + std::string("/?"), 1, 24);
    if (fragment) url += "#" + Run(kPathCharacters + std::string("/"), 1, 12);
    return url;
  }

  std::string Bytes(int maxLength) {
    std::string bytes;
    int length = static_cast<int>(Below(maxLength + 1));
    for (int index = 0; index < length; ++index) bytes += static_cast<char>(1 + Below(255));
    return bytes;
  }

  // Mostly escapes, broken escapes and plain characters, a few raw high bytes.
  std::string EncodedText() {
    static const char kPieces[] = "%0123456789abcdefABCDEFgG+ /x";
    std::string text;
    int length = static_cast<int>(Below(30));
    for (int index = 0; index < length; ++index) {
      uint32_t kind = Below(10);
      if (kind < 4) {
        text += "%" + std::string(1, "0123456789abcdefABCDEF"[Below(22)]) + "0123456789abcdefABCDEF"[Below(22)];
      } else if (kind < 9) {
        text += kPieces[Below(sizeof kPieces - 1)];
      } else {
        text += static_cast<char>(0x80 + Below(128));
      }
    }
    for (size_t found = text.find("%00"); found != std::string::npos; found = text.find("%00")) text[found + 2] = '1';
    return text;
  }

 private:
  uint32_t Below(uint32_t limit) { return std::uniform_int_distribution<uint32_t>(0, limit - 1)(random_); }
  bool Chance(uint32_t percent) { return Below(100) < percent; }

  int DefaultPort() {
    static const int kPorts[] = {80, 443, 21};
    return kPorts[Below(3)];
  }

  // Characters of the alphabet plus, now and then, a percent escape.
  std::string Run(const std::string& extra, int minLength, int maxLength) {
    std::string alphabet = std::string(kAlphanumeric) + extra;
    std::string text;
    int length = minLength + static_cast<int>(Below(maxLength - minLength + 1));
    for (int index = 0; index < length; ++index) {
      if (Chance(5)) {
        text += "%" + std::string(1, "0123456789ABCDEF"[Below(16)]) + "0123456789abcdef"[Below(16)];
      } else {
        text += alphabet[Below(static_cast<uint32_t>(alphabet.size()))];
      }
    }
    return text;
  }

  std::string Host() {
    if (Chance(15)) {
      return std::to_string(Below(256)) + "." + std::to_string(Below(256)) + "." + std::to_string(Below(256)) + "." +
             std::to_string(Below(256));
    }
    std::string host;
    int labels = 1 + static_cast<int>(Below(4));
    for (int label = 0; label < labels; ++label) {
      if (label > 0) host += ".";
      host += Run("-", 1, 10);
    }
    return host;
  }

  std::string Path() {
    std::string path = "/";
    int segments = static_cast<int>(Below(5));
    for (int segment = 0; segment < segments; ++segment) {
      if (segment > 0) path += "/";
      std::string extra = segment == 0 ? "-._~!$&'()*+,;=@" : kPathCharacters;
      path += Run(extra, 0, 10);
    }
    return path;
  }

  std::mt19937 random_;
};

std::vector<std::string> RunReference(const std::string& inputPath) {
  std::string script = std::string(TARNWELL_FIXTURES_DIR) + "/url/url_reference.py";
  std::string command = "python3 '" + script + "' '" + inputPath + "'";
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return lines;
  std::string line;
  char block[4096];
  while (fgets(block, sizeof block, pipe) != nullptr) {
    line += block;
    if (line.back() == '\n') {
      line.pop_back();
      lines.push_back(line);
      line.clear();
    }
  }
  int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  return lines;
}

// One part as the reference writes it: '-' when missing, else 's' and the hex of the text.
std::string Field(bool present, const std::string& text) { return present ? "s" + TestHex(text) : "-"; }

std::string OurParts(const std::string& url) {
  const char* text = url.c_str();
  std::vector<char> buffer(url.size() + 16);
  auto part = [&](bool (*parse)(const char*, char*, int32_t)) {
    bool present = parse(text, buffer.data(), static_cast<int32_t>(buffer.size()));
    return std::make_pair(present, std::string(buffer.data()));
  };
  auto [hasScheme, scheme] = part(URL_ParseProtocol);
  auto [hasUser, user] = part(URL_ParseUsername);
  auto [hasPassword, password] = part(URL_ParsePassword);
  auto [hasHost, host] = part(URL_ParseHostWithoutPort);
  auto [hasPath, path] = part(URL_ParsePath);
  auto [hasQuery, query] = part(URL_ParseQuery);
  auto [hasFragment, fragment] = part(URL_ParseFragment);
  int32_t port = 0;
  bool hasPort = URL_ParseHostPort(text, &port);
  // Python has no '?' and '#' in its parts, and '' for a missing path, query or fragment.
  std::ostringstream line;
  line << Field(hasScheme, scheme) << ' ' << Field(hasUser, user) << ' ' << Field(hasPassword, password) << ' '
       << Field(true, hasHost ? host : "") << ' ' << (hasPort ? std::to_string(port) : "-") << ' '
       << Field(true, hasPath ? path : "") << ' ' << Field(true, hasQuery ? query.substr(1) : "") << ' '
       << Field(true, hasFragment ? fragment.substr(1) : "");
  // The port with the scheme's default must agree too.
  int32_t effectivePort = 0;
  URL_ParsePort(text, &effectivePort);
  int32_t expectedPort = hasPort ? port : URL_TranslatePortString(scheme.c_str());
  if (effectivePort != expectedPort) line << " port-with-default " << effectivePort;
  // The query prefix and fragment prefix are ours alone.
  if (hasQuery && query[0] != '?') line << " query-without-?";
  if (hasFragment && fragment[0] != '#') line << " fragment-without-#";
  return line.str();
}

std::string OurEncoding(const std::string& bytes) {
  std::vector<char> buffer(bytes.size() * 3 + 1);
  URL_EncodeRFC3986(bytes.c_str(), buffer.data(), static_cast<int32_t>(buffer.size()));
  return TestHex(buffer.data());
}

std::string OurDecoding(const std::string& text) {
  std::vector<char> buffer(text.size() + 1);
  URL_Decode(text.data(), static_cast<int32_t>(text.size()), buffer.data(), static_cast<int32_t>(buffer.size()));
  return TestHex(buffer.data());
}

TEST(UrlDifferential, AgreesWithPythonUrllib) {
  TestCore_Init();
  UrlGenerator generator(kSeed);
  struct Input {
    char kind;
    std::string data;
  };
  std::vector<Input> inputs;
  for (int index = 0; index < kUrlCount; ++index) inputs.push_back({'U', generator.Url()});
  for (int index = 0; index < kEncodeCount; ++index) inputs.push_back({'E', generator.Bytes(40)});
  for (int index = 0; index < kDecodeCount; ++index) inputs.push_back({'D', generator.EncodedText()});

  TestTempDir directory;
  std::string inputPath = directory.File("inputs.txt");
  {
    std::ofstream file(inputPath, std::ios::binary);
    for (const Input& input : inputs) file << input.kind << ' ' << TestHex(input.data) << '\n';
  }
  std::vector<std::string> reference = RunReference(inputPath);
  ASSERT_EQ(reference.size(), inputs.size()) << "python3 with urllib.parse is needed (scripts/install-deps.sh)";

  int mismatches = 0;
  for (size_t index = 0; index < inputs.size() && mismatches < 20; ++index) {
    const Input& input = inputs[index];
    std::string ours = input.kind == 'U'   ? OurParts(input.data)
                       : input.kind == 'E' ? OurEncoding(input.data)
                                           : OurDecoding(input.data);
    if (ours != reference[index]) {
      ++mismatches;
      ADD_FAILURE() << input.kind << " input (hex) " << TestHex(input.data) << " [" << input.data << "]\n  ours   "
                    << ours << "\n  python " << reference[index];
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
