// libFuzzer target for path texts: repair (Path_Fix under every flag word, in buffers of every
// size), resolution of '~', taking paths apart, file URLs and the path macros. Results stay inside
// the caller's buffers and are terminated; a repaired path holds no run of separators; a resolved
// path keeps the caller's ending; an absolute path survives the trip through a file URL.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/file.h"
#include "fuzz/fuzz-support.h"

namespace {

constexpr size_t kMaxInput = 4 * kPathMaxSize;
constexpr uint32_t kAllFixFlags = 0xF;

// The text in a buffer of exactly size bytes, cut to fit as a caller's path buffer would hold it.
FuzzBytes PathBuffer(std::string_view text, int32_t size) {
  FuzzBytes buffer(static_cast<size_t>(size));
  size_t length = std::min(text.size(), static_cast<size_t>(size - 1));
  memcpy(buffer.data(), text.data(), length);
  buffer.data()[length] = 0;
  return buffer;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

void CheckFix(std::string_view text, uint32_t flags) {
  FuzzBytes fixed = PathBuffer(text, kPathMaxSize);
  FuzzCheck(Path_Fix(fixed.data(), kPathMaxSize, flags), "Path_Fix with a full buffer");
  FuzzCheck(memchr(fixed.data(), 0, kPathMaxSize) != nullptr, "Path_Fix result terminated");
  // A run of separators becomes its last one.
  for (const char* c = fixed.data(); c[0] != 0; ++c) {
    FuzzCheck(!(IsSeparator(c[0]) && IsSeparator(c[1])), "no two separators in a row", fixed.data());
  }
  for (int32_t size : kFuzzOutputSizes) {
    if (size < 1) continue;
    FuzzBytes small = PathBuffer(text, size);
    Path_Fix(small.data(), size, flags);
    FuzzCheck(memchr(small.data(), 0, static_cast<size_t>(size)) != nullptr, "Path_Fix in a small buffer");
  }
}

// A resolved path ends with a separator exactly when the caller wrote one (a '~' path aside: its
// home directory decides what the text begins with); the root of an absolute path always stays.
void CheckResolveEnding(const char* path) {
  size_t length = strlen(path);
  if (length == 0 || length >= kPathMaxSize / 2 || path[0] == '~') return;
  char resolved[kPathMaxSize];
  Path_Resolve(path, resolved, sizeof(resolved));
  if (strcmp(resolved, "/") == 0) return;
  size_t resolvedLength = strlen(resolved);
  bool endsWithSeparator = resolvedLength > 0 && IsSeparator(resolved[resolvedLength - 1]);
  FuzzCheck(endsWithSeparator == IsSeparator(path[length - 1]), "resolved path keeps the caller's ending", resolved);
}

void CheckOutputs(const char* path) {
  for (int32_t size : kFuzzOutputSizes) {
    FuzzOutput resolved(size);
    FuzzCheck(Path_Resolve(path, resolved.data(), size), "Path_Resolve is always true");
    resolved.Text("Path_Resolve");
    FuzzOutput directory(size);
    Path_ParseDirectory(path, directory.data(), size);
    directory.Text("Path_ParseDirectory");
    FuzzOutput name(size);
    Path_ParseFilename(path, name.data(), size);
    name.Text("Path_ParseFilename");
    FuzzOutput title(size);
    Path_ParseFilenameWithoutExtension(path, title.data(), size);
    title.Text("Path_ParseFilenameWithoutExtension");
    FuzzOutput extension(size);
    Path_ParseExtension(path, size % 2 == 0, extension.data(), size);
    extension.Text("Path_ParseExtension");
    FuzzOutput url(size);
    Path_ConvertToURL(path, url.data(), size);
    url.Text("Path_ConvertToURL");
    FuzzOutput fromUrl(size);
    Path_ConvertFromURL(path, fromUrl.data(), size);
    fromUrl.Text("Path_ConvertFromURL");
  }
}

void CheckPointers(const FuzzText& text) {
  const char* path = text.c_str();
  const char* end = path + strlen(path);
  const char* name = nullptr;
  Path_ParseFilenamePtr(path, &name);
  FuzzCheck(name >= path && name <= end, "file name points into the path");
  for (bool includeDot : {false, true}) {
    const char* extension = nullptr;
    if (Path_ParseExtensionPtr(path, includeDot, &extension)) {
      FuzzCheck(extension >= path && extension <= end, "extension points into the path");
    }
  }
  FuzzCheck(Path_Compare(path, path, false) && Path_Compare(path, path, true), "a path equals itself");
  Path_IsAbsolute(path);
  for (bool (*remove)(char*) : {Path_RemoveExtension, Path_RemoveFilename, Path_RemoveDirectory}) {
    FuzzText copy{std::string_view(path)};
    remove(copy.data());
    FuzzCheck(strlen(copy.c_str()) <= strlen(path), "removing a part never lengthens the path");
  }
}

// An absolute path of one leading separator comes back from its file URL as it was.
void CheckUrlRoundTrip(const char* path) {
  size_t length = strlen(path);
  if (length == 0 || length >= kPathMaxSize - 16 || path[0] != '/' || path[1] == '/' || path[1] == '\\' ||
      strchr(path, '\\') != nullptr) {
    return;
  }
  char url[kPathMaxSize + 16];
  Path_ConvertToURL(path, url, sizeof(url));
  char back[kPathMaxSize];
  FuzzCheck(Path_ConvertFromURL(url, back, sizeof(back)), "a file URL converts back", url);
  FuzzCheck(strcmp(back, path) == 0, "an absolute path survives its file URL", url);
}

void CheckMacros(std::string_view text) {
  static const char* const kNames[] = {"PathSlash", "PathParse", "PathFix", "PathJoin", "PathToUrl", "PathFromUrl"};
  static const char* const kParseKinds[] = {"dir,", "name,", "title,", "extension,", "extensionWithDot,"};
  // The expansion engine empties the output before it asks an expander.
  auto expand = [](const char* name, const char* argument, int32_t size) {
    FuzzOutput out(size);
    if (size > 0) out.data()[0] = 0;
    Path_ExpandKey(nullptr, name, argument, out.data(), size);
    out.Text(name);
  };
  FuzzText argument(text);
  for (const char* name : kNames) {
    for (int32_t size : kFuzzOutputSizes) expand(name, argument.c_str(), size);
  }
  for (const char* kind : kParseKinds) {
    FuzzText parse(std::string(kind) + std::string(text));
    for (int32_t size : kFuzzOutputSizes) expand("PathParse", parse.c_str(), size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  FuzzText text(data, size);
  std::string_view path(text.c_str());
  for (uint32_t flags = 0; flags <= kAllFixFlags; ++flags) CheckFix(path, flags);
  CheckOutputs(text.c_str());
  CheckResolveEnding(text.c_str());
  CheckPointers(text);
  CheckUrlRoundTrip(text.c_str());
  CheckMacros(path);
  return 0;
}
