// Differential and property tests of the YAML object. A corpus of workflow-like documents
// within the reader's subset (the fixtures plus generated ones) must read to the same values
// here as in Python's yaml module; generated Dictionaries holding texts of every kind must read
// back from what the writer wrote exactly as they were, and Python must read the same values
// from it; aliases cannot make a document expand past its bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/dictionary.h"
#include "core/str.h"
#include "core/yaml.h"
#include "tests/core/document-test-support.h"
#include "tests/core/test-support.h"

namespace {

// Prints one line per file: the document's value in a canonical form that keeps mapping order,
// strings and keys as hex of their UTF-8 bytes and numbers as the hex of their IEEE double.
constexpr char kCanonicalScript[] = R"PY(
import struct, sys, yaml
# The libyaml scanner when the module has it: the same resolver and constructors, faster.
Loader = getattr(yaml, 'CSafeLoader', yaml.SafeLoader)
def text(value):
    return 's' + value.encode('utf-8', 'surrogatepass').hex()
def canonical(value):
    if value is None: return 'n'
    if value is True: return 't'
    if value is False: return 'f'
    if isinstance(value, (int, float)): return 'd' + struct.pack('>d', float(value)).hex()
    if isinstance(value, str): return text(value)
    if isinstance(value, list): return '[' + ','.join(canonical(member) for member in value) + ']'
    if isinstance(value, dict):
        pairs = []
        for key, member in value.items():
            if not isinstance(key, str): raise TypeError('key %r' % (key,))
            pairs.append(text(key) + ':' + canonical(member))
        return '{' + ','.join(pairs) + '}'
    raise TypeError(type(value))
for path in sys.argv[1:]:
    try:
        with open(path, 'rb') as document:
            value = yaml.load(document.read(), Loader=Loader)
        print(canonical(value))
    except Exception as error:
        print('ERROR ' + type(error).__name__ + ' ' + str(error).replace('\n', ' '))
)PY";

using CommandResult = DocumentCommandResult;

// Builds one shell command that runs the embedded script once over every path, each path quoted.
// The script prints exactly one line per path, in argument order, so callers map output lines back
// to documents by position.
CommandResult RunPython(const std::vector<std::string>& paths) {
  std::string command = "python3 -c " + DocumentTest_ShellQuote(kCanonicalScript);
  for (const std::string& path : paths) command += " " + DocumentTest_ShellQuote(path);
  return DocumentTest_RunCommand(command);
}

// Reads the whole file in 4096-byte blocks, binary-clean. A file that cannot be opened yields an
// empty string, the same as an empty file.
std::string ReadText(const std::string& path) {
  std::string text;
  FILE* in = fopen(path.c_str(), "re");
  if (in == nullptr) return text;
  char block[4096];
  for (size_t count; (count = fread(block, 1, sizeof(block), in)) > 0;) text.append(block, count);
  fclose(in);
  return text;
}

// Writes the bytes exactly as held, so NULs, CRs and invalid UTF-8 reach the file unchanged. Fails
// the current test if the file cannot be opened.
void WriteFile(const std::string& path, const std::string& text) {
  FILE* out = fopen(path.c_str(), "we");
  ASSERT_NE(out, nullptr) << path;
  fwrite(text.data(), 1, text.size(), out);
  fclose(out);
}

// ---------------------------------------------------------------------------------------------
// Canonical forms of a Dictionary
// ---------------------------------------------------------------------------------------------

std::string DoubleHex(std::string_view text) {
  // Parses the number text with strtod and prints the double's 64-bit pattern as 16 zero-padded
  // hex digits after 'd'. This matches the script's struct.pack('>d').hex(). For example, "1.5"
  // has the bits 0x3FF8000000000000 and gives "d3ff8000000000000". memcpy copies the bits without
  // breaking aliasing rules, and hex holds the 16 digits plus the terminator.
  double value = strtod(std::string(text).c_str(), nullptr);
  uint64_t bits = 0;
  memcpy(&bits, &value, sizeof(bits));
  char hex[20];
  snprintf(hex, sizeof(hex), "%016" PRIx64, bits);
  return std::string("d") + hex;
}

// exact: number texts, types and private marks as held (the writer's round trip keeps them);
// otherwise the value Python sees (numbers as doubles, a private key with its dot).
std::string Canonical(void* dictionary, void* item, bool exact);

// Walks the container's items in stored order with GetFirst/GetNext, separating them with commas.
// This order matches dict.items() in the script. In a keyed container each member gets "s", the
// hex of its key, then ':'. A private item's key gets a leading dot first, and a null key pointer
// counts as an empty key.
std::string CanonicalMembers(void* container, bool keyed, bool exact) {
  std::string out;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(container, &item); more;
       more = Dictionary_ItemGetNext(container, item, &item)) {
    if (!out.empty()) out += ",";
    if (keyed) {
      const char* key = nullptr;
      Dictionary_ItemGetKeyPtr(container, item, &key);
      bool isPrivate = Dictionary_ItemGetPrivate(container, item, nullptr);
      out += "s" + TestHex(std::string(isPrivate ? "." : "") + (key != nullptr ? key : "")) + ":";
    }
    out += Canonical(container, item, exact);
  }
  return out;
}

// Reads the item's type and its raw text buffer. Booleans are true only when the text is exactly
// "true". Strings are hexed over their stated length, so embedded NULs count. Containers recurse
// through their child handle. Any other type gives "?" plus its number, which never equals a valid
// form, so the comparison fails visibly.
std::string Canonical(void* dictionary, void* item, bool exact) {
  DictionaryType type = kDictionaryTypeUnknown;
  Dictionary_ItemGetType(dictionary, item, &type);
  const char* text = "";
  int32_t length = 0;
  Dictionary_ItemGetBufferPtr(dictionary, item, &text, &length);
  // A null buffer pointer counts as an empty text, so string_view is never built from null.
  std::string_view value(text != nullptr ? text : "", text != nullptr ? static_cast<size_t>(length) : 0);
  void* child = nullptr;
  switch (type) {
    case kDictionaryTypeNull: return "n";
    case kDictionaryTypeBoolean: return value == "true" ? "t" : "f";
    case kDictionaryTypeInt64:
    // In exact mode the held text itself is compared, so "2.5e+3" and "2500" differ even though
    // both become the same double hex otherwise.
    case kDictionaryTypeFloat64: return exact ? "#" + std::string(value) : DoubleHex(value);
    case kDictionaryTypeString: return "s" + TestHex(value);
    case kDictionaryTypeList:
      Dictionary_ItemGetDictionaryHandle(dictionary, item, &child);
      return "[" + CanonicalMembers(child, false, exact) + "]";
    case kDictionaryTypeDictionary:
      Dictionary_ItemGetDictionaryHandle(dictionary, item, &child);
      return "{" + CanonicalMembers(child, true, exact) + "}";
    default: return "?" + std::to_string(type);
  }
}

// The document's value: the one keyless item of the root.
std::string CanonicalDocument(void* root, bool exact) {
  // The value is the root's single keyless item. Any other count returns a message no canonical
  // form can equal, so the test fails and shows the count.
  int32_t count = 0;
  Dictionary_ItemGetCount(root, &count);
  void* item = nullptr;
  // GetFirst also fails on an empty root, so count 0 takes this branch too.
  if (count != 1 || !Dictionary_ItemGetFirst(root, &item)) return "(root holds " + std::to_string(count) + " items)";
  return Canonical(root, item, exact);
}

// Counts every item at every depth, including each container item itself, by recursing into any
// item that has a child handle. For example, a list holding ten lists of ten scalars counts 10 ×
// (1 + 10) = 110.
int64_t CountItems(void* dictionary) {
  int64_t count = 0;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(dictionary, &item); more;
       more = Dictionary_ItemGetNext(dictionary, item, &item)) {
    ++count;
    void* child = nullptr;
    if (Dictionary_ItemGetDictionaryHandle(dictionary, item, &child)) count += CountItems(child);
  }
  return count;
}

// ---------------------------------------------------------------------------------------------
// Generated documents within the subset both readers read alike
// ---------------------------------------------------------------------------------------------

class DocumentGenerator {
 public:
  // A fixed seed makes the corpus the same on every run, so a failing generated document can be
  // reproduced by its index.
  explicit DocumentGenerator(uint32_t seed) : random_(seed) {}

  // Resets depth, breadth and anchors per document, so aliases refer only to anchors defined
  // earlier in the same document. keyCounter_ is never reset, so keys stay distinct everywhere.
  // One document in five has a sequence at the top; the rest have a mapping. With crlf, every LF
  // becomes CRLF after generation, so continuations and quoted breaks are also read under CRLF.
  std::string Document(int32_t maxDepth, int32_t breadth, bool crlf) {
    maxDepth_ = maxDepth;
    breadth_ = breadth;
    anchors_.clear();
    nextAnchor_ = 0;
    std::string out;
    if (Pick(4) == 0) out += "---\n";
    if (Pick(3) == 0) out += "# " + Words(3) + "\n";
    if (Pick(5) == 0) {
      BlockSequence(out, 0, 0);
    } else {
      BlockMapping(out, 0, 0, false);
    }
    if (!crlf) return out;
    std::string converted;
    for (char character : out) {
      if (character == '\n') converted += '\r';
      converted += character;
    }
    return converted;
  }

 private:
  // count must be positive, or the modulo divides by zero. The result lies in [0, count).
  int32_t Pick(int32_t count) { return static_cast<int32_t>(random_() % static_cast<uint32_t>(count)); }
  template <size_t Count>
  const char* From(const char* const (&choices)[Count]) {
    return choices[Pick(static_cast<int32_t>(Count))];
  }
  static std::string Spaces(int32_t count) { return std::string(static_cast<size_t>(count), ' '); }

  // Joins count words with single spaces. The list mixes non-ASCII words with texts such as
  // "v1.2.3" and "a-b", which stay plain strings in both readers.
  std::string Words(int32_t count) {
    static const char* const kWords[] = {"build", "linux", "make", "fetch", "package", "caf\xc3\xa9", "x64",
                                         "\xe6\xbc\xa2\xe5\xad\x97", "step", "v1.2.3", "a-b", "under_score"};
    std::string words;
    for (int32_t index = 0; index < count; ++index) words += std::string(index > 0 ? " " : "") + From(kWords);
    return words;
  }

  // The counter suffix makes every key unique, so no mapping ever holds a duplicate key. One key
  // in eight is single-quoted with an inner space. Another one in eight is double-quoted with an
  // inner ": ", which must stay part of the key rather than end it.
  std::string Key() {
    static const char* const kKeys[] = {"name", "run", "with", "env", "steps", "id", "title", "path", "size"};
    std::string key = std::string(From(kKeys)) + std::to_string(keyCounter_++);
    switch (Pick(8)) {
      case 0: return "'" + key + " spaced'";
      case 1: return "\"" + key + ": colon\"";
      default: return key;
    }
  }

  // Makes one of four forms: "0"; a signed integer from 1 to 999999999; a signed decimal; or an
  // exponent form. The decimal puts the fraction digits without leading zeros, so 5 and 7 give
  // "5.7". The exponent form always has a dot and a signed exponent, such as "3.47e-12", which is
  // the float form Python's yaml resolver recognises.
  std::string Number() {
    std::string sign = Pick(3) == 0 ? "-" : "";
    switch (Pick(4)) {
      case 0: return "0";
      case 1: return sign + std::to_string(1 + Pick(999999999));
      case 2: return sign + std::to_string(Pick(1000)) + "." + std::to_string(Pick(10000));
      default:
        return std::to_string(1 + Pick(9)) + "." + std::to_string(Pick(100)) + "e" + (Pick(2) ? "+" : "-") +
               std::to_string(Pick(20));
    }
  }

  // A scalar for block context (after "key: " or "- ").
  std::string BlockScalar() {
    // kPlain holds texts with '#', ':', commas, brackets or quotes placed where they stay inside a
    // plain scalar. kWords holds case variants of the booleans and null, which both readers must
    // type alike. Cases 0, 7 and 8 give plain words.
    static const char* const kPlain[] = {"C# and F#", "path/to/file.txt", "http://example.com:8080/x?y=1#z",
                                         "a, b and [c]", "key=value", "caf\xc3\xa9 cr\xc3\xa8me", "-x",
                                         "semi;colon", "tilde~", "it's", "say \"hi\""};
    static const char* const kWords[] = {"true", "True", "TRUE", "false", "False", "FALSE", "null", "Null",
                                         "NULL"};
    switch (Pick(9)) {
      case 0: return Words(1 + Pick(4));
      case 1: return From(kPlain);
      case 2: return Number();
      case 3: return From(kWords);
      case 4: return SingleQuoted();
      case 5:
      case 6: return DoubleQuoted();
      default: return Words(1 + Pick(2));
    }
  }

  // Zero to five pieces, so an empty '' can occur. The "''" piece is an escaped single quote; the
  // other pieces are characters that would be special outside quotes.
  std::string SingleQuoted() {
    static const char* const kPieces[] = {"a", " ", "''", "#", ": ", "\"", "\\", "\xc3\xa9", "- ", "[x]", "true",
                                          "12"};
    std::string text = "'";
    for (int32_t piece = Pick(6); piece > 0; --piece) text += From(kPieces);
    return text + "'";
  }

  std::string DoubleQuoted() {
    static const char* const kPieces[] = {"a",        "b ",     "\\n",     "\\t",     "\\\"",         "\\\\",
                                          "\\/",      "\\u00e9", "\\x41",   "\\e",     "\\U0001F600", "\\L",
                                          "\\0",      "'",       "#",       ": ",      "\xe2\x82\xac", " ",
                                          "\\b\\f\\r\\v\\a"};
    std::string text = "\"";
    for (int32_t piece = Pick(8); piece > 0; --piece) text += From(kPieces);
    return text + "\"";
  }

  // Inside flow collections, the quoted forms carry ',' and ']' so these must read as content, not
  // indicators. The plain choices hold no flow indicators.
  std::string FlowScalar() {
    static const char* const kPlain[] = {"alpha", "beta gamma", "caf\xc3\xa9", "true", "false", "null", "x-y",
                                         "a/b"};
    switch (Pick(5)) {
      case 0: return Number();
      case 1: return "'" + Words(1) + ", ''q''" + "'";
      case 2: return "\"" + Words(1) + "\\t,]\"";
      default: return From(kPlain);
    }
  }

  // A flow collection; continued lines are indented to continuation.
  std::string Flow(int32_t depth, int32_t continuation) {
    // Has zero to three members, so empty [] and {} occur. One separator in five breaks the line
    // and indents to continuation; callers pass indent + 2 so the continued line stays deeper than
    // the enclosing block. While depth < maxDepth_, one member in four is a nested flow.
    bool mapping = Pick(2) == 0;
    int32_t members = Pick(4);
    std::string out = mapping ? "{" : "[";
    for (int32_t member = 0; member < members; ++member) {
      if (member > 0) out += Pick(5) == 0 ? ",\n" + Spaces(continuation) : ", ";
      if (mapping) out += FlowKey() + ": ";
      if (depth < maxDepth_ && Pick(4) == 0) {
        out += Flow(depth + 1, continuation);
      } else {
        out += FlowScalar();
      }
    }
    return out + (mapping ? "}" : "]");
  }

  // Shares keyCounter_ with Key, so flow keys never repeat block keys either.
  std::string FlowKey() {
    std::string key = "k" + std::to_string(keyCounter_++);
    switch (Pick(6)) {
      case 0: return "'" + key + " q'";
      case 1: return "\"" + key + "\"";
      default: return key;
    }
  }

  // One time in six. The leading space is needed, since a '#' right after a scalar would be part
  // of it.
  std::string MaybeComment() { return Pick(6) == 0 ? " # " + Words(2) : ""; }

  // Names are a0, a1, … per document, because Document resets nextAnchor_.
  std::string NewAnchor() { return "a" + std::to_string(nextAnchor_++); }

  // What follows "key:" in a block mapping at indent.
  void ValueAfterKey(std::string& out, int32_t indent, int32_t depth) {
    // Picks from twelve cases while deeper, else from seven, so the nested block cases 7 to 11
    // occur only below maxDepth_. Case 6, and case 3 when no anchor exists yet, fall through to
    // the plain scalar after the switch.
    bool deeper = depth < maxDepth_;
    switch (Pick(deeper ? 12 : 7)) {
      case 0:
        out += MaybeComment() + "\n";  // Null
        return;
      case 1:
        // The continuation is indented two past the key, so it folds into the same plain value.
        out += " " + Words(2) + "\n" + Spaces(indent + 2) + Words(1 + Pick(3)) + "\n";  // continued plain
        return;
      case 2:
        // The continuation indent varies by 0 to 2 extra spaces; the reader must fold the break
        // into the quoted value whatever its indent.
        out += " \"" + Words(2) + "\n" + Spaces(indent + 2 + Pick(3)) + Words(2) + "\"\n";  // continued quote
        return;
      case 3:
        if (!anchors_.empty()) {
          // Chooses only among anchors already pushed, so an alias never points forward.
          out += " *" + anchors_[static_cast<size_t>(Pick(static_cast<int32_t>(anchors_.size())))] + "\n";
          return;
        }
        break;
      case 4: {
        std::string anchor = NewAnchor();
        out += " &" + anchor + " " + BlockScalar() + "\n";
        anchors_.push_back(anchor);
        return;
      }
      case 5:
        out += " " + Flow(depth + 1, indent + 2) + MaybeComment() + "\n";
        return;
      case 7:
      case 8: {
        std::string anchor = Pick(3) == 0 ? NewAnchor() : "";
        out += (anchor.empty() ? "" : " &" + anchor) + "\n";
        BlockMapping(out, indent + 2, depth + 1, false);
        // The anchor is pushed only after its mapping is written, so no alias inside the mapping
        // can refer to the mapping itself.
        if (!anchor.empty()) anchors_.push_back(anchor);
        return;
      }
      case 9:
      case 10:
        out += "\n";
        // Half the time the entries sit at the key's own indent, which a block sequence under a
        // mapping key may do.
        BlockSequence(out, Pick(2) == 0 ? indent : indent + 2, depth + 1);
        return;
      case 11:
        out += Pick(2) == 0 ? " []\n" : " {}\n";
        return;
      default:
        break;
    }
    out += " " + BlockScalar() + MaybeComment() + "\n";
  }

  void BlockMapping(std::string& out, int32_t indent, int32_t depth, bool firstInline) {
    // Writes one to breadth_ entries. With firstInline, the first entry follows "- " on the dash's
    // line and gets no spaces. Later entries at indent, which is the dash column plus 2, line up
    // with it.
    int32_t entries = 1 + Pick(breadth_);
    for (int32_t entry = 0; entry < entries; ++entry) {
      bool inlineEntry = firstInline && entry == 0;
      // Comment lines go at the entry's indent and never before an inline first entry, which would
      // split it from its dash.
      if (!inlineEntry && Pick(8) == 0) out += Spaces(indent) + "# " + Words(2) + "\n";
      if (!inlineEntry) out += Spaces(indent);
      out += Key() + ":";
      ValueAfterKey(out, indent, depth);
    }
  }

  // What follows "-" in a block sequence at indent.
  void EntryAfterDash(std::string& out, int32_t indent, int32_t depth) {
    bool deeper = depth < maxDepth_;
    // Nine cases while deeper, else four, so nested collections (cases 4 to 8) stay within
    // maxDepth_. Case 3, and case 0 without anchors, fall to the scalar.
    switch (Pick(deeper ? 9 : 4)) {
      case 0:
        if (!anchors_.empty()) {
          out += " *" + anchors_[static_cast<size_t>(Pick(static_cast<int32_t>(anchors_.size())))] + "\n";
          return;
        }
        break;
      case 1:
        out += " " + Words(2) + "\n" + Spaces(indent + 2) + Words(1) + "\n";
        return;
      case 2: {
        std::string anchor = NewAnchor();
        out += " &" + anchor + " " + Words(1) + "\n";
        anchors_.push_back(anchor);
        return;
      }
      case 4:
      case 5:
        out += " ";
        // A compact mapping begins on the dash's line; its entries line up two columns past the
        // dash.
        BlockMapping(out, indent + 2, depth + 1, true);
        return;
      case 6:
        out += "\n";
        BlockSequence(out, indent + 2, depth + 1);
        return;
      case 7: {
        std::string anchor = NewAnchor();
        out += " &" + anchor + "\n";
        BlockMapping(out, indent + 2, depth + 1, false);
        // As in ValueAfterKey, the anchor becomes usable only after its mapping is complete.
        anchors_.push_back(anchor);
        return;
      }
      case 8:
        out += " " + Flow(depth + 1, indent + 2) + "\n";
        return;
      default:
        break;
    }
    out += " " + BlockScalar() + MaybeComment() + "\n";
  }

  void BlockSequence(std::string& out, int32_t indent, int32_t depth) {
    // A comment line goes before one entry in ten.
    int32_t entries = 1 + Pick(breadth_);
    for (int32_t entry = 0; entry < entries; ++entry) {
      if (Pick(10) == 0) out += Spaces(indent) + "# " + Words(1) + "\n";
      out += Spaces(indent) + "-";
      EntryAfterDash(out, indent, depth);
    }
  }

  // maxDepth_ and breadth_ are overwritten by every Document call. anchors_ and nextAnchor_ are
  // reset per document, while keyCounter_ runs on.
  std::mt19937 random_;
  int32_t maxDepth_ = 3;
  int32_t breadth_ = 4;
  int32_t keyCounter_ = 0;
  int32_t nextAnchor_ = 0;
  std::vector<std::string> anchors_;
};

// ---------------------------------------------------------------------------------------------
// Generated Dictionaries for the writer
// ---------------------------------------------------------------------------------------------

class DictionaryGenerator {
 public:
  // portable: only valid UTF-8 and number forms every YAML reader types alike.
  DictionaryGenerator(uint32_t seed, bool portable) : random_(seed), portable_(portable) {}

  // The top container is added with a null key, so it becomes the root's single keyless item that
  // CanonicalDocument expects. One top container in five is a list.
  void Fill(void* root, int32_t maxDepth, int32_t breadth) {
    maxDepth_ = maxDepth;
    breadth_ = breadth;
    void* top = nullptr;
    if (Pick(5) == 0) {
      Dictionary_AddList(root, nullptr, &top, nullptr);
      Members(top, false, 0);
    } else {
      Dictionary_AddDictionary(root, nullptr, &top, nullptr);
      Members(top, true, 0);
    }
    // An empty document has no form; the generator always gives the top container an item.
    int32_t count = 0;
    Dictionary_ItemGetCount(top, &count);
    // Members may add nothing, so one string "x" is added when the top container is still empty.
    if (count == 0) Dictionary_AddString(top, Pick(2) ? nullptr : "k", "x", nullptr);
  }

  // A text of every kind that could be read back as something else.
  std::string Text() {
    static const char* const kTricky[] = {
        "true",  "False",  "NULL",   "null",   "~",      "yes",    "No",     "on",     "123",   "-3",
        "1.5",   "0x1F",   "0o17",   "+5",     ".",      "1e5",    "1.2.3",  ".inf",   "*a",    "&a",
        "- x",   "-",      "-x",     "? x",    "?",      ":",      ": x",    "|",      "|bar",  ">fold",
        "#x",    "x #y",   "x#y",    "a: b",   "a:",     "a:b",    "[x",     "]",      "{x",    "}",
        ",x",    "'x",     "\"x",    "@x",     "`x",     "%x",     "!x",     "---",    "...",   "--- x",
        "<<",    "=",      " lead",  "trail ", " both ", "\t",     "",       "it's",   "a\"b",  "back\\slash",
        "2024-01-02", "1_000", "12:30", "0b101", "0777", "caf\xc3\xa9", "\xf0\x9f\x98\x80", "\xe6\xbc\xa2"};
    static const char* const kPieces[] = {"a", "Z", " ", "  ", ":", "#", "'", "\"", "\\", "-", ".", ",", "[",
                                          "}", "*", "&", "!", "|", ">", "%", "@", "\n", "\r", "\t", "\x01",
                                          "\x1b", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xc2\x85", "\xe2\x80\xa8",
                                          "\xef\xbb\xbf", "\xc2\x9b", "\xef\xbf\xbf", "9", "0x", "e"};
    // Two texts in five are tricky literals. Outside portable mode, one in five is up to eleven
    // random bytes of any value, which may be invalid UTF-8. The rest join up to nine pieces,
    // including control characters and line breaks.
    switch (Pick(5)) {
      case 0:
      case 1: return From(kTricky);
      case 2:
        if (!portable_) {
          std::string bytes;
          for (int32_t index = Pick(12); index > 0; --index) bytes += static_cast<char>(Pick(256));
          return bytes;
        }
        [[fallthrough]];
      default: {
        std::string text;
        for (int32_t piece = Pick(10); piece > 0; --piece) text += From(kPieces);
        // A NUL followed by more text checks that the writer keeps the stated length and does not
        // stop at the first NUL.
        if (!portable_ && Pick(4) == 0) text += std::string(1, '\0') + "after";
        return text;
      }
    }
  }

 private:
  // Same rule as the document generator: count must be positive.
  int32_t Pick(int32_t count) { return static_cast<int32_t>(random_() % static_cast<uint32_t>(count)); }
  template <size_t Count>
  const char* From(const char* const (&choices)[Count]) {
    return choices[Pick(static_cast<int32_t>(Count))];
  }

  std::string Key() {
    // find returns npos when the text has no NUL, so min falls to the length cap. The cap leaves 8
    // bytes for the counter digits that keep every key unique.
    std::string key = Text();
    // Keys are C strings of at most the Dictionary's length.
    key = key.substr(0, std::min(key.find('\0'), static_cast<size_t>(kDictionaryMaxKeyLength - 8)));
    return key + std::to_string(keyCounter_++);
  }

  std::string NumberText() {
    // kPortable forms read as the same numbers in any reader. kAny holds forms some resolvers type
    // otherwise, and they appear only outside portable mode, half the time there.
    static const char* const kPortable[] = {"0", "42", "-7", "1.5", "-0.25", "2.5e+3", "1.0e-7", "123456789"};
    static const char* const kAny[] = {"0x1F", "+5", "0o17", "1e5", ".", ".5", "-.5e3", "0xff"};
    if (portable_ || Pick(2) == 0) return From(kPortable);
    return From(kAny);
  }

  void AddValue(void* container, const char* key, int32_t depth) {
    // Nine cases below maxDepth_, six at it, so the container cases 6 to 8 stop at maxDepth_.
    // Cases 3 to 5 fall to default, so strings are the likeliest kind.
    switch (Pick(depth < maxDepth_ ? 9 : 6)) {
      case 0: {
        std::string text = NumberText();
        void* item = nullptr;
        Dictionary_Add(container, key, &item);
        // Every number is held as Float64 with its raw text, even "42". The exact canonical form
        // then requires the same text back after a round trip.
        Dictionary_ItemSetType(container, item, kDictionaryTypeFloat64);
        Dictionary_ItemSetBuffer(container, item, text.data(), static_cast<int32_t>(text.size()));
        return;
      }
      case 1:
        Dictionary_AddBoolean(container, key, Pick(2) == 0, nullptr);
        return;
      case 2:
        Dictionary_AddNull(container, key, nullptr);
        return;
      case 6: {
        void* child = nullptr;
        Dictionary_AddList(container, key, &child, nullptr);
        Members(child, false, depth + 1);
        return;
      }
      case 7:
      case 8: {
        void* child = nullptr;
        Dictionary_AddDictionary(container, key, &child, nullptr);
        Members(child, true, depth + 1);
        return;
      }
      default: {
        std::string text = Text();
        void* item = nullptr;
        Dictionary_Add(container, key, &item);
        Dictionary_ItemSetType(container, item, kDictionaryTypeString);
        Dictionary_ItemSetBuffer(container, item, text.data(), static_cast<int32_t>(text.size()));
        return;
      }
    }
  }

  void Members(void* container, bool keyed, int32_t depth) {
    // Adds zero to breadth_ members, so empty lists and dictionaries occur. key outlives the
    // AddValue call, which receives its c_str pointer.
    for (int32_t member = Pick(breadth_ + 1); member > 0; --member) {
      std::string key = keyed ? Key() : std::string();
      AddValue(container, keyed ? key.c_str() : nullptr, depth);
    }
  }

  std::mt19937 random_;
  bool portable_;
  int32_t maxDepth_ = 4;
  int32_t breadth_ = 5;
  int32_t keyCounter_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The tests
// ---------------------------------------------------------------------------------------------

// A YAML object with a Dictionary attached; saving sizes its buffer by the estimate.
class YAMLWithDictionary {
 public:
  // Log lines from the YAML object collect in log_ through TestCollectLogLine.
  YAMLWithDictionary() {
    YAML_Create(&yaml_);
    Dictionary_Create(&dictionary_);
    YAML_SetDictionaryHandle(yaml_, dictionary_);
    YAML_SetLogCallback(yaml_, &log_, TestCollectLogLine);
  }
  ~YAMLWithDictionary() {
    YAML_Release(&yaml_);
    Dictionary_Release(&dictionary_);
  }
  YAMLWithDictionary(const YAMLWithDictionary&) = delete;
  YAMLWithDictionary& operator=(const YAMLWithDictionary&) = delete;

  // Sizes the buffer by the estimate and saves into it. It reports success only when the saved
  // length equals the estimate, so every Save-based assertion also checks that the estimate is
  // exact. An estimate of 40 with 38 bytes written returns false.
  bool Save(std::string* text) {
    text->clear();
    int32_t estimate = 0;
    if (!YAML_SaveBufferEstimate(yaml_, &estimate)) return false;
    text->assign(static_cast<size_t>(estimate), '\0');
    int32_t length = 0;
    if (!YAML_SaveBuffer(yaml_, text->data(), estimate, &length)) return false;
    text->resize(static_cast<size_t>(length));
    return length == estimate;
  }

  // Clears after joining, so each call shows only the lines logged since the previous one.
  std::string Logged() {
    std::string all = DocumentTest_JoinLines(log_);
    log_.clear();
    return all;
  }

  void* yaml_ = nullptr;
  void* dictionary_ = nullptr;
  std::vector<std::string> log_;
};

// Starting Python is slow, so it runs once for the suite, over every document its tests compare:
// the corpus, what the writer wrote of each corpus document, and what it wrote of generated
// Dictionaries.
struct PythonReadings {
  // Holds every generated and written file for the whole suite, since Python reads them after
  // setup.
  TestTempDir directory;
  // Fixture paths as found, or the file paths of generated documents, in corpus order.
  std::vector<std::string> corpus;
  // Python's line for each corpus entry, by index.
  std::vector<std::string> corpusLines;
  std::vector<std::string> writtenLines;  // of the corpus documents as written, in corpus order
  std::vector<std::string> dictionaryPaths;
  std::vector<std::string> dictionaryExpected;  // each generated Dictionary's canonical form
  std::vector<std::string> dictionaryLines;
  // Stays -1 until the command runs; SetUp requires 0.
  int status = -1;
};

// The corpus: the fixtures, then generated documents (name and text).
std::vector<std::pair<std::string, std::string>> CorpusDocuments() {
  // directory_iterator gives no fixed order, so fixture paths are sorted to keep corpus indices
  // stable.
  std::vector<std::string> fixtures;
  for (const auto& entry : std::filesystem::directory_iterator(TARNWELL_FIXTURES_DIR "/yaml")) {
    if (entry.path().extension() == ".yaml") fixtures.push_back(entry.path().string());
  }
  std::sort(fixtures.begin(), fixtures.end());
  std::vector<std::pair<std::string, std::string>> documents;
  for (const std::string& path : fixtures) documents.emplace_back(path, ReadText(path));
  // Generates 120 documents with depth 1 to 5 and breadth 2 to 6 cycling by index, and CRLF
  // whenever index % 7 == 3. Index 3, for instance, has depth 4, breadth 5 and CRLF.
  DocumentGenerator generator(20240612);
  for (int32_t index = 0; index < 120; ++index) {
    documents.emplace_back("generated-" + std::to_string(index) + ".yaml",
                           generator.Document(1 + index % 5, 2 + index % 5, index % 7 == 3));
  }
  return documents;
}

class YAMLDifferentialTest : public ::testing::Test, public YAMLWithDictionary {
 protected:
  static void SetUpTestSuite() {
    TestCore_Init();
    readings_ = new PythonReadings();
    PythonReadings& readings = *readings_;
    // Fixtures are named by their paths; generated documents go to files of their own.
    for (const auto& [name, text] : CorpusDocuments()) {
      // Fixture names are full paths with a slash; generated names have none and are written to
      // the temporary directory.
      bool fixture = name.find('/') != std::string::npos;
      if (!fixture) WriteFile(readings.directory.File(name), text);
      readings.corpus.push_back(fixture ? name : readings.directory.File(name));
    }
    // The writer's text of each corpus document (empty where it cannot be loaded: the tests say so).
    std::vector<std::string> written;
    YAMLWithDictionary object;
    // Keys are stored exactly as written, so the saved text keeps them as in the source.
    Dictionary_SetPrivateKeys(object.dictionary_, false);
    for (size_t index = 0; index < readings.corpus.size(); ++index) {
      std::string text;
      // A failed load leaves text empty, and an empty file is still written so positions keep
      // matching the corpus.
      if (YAML_LoadFile(object.yaml_, readings.corpus[index].c_str())) object.Save(&text);
      written.push_back(readings.directory.File("written-" + std::to_string(index) + ".yaml"));
      WriteFile(written.back(), text);
    }
    // Generated Dictionaries holding only what every YAML reader reads alike.
    void* source = nullptr;
    Dictionary_Create(&source);
    // Save writes whatever Dictionary the YAML object holds, so it is pointed at source here. It
    // is pointed back before source is released.
    YAML_SetDictionaryHandle(object.yaml_, source);
    DictionaryGenerator dictionaries(91, true);
    for (int32_t round = 0; round < 80; ++round) {
      Dictionary_Reset(source);
      // Depth 1 to 4 and breadth 1 to 6 cycle by round.
      dictionaries.Fill(source, 1 + round % 4, 1 + round % 6);
      std::string text;
      object.Save(&text);
      readings.dictionaryPaths.push_back(readings.directory.File("dictionary-" + std::to_string(round) + ".yaml"));
      WriteFile(readings.dictionaryPaths.back(), text);
      // The non-exact form holds what Python should read: numbers as doubles and private keys with
      // their dot.
      readings.dictionaryExpected.push_back(CanonicalDocument(source, false));
    }
    YAML_SetDictionaryHandle(object.yaml_, object.dictionary_);
    Dictionary_Release(&source);

    // Python runs once over three runs of paths in a fixed order: corpus, written corpus, then
    // dictionaries. take splits its lines by those offsets.
    std::vector<std::string> all = readings.corpus;
    all.insert(all.end(), written.begin(), written.end());
    all.insert(all.end(), readings.dictionaryPaths.begin(), readings.dictionaryPaths.end());
    CommandResult python = RunPython(all);
    readings.status = python.status;
    // If Python printed a different number of lines, the line vectors stay empty and SetUp fails
    // every test.
    if (python.lines.size() != all.size()) return;
    auto take = [&](size_t from, size_t count) {
      return std::vector<std::string>(python.lines.begin() + static_cast<std::ptrdiff_t>(from),
                                      python.lines.begin() + static_cast<std::ptrdiff_t>(from + count));
    };
    size_t corpusCount = readings.corpus.size();
    readings.corpusLines = take(0, corpusCount);
    readings.writtenLines = take(corpusCount, corpusCount);
    readings.dictionaryLines = take(2 * corpusCount, readings.dictionaryPaths.size());
  }

  static void TearDownTestSuite() {
    delete readings_;
    readings_ = nullptr;
  }

  void SetUp() override {
    // These run before each test, so a failed Python run stops the test before it indexes the line
    // vectors.
    ASSERT_EQ(readings_->status, 0);
    ASSERT_EQ(readings_->corpusLines.size(), readings_->corpus.size()) << "Python did not read every document";
  }

  // Created in SetUpTestSuite and shared by every test of the suite, then deleted in
  // TearDownTestSuite.
  static PythonReadings* readings_;
};

PythonReadings* YAMLDifferentialTest::readings_ = nullptr;

TEST_F(YAMLDifferentialTest, ReadsLikePython) {
  // Keys stay exactly as written, so they compare with Python's.
  Dictionary_SetPrivateKeys(dictionary_, false);
  const std::vector<std::string>& paths = readings_->corpus;
  // More than 120 entries means at least one fixture was found besides the 120 generated
  // documents.
  ASSERT_GT(paths.size(), 120u);
  for (size_t index = 0; index < paths.size(); ++index) {
    SCOPED_TRACE(paths[index]);
    const std::string& python = readings_->corpusLines[index];
    // rfind at position 0 tests for the "ERROR" prefix: a document Python cannot read lies outside
    // the subset, and the test fails with Python's message.
    ASSERT_EQ(python.rfind("ERROR", 0), std::string::npos) << python;
    ASSERT_TRUE(YAML_LoadFile(yaml_, paths[index].c_str())) << Logged() << ReadText(paths[index]);
    EXPECT_EQ(CanonicalDocument(dictionary_, false), python);
  }
}

// What the writer writes of a loaded corpus document reads back here as exactly what was loaded,
// and Python reads it as the same values as the source.
TEST_F(YAMLDifferentialTest, WrittenDocumentsReadLikeTheirSources) {
  Dictionary_SetPrivateKeys(dictionary_, false);
  const std::vector<std::string>& paths = readings_->corpus;
  for (size_t index = 0; index < paths.size(); ++index) {
    SCOPED_TRACE(paths[index]);
    ASSERT_TRUE(YAML_LoadFile(yaml_, paths[index].c_str())) << Logged() << ReadText(paths[index]);
    // Captured in exact form before saving, so number texts, types and private marks must survive
    // the writer.
    std::string loaded = CanonicalDocument(dictionary_, true);
    std::string text;
    ASSERT_TRUE(Save(&text));
    ASSERT_TRUE(YAML_LoadBuffer(yaml_, text.data(), static_cast<int32_t>(text.size()))) << Logged() << text;
    EXPECT_EQ(CanonicalDocument(dictionary_, true), loaded) << text;
    // Compares Python's line for the written file with its line for the source, so both texts hold
    // the same values.
    EXPECT_EQ(readings_->writtenLines[index], readings_->corpusLines[index]) << text;
  }
}

// Python reads what the writer wrote of generated Dictionaries as the same values.
TEST_F(YAMLDifferentialTest, PythonReadsWrittenDictionaries) {
  // Each line must equal the canonical form computed from the source Dictionary in setup.
  for (size_t index = 0; index < readings_->dictionaryPaths.size(); ++index) {
    SCOPED_TRACE(readings_->dictionaryPaths[index]);
    EXPECT_EQ(readings_->dictionaryLines[index], readings_->dictionaryExpected[index])
        << ReadText(readings_->dictionaryPaths[index]);
  }
}

class YAMLPropertyTest : public ::testing::Test, public YAMLWithDictionary {
 protected:
  // Runs once before this suite, which needs no Python.
  static void SetUpTestSuite() { TestCore_Init(); }
};

// Save then load gives back every generated Dictionary exactly: types, number texts, private
// marks, and texts of every kind, whatever their bytes.
TEST_F(YAMLPropertyTest, SaveLoadRoundTripsGeneratedDictionaries) {
  void* source = nullptr;
  ASSERT_TRUE(Dictionary_Create(&source));
  // Not portable: texts may hold any bytes and NULs, and numbers may use forms other readers type
  // differently.
  DictionaryGenerator generator(77, false);
  for (int32_t round = 0; round < 300; ++round) {
    Dictionary_Reset(source);
    // Depth 1 to 5 and breadth 1 to 7 cycle by round.
    generator.Fill(source, 1 + round % 5, 1 + round % 7);
    YAML_SetDictionaryHandle(yaml_, source);
    std::string text;
    ASSERT_TRUE(Save(&text)) << round;
    // Taken from source before the handle is swapped, so the reload into dictionary_ cannot change
    // it.
    std::string expected = CanonicalDocument(source, true);
    YAML_SetDictionaryHandle(yaml_, dictionary_);
    ASSERT_TRUE(YAML_LoadBuffer(yaml_, text.data(), static_cast<int32_t>(text.size()))) << text;
    ASSERT_EQ(CanonicalDocument(dictionary_, true), expected) << "round " << round << ":\n" << text;
  }
  Dictionary_Release(&source);
}

// Every tricky text alone, as a value, a list entry, a key and the whole document.
TEST_F(YAMLPropertyTest, EveryTrickyTextRoundTripsInEveryPlace) {
  void* source = nullptr;
  ASSERT_TRUE(Dictionary_Create(&source));
  Dictionary_SetPrivateKeys(source, false);
  Dictionary_SetPrivateKeys(dictionary_, false);
  DictionaryGenerator generator(5, false);
  // Each of 400 texts goes into four places: a value under "k", a list entry, a key with a null
  // value, and the document's single scalar.
  for (int32_t round = 0; round < 400; ++round) {
    std::string text = generator.Text();
    for (int32_t place = 0; place < 4; ++place) {
      Dictionary_Reset(source);
      void* container = nullptr;
      // Only the key is cut at the first NUL and at the key length limit; every other place keeps
      // the full text.
      std::string key = text.substr(0, std::min(text.find('\0'), static_cast<size_t>(kDictionaryMaxKeyLength)));
      switch (place) {
        case 0: {
          Dictionary_AddDictionary(source, nullptr, &container, nullptr);
          void* item = nullptr;
          Dictionary_Add(container, "k", &item);
          Dictionary_ItemSetType(container, item, kDictionaryTypeString);
          Dictionary_ItemSetBuffer(container, item, text.data(), static_cast<int32_t>(text.size()));
          break;
        }
        case 1: {
          Dictionary_AddList(source, nullptr, &container, nullptr);
          void* item = nullptr;
          Dictionary_Add(container, nullptr, &item);
          Dictionary_ItemSetType(container, item, kDictionaryTypeString);
          Dictionary_ItemSetBuffer(container, item, text.data(), static_cast<int32_t>(text.size()));
          break;
        }
        case 2:
          Dictionary_AddDictionary(source, nullptr, &container, nullptr);
          Dictionary_AddNull(container, key.c_str(), nullptr);
          break;
        default: {
          void* item = nullptr;
          Dictionary_Add(source, nullptr, &item);
          Dictionary_ItemSetType(source, item, kDictionaryTypeString);
          Dictionary_ItemSetBuffer(source, item, text.data(), static_cast<int32_t>(text.size()));
          break;
        }
      }
      YAML_SetDictionaryHandle(yaml_, source);
      std::string written;
      ASSERT_TRUE(Save(&written));
      std::string expected = CanonicalDocument(source, true);
      YAML_SetDictionaryHandle(yaml_, dictionary_);
      ASSERT_TRUE(YAML_LoadBuffer(yaml_, written.data(), static_cast<int32_t>(written.size()))) << written;
      ASSERT_EQ(CanonicalDocument(dictionary_, true), expected) << "place " << place << ":\n" << written;
    }
  }
  Dictionary_Release(&source);
}

// Documents outside the subset, or broken anywhere, end in a result: a success without an error
// code, or a failure with one; never a crash or a hang.
TEST_F(YAMLPropertyTest, MutatedDocumentsAlwaysEndInAResult) {
  std::vector<std::string> documents;
  for (const auto& document : CorpusDocuments()) documents.push_back(document.second);
  // sizeof − 1 leaves out the terminating NUL, so only listed characters are inserted. Newline
  // appears twice and so is drawn twice as often.
  static constexpr char kAlphabet[] = " \n\n\t-:#'\"[]{},&*.|>\\@ax01~";
  std::mt19937 random(4242);
  auto pick = [&](size_t count) { return static_cast<size_t>(random() % count); };
  for (int32_t round = 0; round < 3000; ++round) {
    std::string text = documents[pick(documents.size())];
    // Makes one to six edits: insert a character, erase one to eight characters, or replace one.
    // The loop stops once text is empty, where pick(0) would divide by zero.
    for (size_t edits = 1 + pick(6); edits > 0 && !text.empty(); --edits) {
      size_t at = pick(text.size());
      char character = kAlphabet[pick(sizeof(kAlphabet) - 1)];
      switch (pick(3)) {
        case 0: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), character); break;
        case 1: text.erase(at, 1 + pick(8)); break;
        default: text[at] = character; break;
      }
    }
    // Every tenth round also truncates to a random length from 0 to the full size, so documents
    // ending mid-token are tried.
    if (round % 10 == 0) text.resize(pick(text.size() + 1));
    bool loaded = YAML_LoadBuffer(yaml_, text.data(), static_cast<int32_t>(text.size()));
    int32_t error = -1;
    YAML_GetLastError(yaml_, &error);
    // The boolean result and the error code must agree: true exactly when the error is
    // kYAMLErrorNone.
    ASSERT_EQ(loaded, error == kYAMLErrorNone) << "round " << round << ":\n" << text;
    // Whatever was read can be written and read back.
    std::string written;
    // Save succeeds only with an exact estimate; whatever it wrote must then load again.
    if (Save(&written)) {
      ASSERT_TRUE(YAML_LoadBuffer(yaml_, written.data(), static_cast<int32_t>(written.size())))
          << "round " << round << ":\n" << text << "\nwritten:\n" << written;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The alias bound
// ---------------------------------------------------------------------------------------------

// Level 0 holds ten scalars; every further level holds ten aliases of the level before.
std::string Laughs(int32_t levels) {
  // Level n is anchored as ln and holds ten aliases of level n−1. The space after each alias ends
  // its name before the following comma or bracket.
  std::string text = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int32_t level = 1; level < levels; ++level) {
    std::string previous = "*l" + std::to_string(level - 1) + " ";
    text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    for (int32_t alias = 0; alias < 10; ++alias) text += (alias > 0 ? ", " : "") + previous;
    text += "]\n";
  }
  return text;
}

TEST_F(YAMLPropertyTest, AliasExpansionIsBounded) {
  // Four levels: l3 holds ten copies of l2, each ten copies of l1's ten scalars.
  std::string small = Laughs(4);
  ASSERT_TRUE(YAML_LoadBuffer(yaml_, small.data(), static_cast<int32_t>(small.size())));
  void* top = nullptr;
  Dictionary_SkipRootContainer(dictionary_, &top);
  void* level3 = nullptr;
  ASSERT_TRUE(Dictionary_GetListByKey(top, "l3", &level3));
  // The list under l3 holds 10 copies of l2, each holding 10 copies of l1, each holding 10
  // scalars. Counting every item gives 10 × (1 + 1110) = 11110.
  EXPECT_EQ(CountItems(level3), 10 * (1 + 10 * (1 + 10 * (1 + 10))));

  // Nine levels would make more than a billion items from a document of under a kilobyte.
  std::string laughs = Laughs(9);
  // Nine levels multiply the ten scalars by ten at each of eight alias levels, while the text
  // stays under a kilobyte.
  ASSERT_LT(laughs.size(), 1024u);
  // The load must fail with a node error, and the log must name the alias where expansion stopped.
  EXPECT_FALSE(YAML_LoadBuffer(yaml_, laughs.data(), static_cast<int32_t>(laughs.size())));
  int32_t error = 0;
  YAML_GetLastError(yaml_, &error);
  EXPECT_EQ(error, kYAMLErrorNode);
  EXPECT_NE(Logged().find("Alias expansion exceeds the node limit [l3 @ 5:"), std::string::npos);
  // The partly built Dictionary must stay near the floor, so the load stops at the bound instead
  // of building everything first.
  EXPECT_LE(CountItems(dictionary_), kYAMLAliasNodeFloor + 200);

  // A larger document may expand further: the bound grows with the items it holds itself.
  std::string large = "base: &b [";
  for (int32_t index = 0; index < 1500; ++index) large += index > 0 ? ", 1" : "1";
  large += "]\ncopies:\n";
  for (int32_t copy = 0; copy < 90; ++copy) large += "  - *b\n";
  ASSERT_TRUE(YAML_LoadBuffer(yaml_, large.data(), static_cast<int32_t>(large.size()))) << Logged();
  // Counts the root item, the mapping, base, its 1500 scalars, copies, and 90 copies of 1 + 1500
  // items each: 136593 in all.
  EXPECT_EQ(CountItems(dictionary_), 1 + 1 + 1500 + 1 + 90 * 1501);

  // Each level holds a copy of the level before: copies nest one deeper per line.
  auto chain = [](int32_t levels) {
    // Each line adds a one-element list holding the previous level, so copies nest one level
    // deeper per line.
    std::string text = "c0: &c0 [x]\n";
    for (int32_t level = 1; level < levels; ++level) {
      text += "c" + std::to_string(level) + ": &c" + std::to_string(level) + " [*c" + std::to_string(level - 1) +
              " ]\n";
    }
    return text;
  };
  // Two levels under kYAMLAliasMaxDepth load; kYAMLAliasMaxDepth levels must fail with the nesting
  // message.
  std::string deep = chain(kYAMLAliasMaxDepth - 2);
  ASSERT_TRUE(YAML_LoadBuffer(yaml_, deep.data(), static_cast<int32_t>(deep.size()))) << Logged();
  deep = chain(kYAMLAliasMaxDepth);
  EXPECT_FALSE(YAML_LoadBuffer(yaml_, deep.data(), static_cast<int32_t>(deep.size())));
  EXPECT_NE(Logged().find("Alias expansion nests too deep [c126 @ 128:"), std::string::npos);
}

}  // namespace
