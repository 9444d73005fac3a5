// libFuzzer target for command-line fields: the first line of the input is a switch name, the
// rest a command line. Every field the count promises can be found, lies inside the text and
// copies into buffers of every size; switches are read by name; the argument vector built from the
// text holds the same fields; the process's command line takes any text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/cmdline.h"
#include "fuzz/fuzz-support.h"

namespace {

// Inputs run up to twice the process buffer size, so lines longer than kCommandLineSize reach the
// cutting checks below.
constexpr size_t kMaxInput = 2 * kCommandLineSize;

// Checks one field the count promised: its boundary must lie inside the text, and its pointer must
// sit at or before the boundary's start.
void CheckField(const char* text, int32_t index) {
  const char* textEnd = text + strlen(text);
  const char* start = nullptr;
  const char* end = nullptr;
  int32_t seen = -1;
  FuzzCheck(CommandLine_GetFieldBoundary(text, index, &seen, &start, &end), "a counted field is found");
  FuzzCheck(start >= text && end >= start && end <= textEnd, "a field lies inside the text");
  const char* pointer = nullptr;
  FuzzCheck(CommandLine_GetFieldPtr(text, index, &pointer), "a counted field has a pointer");
  FuzzCheck(pointer >= text && pointer <= start, "a field pointer lies at or before its start");
  // Each size in kFuzzOutputSizes is tried, including ones too small for the field; a cleaned copy
  // may be shorter than the field's span but never longer.
  for (int32_t size : kFuzzOutputSizes) {
    FuzzOutput field(size);
    CommandLine_GetField(text, index, field.data(), size);
    std::string_view copied = field.Text("CommandLine_GetField");
    FuzzCheck(copied.size() <= static_cast<size_t>(end - start), "a cleaned field is no longer than its span");
    FuzzOutput name(size);
    CommandLine_GetFieldName(pointer, name.data(), size);
    name.Text("CommandLine_GetFieldName");
    FuzzOutput value(size);
    CommandLine_GetFieldValue(pointer, value.data(), size);
    value.Text("CommandLine_GetFieldValue");
  }
  const char* value = nullptr;
  // When a value pointer exists, it lies strictly after the field pointer and not past the
  // terminating NUL.
  if (CommandLine_GetFieldValuePtr(pointer, &value)) FuzzCheck(value > pointer && value <= textEnd, "value pointer");
}

// Counts the fields and checks each one, then asks for the index one past the count, which must
// fail and leave start and end null.
void CheckText(const char* text, const char* name) {
  int32_t count = 0;
  CommandLine_GetFieldCount(text, &count);
  FuzzCheck(count >= 0 && count <= kCommandLineMaxFields, "field count within the limit");
  for (int32_t index = 0; index < count; ++index) CheckField(text, index);
  const char* start = nullptr;
  const char* end = nullptr;
  // The seen output is passed as nullptr here.
  FuzzCheck(!CommandLine_GetFieldBoundary(text, count, nullptr, &start, &end), "no field past the count");
  FuzzCheck(start == nullptr && end == nullptr, "a missing field clears the boundary");

  for (int32_t size : kFuzzOutputSizes) {
    FuzzOutput value(size);
    CommandLine_GetFieldByName(text, name, value.data(), size);
    value.Text("CommandLine_GetFieldByName");
  }
  CommandLine_IsFieldSet(text, name);

  // The vector built from the text must hold one entry per counted field plus a null terminator,
  // and rejoining it must fit every output size.
  int32_t argumentCount = 0;
  char** vector = nullptr;
  if (Arguments_Build(text, &argumentCount, &vector)) {
    FuzzCheck(argumentCount == count, "the argument vector holds every field");
    FuzzCheck(vector[argumentCount] == nullptr, "the argument vector ends with a null");
    for (int32_t size : kFuzzOutputSizes) {
      FuzzOutput line(size);
      CommandLine_Build(argumentCount, vector, line.data(), size);
      line.Text("CommandLine_Build");
    }
    Arguments_Free(&argumentCount, &vector);
  }
  // This runs whether or not the build succeeded, so a failed build must leave the count at 0 and
  // the vector null, just as Arguments_Free must.
  FuzzCheck(argumentCount == 0 && vector == nullptr, "freed vector cleared");
}

// Works on the process-wide command line rather than a passed text; each path ends with
// CommandLine_Remove, pairing every Init.
void CheckProcessCommandLine(const char* text) {
  CommandLine_Init(text);
  const char* current = nullptr;
  CommandLine_Get(&current);
  FuzzCheck(current != nullptr && strlen(current) < static_cast<size_t>(kCommandLineSize), "process line is cut");
  int32_t count = 0;
  // A null text makes the count read the process line set just above.
  CommandLine_GetFieldCount(nullptr, &count);
  CommandLine_Append(text);
  CommandLine_Get(&current);
  FuzzCheck(strlen(current) < static_cast<size_t>(kCommandLineSize), "appended process line is cut");
  CommandLine_Remove();
}

// The input's bytes as UTF-16 units (a wide command line), in a block of exactly their size.
void CheckUtf16CommandLine(std::string_view input) {
  // The bytes are taken raw in native order; an odd trailing byte is dropped. For example, 5 bytes
  // give 2 units plus the terminator in the third slot.
  size_t units = input.size() / 2;
  std::unique_ptr<char16_t[]> wide(new char16_t[units + 1]);
  memcpy(wide.get(), input.data(), units * 2);
  wide[units] = 0;
  CommandLine_InitUtf16(wide.get());
  const char* current = nullptr;
  CommandLine_Get(&current);
  FuzzCheck(strlen(current) < static_cast<size_t>(kCommandLineSize), "converted process line is cut");
  CommandLine_Remove();
}

}  // namespace

// The name and line start as defaults that FuzzSplit may replace. FuzzText gives NUL-terminated
// copies, while the UTF-16 check takes the whole input, newline included.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view name = "name";
  std::string_view line = input;
  FuzzSplit(input, '\n', &name, &line);
  FuzzText nameText(name);
  FuzzText lineText(line);
  CheckText(lineText.c_str(), nameText.c_str());
  CheckProcessCommandLine(lineText.c_str());
  CheckUtf16CommandLine(input);
  return 0;
}
