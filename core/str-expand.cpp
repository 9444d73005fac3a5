// Macro expansion: {Name} and {Name:argument} replaced in place, innermost first, through the
// fixed chain of expanders and an optional one of the caller; and the core's own expanders.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/base64.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/executable.h"
#include "core/file.h"
#include "core/hash.h"
#include "core/hmac.h"
#include "core/linux/platform-fs.h"
#include "core/linux/platform-info.h"
#include "core/linux/platform-paths.h"
#include "core/linux/platform.h"
#include "core/str.h"
#include "core/time.h"

namespace {

// Positions filled by higher floors at start-up; read on any thread.
std::atomic<StringExpandCallback> g_floorExpanders[kStringExpanderCount];

// True only for the URL and socket positions, the two slots other modules may fill; every other
// position in the chain is fixed.
bool IsFloorSlot(int32_t position) {
  return position == kStringExpanderUrlSlot || position == kStringExpanderSocketSlot;
}

// One instance per floor slot, so the chain can be a constant table of plain function pointers
// while the callback behind each slot is read when a macro is asked. An empty slot answers false
// and the chain moves on.
template <int32_t kPosition>
bool FloorExpander(void* user, const char* name, const char* argument, char* output, int32_t size) {
  // The acquire load pairs with the release store in String_SetDefaultExpander, so a callback
  // registered on another thread is seen whole.
  StringExpandCallback expander = g_floorExpanders[kPosition].load(std::memory_order_acquire);
  return expander != nullptr && expander(user, name, argument, output, size);
}

// The chain, asked in this order; a null entry ends it.
constexpr StringExpandCallback kDefaultStringExpanders[kStringExpanderCount + 1] = {
    String_ExpandPlatform,
    String_ExpandBasic,
    String_ExpandMath,
    String_ExpandCore,
    Path_ExpandKey,
    Executable_ExpandKey,
    Base64_ExpandKey,
    Hash_ExpandKey,
    FloorExpander<kStringExpanderUrlSlot>,
    FloorExpander<kStringExpanderSocketSlot>,
    HMAC_ExpandKey,
    nullptr,
};

// kCut means the expansion succeeded but did not fit the caller's buffer; kFailed means it could
// not be completed at all.
enum class ExpandResult { kDone, kCut, kFailed };

// One level of expansion: the output and the result of the macro being closed. Kept on the heap,
// since results of results recurse and each level needs two full buffers.
struct ExpandFrame {
  // The text built so far. Each open brace's position in it is kept, so a closing brace can find
  // the macro it ends.
  char output[kStringExpandBufferSize];
  char result[kStringExpandBufferSize];
};

// The first expander that answers true wins, so the caller's expander is asked only for names that
// no built-in expander handles. The result is cleared before each try, so an expander that claims
// a name without writing anything yields empty text.
bool AskExpanders(void* user, StringExpandCallback callerExpander, const char* name, const char* argument,
                  char* result) {
  for (const StringExpandCallback* expander = kDefaultStringExpanders; *expander != nullptr; ++expander) {
    result[0] = 0;
    if ((*expander)(user, name, argument, result, kStringExpandBufferSize)) return true;
  }
  result[0] = 0;
  return callerExpander != nullptr && callerExpander(user, name, argument, result, kStringExpandBufferSize);
}

// Expands input into out (capacity bytes); depth counts how many results are being expanded
// inside one another, so a value that names itself ends instead of recursing without bound.
ExpandResult ExpandText(const char* input, char* out, int32_t capacity, void* user, StringExpandCallback callerExpander,
                        int32_t depth, int32_t* length) {
  // The check comes before the frame is allocated, so a self-referring value fails after
  // kStringExpandMaxDepth levels instead of exhausting the heap.
  if (depth > kStringExpandMaxDepth) {
    Log_Debug("String expansion failed, results nested too deeply [%s]", input);
    return ExpandResult::kFailed;
  }
  std::unique_ptr<ExpandFrame> frame(new ExpandFrame);  // not zero-filled: 16 kB per level
  char* output = frame->output;
  char* result = frame->result;
  // The output positions of braces not yet closed, innermost last. A '}' with no open brace is
  // copied as plain text.
  int32_t openBraces[kStringExpandMaxOpenBraces];
  int32_t openCount = 0;
  int32_t used = 0;
  for (const char* cursor = input; *cursor != 0; ++cursor) {
    char c = *cursor;
    if (c == '{') {
      if (openCount == kStringExpandMaxOpenBraces) {
        Log_Debug("String expansion failed, too many nested braces [%s]", input);
        return ExpandResult::kFailed;
      }
      // The brace is written to the output too, so the macro's text stays in place until its
      // closing brace decides what replaces it.
      openBraces[openCount++] = used;
      output[used++] = c;
    } else if (c == '}' && openCount > 0) {
      // Innermost first. Trace of "{Upper:{Copy:ab}}": the inner '{' is at 7, so "Copy:ab" is
      // closed first and replaced by "ab", leaving "{Upper:ab". The outer '}' then yields "AB".
      int32_t macroStart = openBraces[openCount - 1];
      output[used] = 0;
      // The name runs from just after the brace to the terminator written above. Only the first
      // colon splits, so the argument may hold further colons.
      char* name = output + macroStart + 1;
      char* colon = strchr(name, ':');
      const char* argument = nullptr;
      if (colon != nullptr) {
        *colon = 0;
        argument = colon + 1;
      }
      bool handled;
      // {This} takes the text written before the outermost open brace, bounded at that brace's
      // position; it is handled here without asking any expander.
      if (String_CompareWithoutCase(name, "This")) {
        String_CopyLength(result, output, openBraces[0] + 1);
        handled = true;
      } else {
        handled = AskExpanders(user, callerExpander, name, argument, result);
      }
      // An unknown macro is put back as written, with its colon restored and the brace appended.
      // It is then closed, so "{Nope}" comes out unchanged and the text around it still expands.
      if (!handled) {
        if (colon != nullptr) *colon = ':';
        output[used++] = c;
        --openCount;
      } else {
        int32_t resultLength = 0;
        if (strchr(result, '{') != nullptr) {
          // The inner expansion reads its input whole before it writes, so it can expand in place.
          if (ExpandText(result, result, kStringExpandBufferSize, user, callerExpander, depth + 1, &resultLength) !=
              ExpandResult::kDone) {
            return ExpandResult::kFailed;
          }
        } else {
          resultLength = static_cast<int32_t>(strlen(result));
        }
        // The result overwrites the macro from its opening brace on, so it must fit in what is
        // left of the buffer after that point, with one byte spare for the terminator.
        int32_t room = kStringExpandBufferSize - macroStart;
        if (resultLength >= room) {
          Log_Debug("String expansion failed for %s:%s [%d >= %d]", name, argument != nullptr ? argument : "(null)",
                    resultLength, room);
          return ExpandResult::kFailed;
        }
        memcpy(output + macroStart, result, resultLength);
        used = macroStart + resultLength;
        // A result that begins with '{' keeps its brace open: what follows completes that macro.
        if (resultLength == 0 || result[0] != '{') --openCount;
      }
    } else {
      output[used++] = c;
    }
    // Checked after every character, so the terminator written after the loop always lands inside
    // the buffer.
    if (used >= kStringExpandBufferSize) {
      Log_Debug("String expansion failed, string too large [%s]", input);
      return ExpandResult::kFailed;
    }
  }
  output[used] = 0;
  *length = used;
  // The full expansion still exists in the frame. The return tells the caller whether out received
  // all of it.
  if (capacity <= 0) return ExpandResult::kCut;
  String_CopyLength(out, output, capacity);
  return used < capacity ? ExpandResult::kDone : ExpandResult::kCut;
}

// ---- argument helpers -------------------------------------------------------------------------

// Splits text at its first ','; the rest (which may hold more commas) follows it.
bool SplitFirst(std::string_view text, std::string* first, std::string_view* rest) {
  // Example: "a,b,c" gives first "a" and rest "b,c". Text without a comma returns false and leaves
  // both outputs untouched.
  size_t comma = text.find(',');
  if (comma == std::string_view::npos) return false;
  first->assign(text.substr(0, comma));
  *rest = text.substr(comma + 1);
  return true;
}

// Example: "1,3,hello,world" gives "1", "3" and "hello,world"; only the last field may contain
// commas.
bool SplitThree(std::string_view text, std::string* first, std::string* second, std::string_view* third) {
  std::string_view rest;
  return SplitFirst(text, first, &rest) && SplitFirst(rest, second, third);
}

// Base 0: "0x10" reads as 16 and "010" as 8. Text that is not a number reads as 0.
int64_t ReadInt64(const std::string& text) { return strtoll(text.c_str(), nullptr, 0); }
uint64_t ReadUInt64(const std::string& text) { return strtoull(text.c_str(), nullptr, 0); }

// Always true, so a handler can return its result directly and thereby claim the macro.
bool CopyOut(std::string_view text, char* output, int32_t size) {
  String_CopyLengthSafe(output, size, text.data(), static_cast<int32_t>(text.size()));
  return true;
}

// An unknown operator compares as false, so the macro yields "0" rather than staying unexpanded.
template <typename T>
bool CompareByOperator(T a, const std::string& op, T b) {
  if (op == ">") return a > b;
  if (op == "<") return a < b;
  if (op == ">=") return a >= b;
  if (op == "<=") return a <= b;
  if (op == "=" || op == "==") return a == b;
  return false;
}

// The bytes of a value as they sit in memory (least significant first), upper-case hex.
bool MemoryHex(uint64_t value, int32_t byteCount, char* output, int32_t size) {
  // Example: 0x1234 with four bytes stores 34 12 00 00, which is written as "34120000".
  uint8_t bytes[8];
  for (int32_t i = 0; i < byteCount; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  String_ConvertToHex(bytes, byteCount, false, output, size);
  return true;
}

bool Is(const char* name, const char* candidate) { return String_CompareWithoutCase(name, candidate); }

// The names an expander knows, folded to lower case: every macro asks each expander in turn, so
// an unknown name must be turned away with one lookup, not a walk through every comparison.
class KeyNames {
 public:
  // Names are stored folded, so the comparison in Contains is by lower-case spelling.
  void Add(const char* name) { names_.insert(Fold(name)); }
  // Folds into a stack buffer and looks up a string_view through the transparent hash, so the
  // common miss allocates nothing. Names longer than kLongestName are turned away at once.
  bool Contains(const char* name) const {
    char folded[kLongestName + 1];
    size_t length = strlen(name);
    if (length > kLongestName) return false;
    // The bound is <= so the terminator is copied as well.
    for (size_t i = 0; i <= length; ++i) folded[i] = Lower(name[i]);
    return names_.find(std::string_view(folded, length)) != names_.end();
  }

 private:
  static constexpr size_t kLongestName = 40;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };
  static char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
  static std::string Fold(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) c = Lower(c);
    return folded;
  }
  std::unordered_set<std::string, Hash, std::equal_to<>> names_;
};

// ---- basic keys -------------------------------------------------------------------------------

bool ExpandSubCopy(std::string_view argument, char* output, int32_t size) {
  // Argument is "start,end,text", e.g. "1,3,hello" gives "el". An end of -1, or one past the
  // text's length, means the end of the text.
  std::string start;
  std::string end;
  std::string_view text;
  if (!SplitThree(argument, &start, &end, &text)) return true;
  int64_t from = ReadInt64(start);
  int64_t to = ReadInt64(end);
  auto length = static_cast<int64_t>(text.size());
  // A start outside the text, or an end before the start, still claims the macro but leaves the
  // result empty.
  if (from < 0 || from >= length) return true;
  if (to == -1 || to > length) to = length;
  if (to < from) return true;
  return CopyOut(text.substr(from, to - from), output, size);
}

// A plain argument is trimmed of tabs, carriage returns, line feeds and spaces. Any comma makes
// the first field the character set instead: "xy,xxhixy" gives "hi", and " a, b " gives "b".
bool ExpandTrim(std::string_view argument, char* output, int32_t size) {
  std::string characters = "\t\r\n ";
  std::string_view text = argument;
  std::string_view rest;
  if (SplitFirst(argument, &characters, &rest)) text = rest;
  size_t first = text.find_first_not_of(characters);
  if (first == std::string_view::npos) return true;
  size_t last = text.find_last_not_of(characters);
  return CopyOut(text.substr(first, last - first + 1), output, size);
}

// Upper and Lower change the whole copy. Capitalize and Uncapitalize change only its first
// character, so an empty argument is left as it is.
bool ExpandCase(const char* name, std::string_view argument, char* output, int32_t size) {
  CopyOut(argument, output, size);
  if (Is(name, "Upper")) return String_Upper(output);
  if (Is(name, "Lower")) return String_Lower(output);
  if (output[0] != 0) {
    char first[2] = {output[0], 0};
    if (Is(name, "Capitalize")) String_Upper(first);
    if (Is(name, "Uncapitalize")) String_Lower(first);
    output[0] = first[0];
  }
  return true;
}

// "cond,yes,no" picks one side. With a single comma, "cond,text" yields the text only when the
// condition decodes true. A condition that does not decode counts as false.
bool ExpandIf(std::string_view argument, char* output, int32_t size) {
  std::string condition;
  std::string_view choices;
  if (!SplitFirst(argument, &condition, &choices)) return true;
  bool value = false;
  String_DecodeBoolean(condition.c_str(), &value, false);
  std::string whenTrue;
  std::string_view whenFalse;
  if (!SplitFirst(choices, &whenTrue, &whenFalse)) {
    if (value) CopyOut(choices, output, size);
    return true;
  }
  return CopyOut(value ? std::string_view(whenTrue) : whenFalse, output, size);
}

// "a,op,b" compared as signed or unsigned 64-bit numbers, or as versions. In that last case the
// order reported by String_CompareVersion is tested against 0 with the same operator. A version
// pair it cannot order gives an empty result.
bool ExpandCompare(const char* name, std::string_view argument, char* output, int32_t size) {
  std::string a;
  std::string op;
  std::string_view b;
  if (!SplitThree(argument, &a, &op, &b)) return true;
  std::string right(b);
  bool holds;
  if (Is(name, "Int64Compare")) {
    holds = CompareByOperator(ReadInt64(a), op, ReadInt64(right));
  } else if (Is(name, "UInt64Compare")) {
    holds = CompareByOperator(ReadUInt64(a), op, ReadUInt64(right));
  } else {
    int32_t order = 0;
    if (!String_CompareVersion(a.c_str(), right.c_str(), &order)) return true;
    holds = CompareByOperator(order, op, 0);
  }
  return CopyOut(holds ? "1" : "0", output, size);
}

// "needle,haystack": the zero-based position of the first or last occurrence, or -1 when absent.
// For example "l,hello" gives 2 as IndexOf and 3 as LastIndexOf.
bool ExpandIndexOf(bool last, std::string_view argument, char* output, int32_t size) {
  std::string needle;
  std::string_view haystack;
  if (!SplitFirst(argument, &needle, &haystack)) return true;
  size_t found = last ? haystack.rfind(needle) : haystack.find(needle);
  String_Print(output, size, "%lld", found == std::string_view::npos ? -1LL : static_cast<long long>(found));
  return true;
}

// ---- arithmetic -------------------------------------------------------------------------------

// Selects the operation by the beginning of the text, without case; 0 when none.
char SelectOperation(const char* text) {
  // Matched by prefix, so a macro named "Add" or "Addition" both add. Basic sits before Math in
  // the chain, so SubCopy and Substring reach Basic first.
  static constexpr std::pair<const char*, char> kOperations[] = {
      {"add", '+'}, {"sub", '-'}, {"mod", '%'}, {"mul", '*'}, {"div", '/'}};
  for (const auto& [prefix, operation] : kOperations) {
    if (String_CompareBeginningWithoutCase(text, prefix)) return operation;
  }
  return 0;
}

// Two's-complement arithmetic throughout: an overflow wraps instead of being undefined, and
// INT64_MIN / -1 (which traps on x86) gives INT64_MIN, its modulo 0.
int64_t Calculate(char operation, int64_t a, int64_t b) {
  // The unsigned forms wrap modulo 2^64; for example INT64_MAX + 1 comes back as INT64_MIN.
  auto ua = static_cast<uint64_t>(a);
  auto ub = static_cast<uint64_t>(b);
  switch (operation) {
    case '+': return static_cast<int64_t>(ua + ub);
    case '-': return static_cast<int64_t>(ua - ub);
    case '*': return static_cast<int64_t>(ua * ub);
    case '/':
      if (b == 0) return 0;
      // Negation through unsigned values: INT64_MIN / -1 gives 0 - 2^63, which is 2^63 and
      // converts back to INT64_MIN, where a signed division would trap.
      if (b == -1) return static_cast<int64_t>(0 - ua);
      return a / b;
    default:
      // Anything modulo -1 is 0, so returning 0 keeps the answer while avoiding the INT64_MIN % -1
      // trap.
      if (b == 0 || b == -1) return 0;
      return a % b;
  }
}

}  // namespace

// Other modules may fill only the floor slots. A null expander empties a slot, and its
// FloorExpander then answers false.
bool String_SetDefaultExpander(int32_t position, StringExpandCallback expander) {
  Debug_Assert(IsFloorSlot(position), "Expander position is not open to other modules");
  g_floorExpanders[position].store(expander, std::memory_order_release);
  return true;
}

// Positions match the chain's indexes. For a floor slot the registered callback is returned rather
// than its FloorExpander wrapper.
StringExpandCallback String_GetDefaultExpander(int32_t position) {
  if (position < 0 || position >= kStringExpanderCount) return nullptr;
  if (IsFloorSlot(position)) return g_floorExpanders[position].load(std::memory_order_acquire);
  return kDefaultStringExpanders[position];
}

// Expands text in place within size bytes; size should cover the terminator.
bool String_Expand(char* text, int32_t size, void* user, StringExpandCallback expander) {
  Debug_CheckPointer(text);
  if (text[0] == 0) return true;
  // Text without a brace comes out as it went in, unless it is too long to expand at all.
  if (strchr(text, '{') == nullptr) {
    if (strlen(text) < static_cast<size_t>(kStringExpandBufferSize)) return true;
    Log_Debug("String expansion failed, string too large [%s]", text);
    return false;
  }
  // Expanded into a separate buffer: a failure leaves the caller's text as it was.
  std::unique_ptr<char[]> expanded(new char[kStringExpandBufferSize]);
  int32_t length = 0;
  ExpandResult result = ExpandText(text, expanded.get(), kStringExpandBufferSize, user, expander, 0, &length);
  if (result == ExpandResult::kFailed) return false;
  // True only when the whole expansion was copied into text: the copied length equals the expanded
  // length and leaves room for the terminator.
  return String_CopyLength(text, expanded.get(), size) == length && length < size;
}

bool String_ExpandDictionary(void* dictionary, void* user, StringExpandCallback expander) {
  return String_ExpandDictionaryFiltered(dictionary, nullptr, user, expander);
}

// Walks every item, descending into nested dictionaries with the same filter. String items whose
// path matches the filter are skipped. Items that fail to expand, or do not fit a full buffer,
// keep their old value, so the call always returns true.
bool String_ExpandDictionaryFiltered(void* dictionary, const char* filter, void* user, StringExpandCallback expander) {
  Debug_CheckPointer(dictionary);
  std::unique_ptr<char[]> expanded(new char[kStringExpandBufferSize]);
  void* item = nullptr;
  // One scratch buffer serves every item of this level; nested levels allocate their own.
  for (Dictionary_ItemGetFirst(dictionary, &item); item != nullptr; Dictionary_ItemGetNext(dictionary, item, &item)) {
    if (Dictionary_ItemIsContainer(dictionary, item)) {
      void* child = nullptr;
      Dictionary_ItemGetDictionaryHandle(dictionary, item, &child);
      if (child != nullptr) String_ExpandDictionaryFiltered(child, filter, user, expander);
      continue;
    }
    if (!Dictionary_ItemCompareType(dictionary, item, kDictionaryTypeString)) continue;
    const char* value = nullptr;
    int32_t valueLength = 0;
    Dictionary_ItemGetBufferPtr(dictionary, item, &value, &valueLength);
    // Only text with a macro can change; a value holding NUL bytes is data, not text, and is left
    // whole rather than cut at its first NUL.
    if (value == nullptr || memchr(value, '{', valueLength) == nullptr || memchr(value, 0, valueLength) != nullptr) {
      continue;
    }
    if (filter != nullptr) {
      char path[4096];
      Dictionary_ItemGetPath(dictionary, item, nullptr, path, sizeof path);
      if (String_CompareWildcardListWithoutCase(path, filter)) continue;
    }
    // One pass into a full-size buffer: a value that does not expand there never will, so there
    // is nothing to retry.
    std::string input(value, valueLength);
    int32_t length = 0;
    // Every macro is expanded from depth 0 against a private copy of the value, so the item's
    // buffer is replaced only after a full expansion.
    if (ExpandText(input.c_str(), expanded.get(), kStringExpandBufferSize, user, expander, 0, &length) ==
        ExpandResult::kDone) {
      Dictionary_ItemSetBuffer(dictionary, item, expanded.get(), length);
    }
  }
  return true;
}

// Handles text macros with comma-separated arguments. Random and Guid take no argument; every
// other name answers false without one, so "{Copy}" stays literal.
bool String_ExpandBasic(void* /*user*/, const char* name, const char* argument, char* output, int32_t size) {
  Debug_CheckPointer(name);
  Debug_CheckPointer(output);
  // Built once, on first use; C++ guarantees a function-local static is initialized exactly once,
  // even when several threads race.
  static const KeyNames kNames = [] {
    KeyNames names;
    for (const char* known : {"Random", "Guid", "Copy", "SubCopy", "Substring", "Replace", "FromHex", "ToHex",
                              "Int32ToHex", "UInt32ToHex", "Int64ToHex", "UInt64ToHex", "Int64Compare",
                              "UInt64Compare", "VersionCompare", "Limit", "Trim", "Upper", "Lower", "Capitalize",
                              "Uncapitalize", "IndexOf", "LastIndexOf", "If", "Equals"}) {
      names.Add(known);
    }
    return names;
  }();
  // Every macro passes through this expander, so unknown names leave after a single lookup.
  if (!kNames.Contains(name)) return false;
  if (Is(name, "Random")) {
    char random[121];
    String_Random(random, sizeof random);
    return CopyOut(random, output, size);
  }
  if (Is(name, "Guid")) {
    char guid[33];
    String_Guid(guid, sizeof guid, false);
    return CopyOut(guid, output, size);
  }
  if (argument == nullptr) return false;
  std::string_view text(argument);
  if (Is(name, "Copy")) return CopyOut(text, output, size);
  if (Is(name, "SubCopy") || Is(name, "Substring")) return ExpandSubCopy(text, output, size);
  // "find,replacement,subject": the subject is copied first, then replaced within the output
  // buffer, so its size also bounds the replaced text.
  if (Is(name, "Replace")) {
    std::string find;
    std::string replacement;
    std::string_view subject;
    if (!SplitThree(text, &find, &replacement, &subject)) return true;
    CopyOut(subject, output, size);
    String_ReplaceLength(find.c_str(), replacement.c_str(), output, size);
    return true;
  }
  // One byte is held back so the terminator always fits after the decoded bytes.
  if (Is(name, "FromHex")) {
    int32_t count = 0;
    if (size > 0) String_ConvertFromHexLength(argument, static_cast<int32_t>(text.size()), output, size - 1, &count);
    if (size > 0) output[count] = 0;
    return true;
  }
  if (Is(name, "ToHex")) {
    String_ConvertToHex(argument, static_cast<int32_t>(text.size()), false, output, size);
    return true;
  }
  // Both names read the number as signed 64-bit and keep its low four bytes. A negative such as -1
  // therefore comes out as "FFFFFFFF".
  if (Is(name, "Int32ToHex") || Is(name, "UInt32ToHex")) {
    return MemoryHex(static_cast<uint32_t>(ReadInt64(std::string(text))), 4, output, size);
  }
  if (Is(name, "Int64ToHex")) return MemoryHex(static_cast<uint64_t>(ReadInt64(std::string(text))), 8, output, size);
  if (Is(name, "UInt64ToHex")) return MemoryHex(ReadUInt64(std::string(text)), 8, output, size);
  if (Is(name, "Int64Compare") || Is(name, "UInt64Compare") || Is(name, "VersionCompare")) {
    return ExpandCompare(name, text, output, size);
  }
  // "count,text" gives the first count characters. A count of zero or less gives empty text.
  if (Is(name, "Limit")) {
    std::string count;
    std::string_view subject;
    if (!SplitFirst(text, &count, &subject)) return true;
    int64_t limit = ReadInt64(count);
    if (limit <= 0) return true;
    return CopyOut(subject.substr(0, static_cast<size_t>(limit)), output, size);
  }
  if (Is(name, "Trim")) return ExpandTrim(text, output, size);
  if (Is(name, "Upper") || Is(name, "Lower") || Is(name, "Capitalize") || Is(name, "Uncapitalize")) {
    return ExpandCase(name, text, output, size);
  }
  if (Is(name, "IndexOf")) return ExpandIndexOf(false, text, output, size);
  if (Is(name, "LastIndexOf")) return ExpandIndexOf(true, text, output, size);
  if (Is(name, "If")) return ExpandIf(text, output, size);
  if (Is(name, "Equals")) {
    std::string a;
    std::string_view b;
    if (!SplitFirst(text, &a, &b)) return true;
    return CopyOut(a == b ? "1" : "0", output, size);
  }
  return false;
}

// "{Math:op,a,b}" or "{op:a,b}" with op chosen by prefix, e.g. "{Math:mul,6,7}" gives 42. Any name
// that begins with a known prefix is taken here.
bool String_ExpandMath(void* /*user*/, const char* name, const char* argument, char* output, int32_t size) {
  Debug_CheckPointer(name);
  Debug_CheckPointer(output);
  if (argument == nullptr) return false;
  std::string_view operands(argument);
  char operation;
  if (Is(name, "Math")) {
    std::string selector;
    if (!SplitFirst(operands, &selector, &operands)) return false;
    operation = SelectOperation(selector.c_str());
  } else {
    operation = SelectOperation(name);
  }
  std::string a;
  std::string_view b;
  if (operation == 0 || !SplitFirst(operands, &a, &b)) return false;
  String_Print(output, size, "%I64d", Calculate(operation, ReadInt64(a), ReadInt64(std::string(b))));
  return true;
}

// Answers CommandLine, Time, Time60 and TimeStamp; every other name is left for later expanders.
bool String_ExpandCore(void* /*user*/, const char* name, const char* argument, char* output, int32_t size) {
  Debug_CheckPointer(name);
  Debug_CheckPointer(output);
  // With an argument, the named field or empty text. Without one, field 1 of the process command
  // line, or empty text when there is none.
  if (Is(name, "CommandLine")) {
    if (argument != nullptr) {
      if (!CommandLine_GetFieldByName(nullptr, argument, output, size) && size > 0) output[0] = 0;
      return true;
    }
    const char* commandLine = nullptr;
    const char* second = nullptr;
    CommandLine_Get(&commandLine);
    if (commandLine != nullptr && CommandLine_GetFieldPtr(commandLine, 1, &second) && second != nullptr) {
      String_CopyLength(output, second, size);
    }
    return true;
  }
  if (Is(name, "Time")) {
    String_Print(output, size, "%.0f", Time_GetCurrentEncoded());
    return true;
  }
  // Rounded down to a whole minute: 1000 becomes 960.
  if (Is(name, "Time60")) {
    auto seconds = static_cast<long long>(std::floor(Time_GetCurrentEncoded()));
    String_Print(output, size, "%lld", seconds - seconds % 60);
    return true;
  }
  if (Is(name, "TimeStamp")) {
    if (argument == nullptr) return false;
    uint8_t hour = 0, minute = 0, second = 0, month = 0, day = 0;
    int32_t year = 0;
    // A time that does not decode is written as all zeros, "00000000000000", yet still claims the
    // macro.
    if (!Time_GetDecoded(&hour, &minute, &second, &month, &day, &year,
                         static_cast<double>(ReadInt64(argument)))) {
      hour = minute = second = month = day = 0;
      year = 0;
    }
    String_Print(output, size, "%04d%02d%02d%02d%02d%02d", year, month, day, hour, minute, second);
    return true;
  }
  return false;
}

// ---- platform keys ----------------------------------------------------------------------------

namespace {

struct SpecialPathName {
  const char* name;
  SpecialPathType type;
};

// Names checked against the platform's special paths; each answer comes straight from
// Platform_GetSpecialPath, so its return decides whether the macro is handled.
constexpr SpecialPathName kSpecialPathNames[] = {
    {"ModulePath", kSpecialPathModulePath},
    {"ModuleDirectory", kSpecialPathModuleDirectory},
    {"ModuleAppPath", kSpecialPathModuleAppPath},
    {"ModuleAppDirectory", kSpecialPathModuleAppDirectory},
    {"ModuleDllPath", kSpecialPathModuleDllPath},
    {"ModuleDllDirectory", kSpecialPathModuleDllDirectory},
    {"WorkingDirectory", kSpecialPathWorkingDirectory},
    {"Temp", kSpecialPathTemp},
    {"AdminTemp", kSpecialPathAdminTemp},
    {"PipePath", kSpecialPathPipePath},
    {"ProgramFiles", kSpecialPathProgramFiles},
    {"ProgramFiles64", kSpecialPathProgramFiles64},
    {"UserStartMenu", kSpecialPathUserStartMenu},
    {"CommonStartMenu", kSpecialPathCommonStartMenu},
    {"UserHome", kSpecialPathUserHome},
    {"UserDocuments", kSpecialPathUserDocuments},
    {"UserDesktop", kSpecialPathUserDesktop},
    {"CommonDesktop", kSpecialPathCommonDesktop},
    {"UserDownloads", kSpecialPathUserDownloads},
    {"UserAppData", kSpecialPathUserAppData},
    {"UserAppDataLow", kSpecialPathUserAppDataLow},
    {"UserAppDataRoaming", kSpecialPathUserAppDataRoaming},
    {"CommonAppData", kSpecialPathCommonAppData},
    {"SystemDirectory", kSpecialPathSystemDirectory},
    {"SystemDrive", kSpecialPathSystemDrive},
};

// Fixed answers that describe how this build names and packages things.
constexpr std::pair<const char*, const char*> kConstantKeys[] = {
    {"ModuleBitness", "64"},   {"ModuleArchitecture", "x86"}, {"ToolSuffix", ""},
    {"BundleSuffix", ".app"},  {"LibraryPrefix", "lib"},      {"LibraryExtension", "dylib"},
};

// The signature shared by the platform queries that fill a text buffer; each is called with the
// caller's output buffer and size.
typedef bool (*TextQuery)(char* buffer, int32_t size);

constexpr std::pair<const char*, TextQuery> kTextQueries[] = {
    {"SystemShortName", Platform_GetShortName},
    {"SystemName", Platform_GetName},
    {"SystemVersion", Platform_GetVersion},
    {"UserName", Platform_GetUserName},
    {"UserISO639LangName", Platform_GetUserLang},
    {"UserISO3166CountryName", Platform_GetUserCountry},
};

// Every answer of an indexed query from 0 up while it succeeds, joined by ','.
template <typename Query>
std::string JoinIndexed(Query query) {
  // Stops at the first index that fails, so entries after a gap are never seen. The trailing
  // separators are stripped after the loop.
  std::string joined;
  for (int32_t index = 0;; ++index) {
    std::string piece;
    if (!query(index, &piece)) break;
    joined += piece;
    joined += ',';
  }
  while (!joined.empty() && joined.back() == ',') joined.pop_back();
  return joined;
}

// Keeps what follows the last '/' or '\\'. The title also drops everything from the last dot:
// "/opt/app/tool.bin" gives "tool.bin", then "tool". A name without a dot stays whole.
bool ExpandModuleName(const char* name, char* output, int32_t size) {
  char path[1024];
  if (!Platform_GetSpecialPath(kSpecialPathModulePath, path, sizeof path)) return false;
  std::string_view file(path);
  file = file.substr(file.find_last_of('/') == std::string_view::npos ? 0 : file.find_last_of('/') + 1);
  file = file.substr(file.find_last_of('\\') == std::string_view::npos ? 0 : file.find_last_of('\\') + 1);
  if (Is(name, "ModuleFileTitle")) file = file.substr(0, file.find_last_of('.'));
  return CopyOut(file, output, size);
}

// With an index argument, one card's type or memory. With no argument, or a List name, every card
// joined by commas.
bool ExpandVideoCards(const char* name, const char* argument, char* output, int32_t size) {
  bool memory = String_CompareBeginningWithoutCase(name, "VideoCardMemory");
  bool list = argument == nullptr || Is(name, "VideoCardTypeList") || Is(name, "VideoCardMemoryList");
  if (!list) {
    auto index = static_cast<int32_t>(strtol(argument, nullptr, 0));
    if (!memory) {
      Platform_GetVideoCardType(index, output, size);
      return true;
    }
    int64_t bytes = 0;
    if (Platform_GetVideoCardMemory(index, &bytes)) String_Print(output, size, "%lld", static_cast<long long>(bytes));
    return true;
  }
  std::string joined = JoinIndexed([memory](int32_t index, std::string* piece) {
    if (memory) {
      int64_t bytes = 0;
      if (!Platform_GetVideoCardMemory(index, &bytes)) return false;
      *piece = std::to_string(bytes);
      return true;
    }
    char type[1024];
    if (!Platform_GetVideoCardType(index, type, sizeof type)) return false;
    *piece = type;
    // A comma inside a card's type would read as a list separator, so it becomes '.'.
    std::replace(piece->begin(), piece->end(), ',', '.');
    return true;
  });
  return CopyOut(joined, output, size);
}

}  // namespace

// Names are checked in order: the special paths, the constant answers, the text queries, then the
// named cases below. Only names in kNames get past the first test.
bool String_ExpandPlatform(void* /*user*/, const char* name, const char* argument, char* output, int32_t size) {
  Debug_CheckPointer(name);
  Debug_CheckPointer(output);
  static const KeyNames kNames = [] {
    KeyNames names;
    for (const SpecialPathName& entry : kSpecialPathNames) names.Add(entry.name);
    for (const auto& entry : kConstantKeys) names.Add(entry.first);
    for (const auto& entry : kTextQueries) names.Add(entry.first);
    for (const char* known : {"ModuleLogDirectory", "ModuleFileName", "ModuleFileTitle", "ModuleElevated",
                              "SystemBitness", "ProcessId", "DiskSerial", "DiskImage", "DiskSpace", "Env",
                              "DirectXVersion", "OpenGLVersion", "VideoCardType", "VideoCardTypeList",
                              "VideoCardMemory", "VideoCardMemoryList", "SystemMemory", "CPUSpeed", "CPUCount",
                              "CPUVendor", "CPUDescription", "AntiVirusList", "AntiVirus"}) {
      names.Add(known);
    }
    return names;
  }();
  if (!kNames.Contains(name)) return false;
  // The first table whose entry matches answers; names in kNames are never handled by two tables.
  for (const SpecialPathName& entry : kSpecialPathNames) {
    if (Is(name, entry.name)) return Platform_GetSpecialPath(entry.type, output, size);
  }
  for (const auto& [key, value] : kConstantKeys) {
    if (Is(name, key)) return CopyOut(value, output, size);
  }
  for (const auto& [key, query] : kTextQueries) {
    if (Is(name, key)) return query(output, size);
  }
  if (Is(name, "ModuleLogDirectory")) return Platform_GetModuleLogDirectory(nullptr, output, size);
  if (Is(name, "ModuleFileName") || Is(name, "ModuleFileTitle")) return ExpandModuleName(name, output, size);
  if (Is(name, "ModuleElevated")) {
    bool elevated = false;
    Platform_IsElevated(&elevated);
    return CopyOut(elevated ? "1" : "0", output, size);
  }
  if (Is(name, "SystemBitness")) {
    int32_t bits = 0;
    if (Platform_GetSystemBitness(&bits)) String_Print(output, size, "%d", bits);
    return true;
  }
  if (Is(name, "ProcessId")) {
    String_Print(output, size, "%d", static_cast<int32_t>(getpid()));
    return true;
  }
  if (Is(name, "DiskSerial") || Is(name, "DiskImage")) {
    // Without a path the question is about the running program's own volume.
    char modulePath[1024] = "";
    const char* path = argument;
    if (path == nullptr) {
      if (!Platform_GetSpecialPath(kSpecialPathModulePath, modulePath, sizeof modulePath)) return false;
      path = modulePath;
    }
    return Is(name, "DiskSerial") ? Platform_GetDiskSerialFromPath(path, output, size)
                                  : Platform_GetDiskImageFromPath(path, output, size);
  }
  if (Is(name, "DiskSpace")) {
    if (argument == nullptr) return false;
    uint64_t bytes = 0;
    if (Platform_GetFreeDiskSpace(argument, &bytes)) String_Print(output, size, "%lld", static_cast<long long>(bytes));
    return true;
  }
  // No argument, or no such variable, leaves the macro unexpanded.
  if (Is(name, "Env")) return argument != nullptr && Platform_GetEnvironmentVariable(argument, output, size);
  if (Is(name, "DirectXVersion")) {
    Platform_GetDirectXVersion(output, size);
    return true;
  }
  if (Is(name, "OpenGLVersion")) {
    Platform_GetOpenGLVersion(output, size);
    return true;
  }
  // Only the four VideoCard names in kNames reach this prefix test.
  if (String_CompareBeginningWithoutCase(name, "VideoCard")) return ExpandVideoCards(name, argument, output, size);
  if (Is(name, "SystemMemory")) {
    int64_t bytes = 0;
    if (Platform_GetSystemMemory(&bytes)) String_Print(output, size, "%lld", static_cast<long long>(bytes));
    return true;
  }
  if (Is(name, "CPUSpeed") || Is(name, "CPUCount")) {
    int32_t value = 0;
    if (Is(name, "CPUSpeed") ? Platform_GetCPUSpeed(&value) : Platform_GetCPUCount(&value)) {
      String_Print(output, size, "%d", value);
    }
    return true;
  }
  if (Is(name, "CPUVendor")) {
    Platform_GetCPUVendor(output, size);
    return true;
  }
  if (Is(name, "CPUDescription")) {
    Platform_GetCPUDescription(output, size);
    return true;
  }
  // AntiVirus without an argument acts as AntiVirusList. Below, an argument is therefore always
  // present and read as an index.
  if (Is(name, "AntiVirusList") || (Is(name, "AntiVirus") && argument == nullptr)) {
    std::string joined = JoinIndexed([](int32_t index, std::string* piece) {
      char product[1024];
      if (!Platform_GetAntiVirus(index, product, sizeof product)) return false;
      *piece = product;
      return true;
    });
    return CopyOut(joined, output, size);
  }
  if (Is(name, "AntiVirus")) {
    Platform_GetAntiVirus(static_cast<int32_t>(strtol(argument, nullptr, 0)), output, size);
    return true;
  }
  return false;
}
