// The process's command line kept as one text (with its argument vector), and the reader of
// fields and "--name=value" switches from it or from any text written in the same syntax.
//
// Field syntax: fields are separated by blanks (characters 1-32). A field that opens with a quote
// runs to the matching unescaped quote, without the quotes. In any other field "=" directly followed
// by a quote opens a quoted value that ends the field right after its closing quote (the quotes stay
// in the field). Inside quotes a backslash escapes the next character.
#include "core/cmdline.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "core/str.h"
#include "core/strw.h"

namespace {

char g_command_line[kCommandLineSize];
int32_t g_argc = 0;
char** g_argv = nullptr;
// A vector built from a text belongs to us; one handed over by the program's entry does not.
bool g_argvOwned = false;

struct FieldSpan {
  const char* start;
  const char* end;
  // Quoted as a whole with double quotes: the span starts just after the opening quote.
  bool doubleQuoted;
};

enum class ScanState { kBetween, kInField, kAfterEquals, kInQuotedValue, kInQuotedField };

bool IsBlank(char c) {
  const unsigned char code = static_cast<unsigned char>(c);
  return code >= 1 && code <= 32;
}

bool IsQuote(char c) {
  return c == '"' || c == '\'';
}

const char* TextOrCommandLine(const char* text) {
  return text != nullptr ? text : g_command_line;
}

// The one field scanner: hands each field to visit in order until visit returns false or the
// field limit is reached; returns the number of fields handed over.
template <typename Visit>
int32_t ScanFields(const char* text, Visit visit) {
  ScanState state = ScanState::kBetween;
  char quote = 0;
  bool escaped = false;
  const char* start = nullptr;
  int32_t count = 0;
  auto finish = [&](const char* end) {
    const bool doubleQuoted = state == ScanState::kInQuotedField && quote == '"';
    state = ScanState::kBetween;
    ++count;
    return visit(FieldSpan{start, end, doubleQuoted}) && count < kCommandLineMaxFields;
  };
  for (const char* cursor = text;; ++cursor) {
    const char c = *cursor;
    if (c == 0) {
      // An open field (an unterminated quote too) ends with the text.
      if (state != ScanState::kBetween) finish(cursor);
      return count;
    }
    switch (state) {
      case ScanState::kBetween:
        if (IsBlank(c)) break;
        if (IsQuote(c)) {
          quote = c;
          escaped = false;
          start = cursor + 1;
          state = ScanState::kInQuotedField;
        } else {
          start = cursor;
          state = c == '=' ? ScanState::kAfterEquals : ScanState::kInField;
        }
        break;
      case ScanState::kInField:
        if (IsBlank(c)) {
          if (!finish(cursor)) return count;
        } else if (c == '=') {
          state = ScanState::kAfterEquals;
        }
        break;
      case ScanState::kAfterEquals:
        if (IsQuote(c)) {
          quote = c;
          escaped = false;
          state = ScanState::kInQuotedValue;
        } else if (IsBlank(c)) {
          if (!finish(cursor)) return count;
        } else {
          state = ScanState::kInField;
        }
        break;
      case ScanState::kInQuotedValue:
      case ScanState::kInQuotedField:
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == quote) {
          // A quoted value keeps its closing quote; a quoted field does not.
          if (!finish(state == ScanState::kInQuotedValue ? cursor + 1 : cursor)) return count;
        }
        break;
    }
  }
}

bool FindField(const char* text, int32_t index, int32_t* count, FieldSpan* found) {
  bool present = false;
  const int32_t seen = ScanFields(TextOrCommandLine(text), [&](const FieldSpan& span) {
    if (index-- != 0) return true;
    *found = span;
    present = true;
    return false;
  });
  if (count != nullptr) *count = seen;
  return present;
}

// Copies a span cut at size - 1 and terminated; nothing is written to a zero-size buffer.
bool CopySpan(std::string_view span, char* out, int32_t size) {
  if (size < 1) return false;
  const size_t length = std::min(span.size(), static_cast<size_t>(size - 1));
  String_CopyLengthSafe(out, size, span.data(), static_cast<int32_t>(length));
  return true;
}

bool HasSwitchPrefix(const char* field) {
  return field[0] == '-' && field[1] == '-';
}

}  // namespace

// ---- Process command line -------------------------------------------------------------------

bool Arguments_Init(int32_t argc, char** argv) {
  Debug_Assert(!g_argv, "Command line already initialized");
  Debug_CheckPointer(argv);
  g_argc = argc;
  g_argv = argv;
  g_argvOwned = false;
  CommandLine_Build(argc, argv, g_command_line, sizeof(g_command_line));
  return true;
}

bool Arguments_Get(int32_t* argc, char*** argv) {
  Debug_CheckPointer(argc);
  Debug_CheckPointer(argv);
  *argc = g_argc;
  *argv = g_argv;
  return true;
}

bool Arguments_Remove() {
  Debug_Assert(g_argv, "Command line not initialized");
  if (g_argvOwned) Arguments_Free(&g_argc, &g_argv);
  g_argc = 0;
  g_argv = nullptr;
  g_argvOwned = false;
  return true;
}

bool CommandLine_Init(const char* text) {
  Debug_Assert(!g_argv, "Command line already initialized");
  // Null keeps the current text, so a forked child can rebuild its vector from what it inherited.
  if (text != nullptr && text != g_command_line) String_CopyLength(g_command_line, text, sizeof(g_command_line));
  if (!Arguments_Build(g_command_line, &g_argc, &g_argv)) {
    // A text without fields still marks the command line as set, so removal stays balanced.
    g_argc = 0;
    g_argv = new char*[1]{nullptr};
  }
  g_argvOwned = true;
  return true;
}

bool CommandLine_InitUtf16(const char16_t* text) {
  Debug_CheckPointer(text);
  char converted[kCommandLineSize] = "";
  StringUtf16_CopyToUtf8(converted, text, sizeof(converted));
  converted[sizeof(converted) - 1] = 0;
  return CommandLine_Init(converted);
}

bool CommandLine_Remove() {
  Debug_Assert(g_argv, "Command line not initialized");
  // A borrowed vector is the program's own; only a vector we built is freed.
  if (g_argvOwned) {
    Arguments_Free(&g_argc, &g_argv);
  }
  g_argc = 0;
  g_argv = nullptr;
  g_argvOwned = false;
  return true;
}

bool CommandLine_Get(const char** out) {
  Debug_CheckPointer(out);
  *out = g_command_line;
  return true;
}

bool CommandLine_Append(const char* text) {
  Debug_CheckPointer(text);
  const size_t length = std::strlen(g_command_line);
  if (length > 0 && !IsBlank(g_command_line[length - 1])) {
    String_CatLength(g_command_line, " ", sizeof(g_command_line));
  }
  String_CatLength(g_command_line, text, sizeof(g_command_line));
  return true;
}

// ---- Building -------------------------------------------------------------------------------

bool CommandLine_Build(int32_t argc, char* const* argv, char* buffer, int32_t size) {
  if (size <= 0) return false;
  Debug_CheckPointer(buffer);
  if (argc > 0) Debug_CheckPointer(argv);
  std::string line;
  for (int32_t i = 0; i < argc; ++i) {
    const std::string_view argument = argv[i] != nullptr ? argv[i] : "";
    if (argument.empty()) continue;
    if (!line.empty()) line += ' ';
    const bool hasBlank = std::any_of(argument.begin(), argument.end(), IsBlank);
    if (hasBlank) line += '"';
    line += argument;
    if (hasBlank) line += '"';
  }
  CopySpan(line, buffer, size);
  return true;
}

bool Arguments_Build(const char* text, int32_t* count, char*** vector) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(count);
  Debug_CheckPointer(vector);
  *count = 0;
  *vector = nullptr;
  std::vector<std::string_view> fields;
  ScanFields(text, [&](const FieldSpan& span) {
    fields.emplace_back(span.start, static_cast<size_t>(span.end - span.start));
    return true;
  });
  if (fields.empty()) return false;
  char** built = new char*[fields.size() + 1];
  for (size_t i = 0; i < fields.size(); ++i) {
    built[i] = new char[fields[i].size() + 1];
    CopySpan(fields[i], built[i], static_cast<int32_t>(fields[i].size() + 1));
  }
  built[fields.size()] = nullptr;
  *count = static_cast<int32_t>(fields.size());
  *vector = built;
  return true;
}

bool Arguments_Free(int32_t* count, char*** vector) {
  Debug_CheckPointer(count);
  Debug_CheckPointer(vector);
  if (*vector != nullptr) {
    for (int32_t i = 0; i < *count; ++i) delete[] (*vector)[i];
    delete[] *vector;
  }
  *count = 0;
  *vector = nullptr;
  return true;
}

// ---- Reading --------------------------------------------------------------------------------

bool CommandLine_GetFieldCount(const char* text, int32_t* count) {
  Debug_CheckPointer(count);
  *count = ScanFields(TextOrCommandLine(text), [](const FieldSpan&) { return true; });
  return *count > 0;
}

bool CommandLine_GetFieldBoundary(const char* text, int32_t index, int32_t* count, const char** start,
                                  const char** end) {
  Debug_CheckPointer(start);
  Debug_CheckPointer(end);
  *start = nullptr;
  *end = nullptr;
  FieldSpan span{};
  if (!FindField(text, index, count, &span)) return false;
  *start = span.start;
  *end = span.end;
  return true;
}

bool CommandLine_GetFieldPtr(const char* text, int32_t index, const char** start) {
  Debug_CheckPointer(start);
  *start = nullptr;
  FieldSpan span{};
  if (!FindField(text, index, nullptr, &span)) return false;
  *start = span.doubleQuoted ? span.start - 1 : span.start;
  return true;
}

bool CommandLine_GetField(const char* text, int32_t index, char* out, int32_t size) {
  Debug_CheckPointer(out);
  if (size > 0) out[0] = 0;
  FieldSpan span{};
  if (!FindField(text, index, nullptr, &span)) return false;
  return CommandLine_GetFieldCleanAndCopy(span.start, span.end, out, size);
}

bool CommandLine_GetFieldCleanAndCopy(const char* start, const char* end, char* out, int32_t size) {
  Debug_CheckPointer(start);
  Debug_CheckPointer(end);
  Debug_CheckPointer(out);
  if (size < 1) return false;
  std::string_view span(start, end > start ? static_cast<size_t>(end - start) : 0);
  // Only a double-quoted span takes the shell's escapes out.
  const bool unescape = !span.empty() && span.front() == '"';
  if (span.size() >= 2 && IsQuote(span.front()) && span.back() == span.front()) {
    span = span.substr(1, span.size() - 2);
  }
  int32_t written = 0;
  for (size_t i = 0; i < span.size() && written < size - 1; ++i) {
    if (unescape && span[i] == '\\' && i + 1 < span.size() && span[i + 1] != 0 &&
        std::strchr("\"$\\`", span[i + 1]) != nullptr) {
      ++i;
    }
    out[written++] = span[i];
  }
  out[written] = 0;
  return true;
}

bool CommandLine_GetFieldByName(const char* text, const char* name, char* out, int32_t size) {
  Debug_CheckPointer(name);
  Debug_CheckPointer(out);
  if (size > 0) out[0] = 0;
  const size_t nameLength = std::strlen(name);
  bool found = false;
  bool copied = false;
  ScanFields(TextOrCommandLine(text), [&](const FieldSpan& span) {
    const size_t fieldLength = static_cast<size_t>(span.end - span.start);
    if (fieldLength < nameLength + 3 || !HasSwitchPrefix(span.start) || span.start[2 + nameLength] != '=' ||
        !String_CompareLengthWithoutCase(span.start + 2, name, static_cast<int32_t>(nameLength))) {
      return true;
    }
    found = true;
    copied = CommandLine_GetFieldCleanAndCopy(span.start + 3 + nameLength, span.end, out, size);
    return false;
  });
  return found && copied;
}

bool CommandLine_GetFieldName(const char* field, char* out, int32_t size) {
  Debug_CheckPointer(field);
  Debug_CheckPointer(out);
  if (size > 0) out[0] = 0;
  if (!HasSwitchPrefix(field)) return false;
  const char* name = field + 2;
  const char* stop = name;
  while (*stop != 0 && *stop != '=' && !IsBlank(*stop)) ++stop;
  CopySpan(std::string_view(name, static_cast<size_t>(stop - name)), out, size);
  return true;
}

bool CommandLine_GetFieldValue(const char* field, char* out, int32_t size) {
  Debug_CheckPointer(field);
  Debug_CheckPointer(out);
  if (size > 0) out[0] = 0;
  const char* value = nullptr;
  if (!CommandLine_GetFieldValuePtr(field, &value)) return false;
  return CommandLine_GetFieldCleanAndCopy(value, value + std::strlen(value), out, size);
}

bool CommandLine_GetFieldValuePtr(const char* field, const char** value) {
  Debug_CheckPointer(field);
  Debug_CheckPointer(value);
  *value = nullptr;
  const char* equals = std::strchr(HasSwitchPrefix(field) ? field + 2 : field, '=');
  if (equals == nullptr) return false;
  *value = equals + 1;
  return true;
}

bool CommandLine_IsFieldSet(const char* text, const char* name) {
  Debug_CheckPointer(name);
  text = TextOrCommandLine(text);
  const size_t nameLength = std::strlen(name);
  // A plain text search, so an occurrence inside a quoted value counts as well.
  for (const char* cursor = text; *cursor != 0; ++cursor) {
    if (cursor - text < 2 || cursor[-1] != '-' || cursor[-2] != '-') continue;
    if (!String_CompareLengthWithoutCase(cursor, name, static_cast<int32_t>(nameLength))) continue;
    const char after = cursor[nameLength];
    if (after == 0 || after == ' ' || after == '"' || after == '=') return true;
  }
  return false;
}
