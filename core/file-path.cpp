// Path texts: every path the core hands to the file system goes through Path_Resolve or Path_Fix
// here first, so '~', '\' and dot segments mean the same thing everywhere.
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "core/core.h"
#include "core/file.h"
#include "core/linux/platform-paths.h"
#include "core/str.h"

namespace {

// ':' also ends a name, so "C:x" splits into "C:" and "x"; for normalising only '/' and '\'
// separate.
bool PathText_IsSeparator(char c) { return c == '/' || c == '\\'; }
bool PathText_IsNameBreak(char c) { return c == '/' || c == '\\' || c == ':'; }

// Offset of the file-name part: after the last '/', '\' or ':'.
size_t PathText_FilenameOffset(std::string_view path) {
  // "a/b.txt" gives 2 and "name" gives 0; a path ending in a separator gives its length, an empty
  // name.
  size_t found = path.find_last_of("/\\:");
  return found == std::string_view::npos ? 0 : found + 1;
}

// Copies text into a caller buffer, cut to its size.
void PathText_CopyOut(std::string_view text, char* out, int32_t size) {
  // Nothing is written when size is 0 or less; otherwise at most size - 1 characters and a
  // terminator, and memmove allows the text to overlap out.
  if (size <= 0) return;
  size_t count = std::min(text.size(), static_cast<size_t>(size - 1));
  memmove(out, text.data(), count);
  out[count] = 0;
}

// The normaliser behind Path_Fix. The output is built apart from the input and copied back, so
// reading ahead never sees text already rewritten. A prefix that no dot-dot may remove is
// tracked: the root separator of an absolute path, or the kept leading "../" groups.
class PathNormaliser {
 public:
  PathNormaliser(std::string_view text, int32_t size, uint32_t flags)
      : input_(text), size_(size), flags_(flags) {
    // Unless backslashes are kept they become '/' before any rule sees them, so the output holds
    // only '/'.
    if (!(flags_ & kPathFixKeepBackslashes)) {
      for (char& c : input_) {
        if (c == '\\') c = '/';
      }
    }
  }

  std::string Run() {
    size_t position = 0;
    // Kept groups are looked for only when size is at least 4, room for one "../" and a
    // terminator; when groups were kept, position is past them and no root is looked for.
    if ((flags_ & kPathFixKeepParentGroups) && size_ >= 4) position = KeepParentGroups();
    if (position == 0 && !input_.empty() && PathText_IsSeparator(input_[0]) && size_ >= 2) {
      // An absolute path keeps its root: a run of leading separators becomes its last one.
      while (position + 1 < input_.size() && PathText_IsSeparator(input_[position + 1])) position++;
      // For "//a" position stops at the second '/', output is "/" and reading goes on at 'a'.
      output_.push_back(input_[position]);
      position++;
      prefixLength_ = 1;
    }
    while (position < input_.size() && !Full()) position = Step(position);
    Finish();
    return output_;
  }

 private:
  bool Full() const { return static_cast<int32_t>(output_.size()) >= size_ - 1; }
  // Empty means nothing beyond the protected prefix, so a root or kept groups alone still count as
  // empty.
  bool OutputEmpty() const { return output_.size() == prefixLength_; }
  int32_t PlacesLeft() const { return size_ - static_cast<int32_t>(output_.size()); }
  char At(size_t position) const { return position < input_.size() ? input_[position] : 0; }
  // Only a whole segment counts: "..a" is a name, while ".." at the end or before a separator is a
  // step up.
  bool IsDotDotAt(size_t position) const {
    return At(position) == '.' && At(position + 1) == '.' &&
           (position + 2 == input_.size() || PathText_IsSeparator(At(position + 2)));
  }
  char Separator() const { return '/'; }

  // Moves each leading "../" into the output as protected prefix; "../../x" leaves output
  // "../../", prefixLength_ 6 and position 6. It stops after a group written with fewer than 7
  // places left before it, that is fewer than 4 after.
  size_t KeepParentGroups() {
    size_t position = 0;
    while (At(position) == '.' && At(position + 1) == '.' && PathText_IsSeparator(At(position + 2))) {
      int32_t placesBefore = PlacesLeft();
      AppendParentGroup(At(position + 2));
      position += 3;
      if (placesBefore < 7) break;
    }
    prefixLength_ = output_.size();
    return position;
  }

  void AppendParentGroup(char separator) {
    output_ += "..";
    output_.push_back((flags_ & kPathFixKeepBackslashes) ? separator : Separator());
  }

  // Handles the input from position on and returns where to go on.
  size_t Step(size_t position) {
    char c = input_[position];
    if (PathText_IsSeparator(c)) return StepSeparator(position);
    bool segmentStart = position == 0 || PathText_IsSeparator(input_[position - 1]);
    if (segmentStart && IsDotDotAt(position)) return StepDotDot(position + 2);
    // A leading "./" of a relative path is dropped: "./a" becomes "a".
    if (segmentStart && OutputEmpty() && c == '.' && PathText_IsSeparator(At(position + 1))) {
      return position + 2;
    }
    output_.push_back(c);
    return position + 1;
  }

  size_t StepSeparator(size_t position) {
    // Nothing written yet (or only the root or kept groups): a separator here would turn a
    // relative path into an absolute one, or double the root.
    if (output_.empty() || PathText_IsSeparator(output_.back())) return position + 1;
    char next = At(position + 1);
    // Runs of separators collapse: every one but the last is skipped.
    if (PathText_IsSeparator(next)) return position + 1;
    // "/./" is skipped up to its second separator, which is handled next: "a/./b" gives "a/b".
    if (next == '.' && PathText_IsSeparator(At(position + 2))) {
      return OutputEmpty() ? position + 3 : position + 2;
    }
    // A final "/." keeps only the separator: "a/." becomes "a/", which Finish may trim.
    if (next == '.' && position + 2 == input_.size() && !OutputEmpty()) {
      output_.push_back(input_[position]);
      return input_.size();
    }
    if (IsDotDotAt(position + 1)) return StepDotDot(position + 3);
    output_.push_back(input_[position]);
    return position + 1;
  }

  // A dot-dot segment ends before position; cut the output back to its last separator.
  size_t StepDotDot(size_t position) {
    // The cut must lie where removal is allowed: "a/b/.." cuts "a/b" back to "a", while the '/' at
    // index 0 of an absolute path is never cut.
    size_t cut = output_.find_last_of("/\\");
    if (cut != std::string::npos && cut >= prefixLength_ && cut > 0) {
      output_.resize(cut);
    } else if (prefixLength_ > 0 && output_.size() == prefixLength_ && output_[0] == '.') {
      // Nothing left above the kept parent groups: the dot-dot becomes one more of them.
      if (PlacesLeft() >= 4) {
        AppendParentGroup(Separator());
        prefixLength_ = output_.size();
      }
    } else {
      // Otherwise the output falls back to the protected prefix: "a/.." becomes empty, "/.." stays
      // "/", and without kept groups "../a" loses its dot-dot and becomes "a".
      output_.resize(prefixLength_);
    }
    // The separator after a dot-dot that emptied the output is skipped, so "a/../b" gives "b" and
    // not "/b".
    if (position < input_.size() && OutputEmpty()) position++;
    return position;
  }

  void Finish() {
    bool endsWithSeparator = !output_.empty() && PathText_IsSeparator(output_.back());
    if (flags_ & kPathFixTrailingSeparator) {
      // A separator is added only with at least 3 places left; an empty result becomes "./", or
      // just "." when exactly 3 remain, so "a/.." with a trailing separator asked for gives "./".
      if (!endsWithSeparator && PlacesLeft() >= 3) {
        if (output_.empty()) {
          output_ = PlacesLeft() == 3 ? "." : "./";
        } else {
          output_.push_back(Separator());
        }
      }
    } else if ((flags_ & kPathFixNoTrailingSeparator) && endsWithSeparator && output_.size() > 1) {
      // The root of an absolute path is never removed: "/" stays "/".
      output_.pop_back();
    }
  }

  // Working copy of the input after backslash conversion; size_ is the caller's buffer size,
  // terminator included.
  std::string input_;
  int32_t size_;
  uint32_t flags_;
  std::string output_;
  // Length of the output head no dot-dot may remove: 1 for a root, the kept groups' length, or 0.
  size_t prefixLength_ = 0;
};

// Splits "first,rest" at the first ','; false when there is no ','.
bool PathText_SplitFirst(std::string_view text, std::string* first, std::string* rest) {
  size_t comma = text.find(',');
  if (comma == std::string_view::npos) return false;
  *first = std::string(text.substr(0, comma));
  *rest = std::string(text.substr(comma + 1));
  return true;
}

// Takes "kind,path"; without a comma, or with an unknown kind, out is left as it was. Kinds are
// matched without case.
void PathText_ExpandParse(const char* argument, char* out, int32_t size) {
  std::string kind, path;
  if (!PathText_SplitFirst(argument, &kind, &path)) return;
  auto is = [&kind](const char* name) { return String_CompareWithoutCase(kind.c_str(), name); };
  if (is("dir") || is("directory")) {
    Path_ParseDirectory(path.c_str(), out, size);
  } else if (is("name") || is("filename")) {
    Path_ParseFilename(path.c_str(), out, size);
  } else if (is("nameWithoutExtension") || is("filenameWithoutExtension") || is("title")) {
    Path_ParseFilenameWithoutExtension(path.c_str(), out, size);
  } else if (is("extension")) {
    Path_ParseExtension(path.c_str(), false, out, size);
  } else if (is("extensionWithDot")) {
    Path_ParseExtension(path.c_str(), true, out, size);
  }
}

void PathText_ExpandFix(const char* argument, char* out, int32_t size) {
  std::string path, flag;
  // Without a comma a trailing separator is added; otherwise the text after the first comma is
  // decoded as a boolean with true as its default.
  bool trailing = true;
  if (PathText_SplitFirst(argument, &path, &flag)) {
    String_DecodeBoolean(flag.c_str(), &trailing, true);
  } else {
    path = argument;
  }
  PathText_CopyOut(path, out, size);
  Path_FixSlash(out, size, trailing);
}

void PathText_ExpandJoin(const char* argument, char* out, int32_t size) {
  std::string joined;
  char member[kPathMaxSize];
  // Members are joined with '/', adding none after one already ending in '/': "a,b/,c" gives
  // "a/b/c".
  for (int32_t index = 0; String_ListGetMember(argument, ',', false, index, member, sizeof(member)); index++) {
    if (!joined.empty() && joined.back() != '/') joined.push_back('/');
    joined += member;
  }
  // Nothing was copied into a buffer of size 0, and nothing of it may be read either.
  if (size <= 0) return;
  PathText_CopyOut(joined, out, size);
  if (out[0] == 0) return;
  size_t length = strlen(out);
  // The result keeps a trailing separator only if the copied text ended with one.
  Path_FixSlash(out, size, PathText_IsSeparator(out[length - 1]));
}

}  // namespace

bool Path_Fix(char* path, int32_t size, uint32_t flags) {
  Debug_CheckPointer(path);
  // A size below 1 fails; the length is read only up to size, so a buffer holding no terminator is
  // not read beyond it.
  if (size < 1) return false;
  size_t length = strnlen(path, static_cast<size_t>(size));
  // Empty text returns at once, so even a trailing-separator request leaves it empty rather than
  // "./".
  if (length == 0) return true;
  std::string fixed = PathNormaliser(std::string_view(path, length), size, flags).Run();
  PathText_CopyOut(fixed, path, size);
  return true;
}

bool Path_FixSlash(char* path, int32_t size, bool trailing) {
  return Path_Fix(path, size, trailing ? kPathFixTrailingSeparator : kPathFixNoTrailingSeparator);
}

bool Path_Resolve(const char* path, char* out, int32_t size) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(out);
  std::string text = path;
  std::string_view written = path;
  char home[kPathMaxSize];
  // Without a home the text stays as written rather than turning into a relative path.
  if (path[0] == '~' && Platform_GetUserHome(home, sizeof(home))) {
    // "~/x" drops both the '~' and the separator before joining to home; the joined text is cut to
    // kPathMaxSize - 1 characters.
    written.remove_prefix(1);
    if (!written.empty() && PathText_IsSeparator(written[0])) written.remove_prefix(1);
    text = std::string(home) + std::string(written);
    if (text.size() > static_cast<size_t>(kPathMaxSize - 1)) text.resize(kPathMaxSize - 1);
  }
  PathText_CopyOut(text, out, size);
  // A trailing separator is kept only when the text after '~', or the whole text without
  // expansion, ended with one, so "~/" yields the home without one.
  bool trailing = !written.empty() && PathText_IsSeparator(written.back());
  Path_FixSlash(out, size, trailing);
  return true;
}

bool Path_ParseFilenamePtr(const char* path, const char** out) {
  Debug_CheckPointer(path);
  // out points into path itself and is set even when false is returned for an empty name, as for
  // "a/" or "".
  if (out == nullptr) return false;
  *out = path + PathText_FilenameOffset(path);
  return **out != 0;
}

bool Path_ParseDirectory(const char* path, char* out, int32_t size) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(out);
  std::string_view text = path;
  // The directory keeps its trailing separator: "a/b.txt" gives "a/", a bare name gives an empty
  // text.
  PathText_CopyOut(text.substr(0, PathText_FilenameOffset(text)), out, size);
  return true;
}

bool Path_ParseFilename(const char* path, char* out, int32_t size) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(out);
  if (size > 0) out[0] = 0;
  const char* name = nullptr;
  if (!Path_ParseFilenamePtr(path, &name)) return false;
  PathText_CopyOut(name, out, size);
  return true;
}

bool Path_ParseFilenameWithoutExtension(const char* path, char* out, int32_t size) {
  if (!Path_ParseFilename(path, out, size)) return false;
  // A buffer of size 0 received nothing; what it holds is not ours to search or cut.
  if (size <= 0) return true;
  // Cut at the last dot of the name: "a.tar.gz" gives "a.tar" and ".rc" gives an empty name.
  char* dot = strrchr(out, '.');
  if (dot != nullptr) *dot = 0;
  return true;
}

bool Path_ParseExtensionPtr(const char* path, bool includeDot, const char** out) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(out);
  *out = nullptr;
  // Scanning backward stops at a name break, so a dot in a directory does not count: "d.x/f" has
  // no extension, "f.txt" gives "txt" or ".txt".
  for (const char* scan = path + strlen(path); scan > path;) {
    --scan;
    if (PathText_IsNameBreak(*scan)) return false;
    if (*scan == '.') {
      *out = includeDot ? scan : scan + 1;
      return true;
    }
  }
  return false;
}

bool Path_ParseExtension(const char* path, bool includeDot, char* out, int32_t size) {
  Debug_CheckPointer(out);
  if (size > 0) out[0] = 0;
  const char* extension = nullptr;
  // Returns true with an empty out when there is no extension.
  if (Path_ParseExtensionPtr(path, includeDot, &extension)) PathText_CopyOut(extension, out, size);
  return true;
}

bool Path_RemoveExtension(char* path) {
  char* extension = nullptr;
  if (!Path_ParseExtensionPtr(path, true, &extension)) return false;
  *extension = 0;
  return true;
}

bool Path_RemoveFilename(char* path) {
  char* name = nullptr;
  // "a/b.txt" becomes "a/"; a path ending in a separator has no name and stays unchanged, with
  // false.
  if (!Path_ParseFilenamePtr(path, &name)) return false;
  *name = 0;
  return true;
}

bool Path_RemoveDirectory(char* path) {
  char* name = nullptr;
  if (!Path_ParseFilenamePtr(path, &name)) return false;
  // Moves the name with its terminator to the front: "a/b" becomes "b".
  memmove(path, name, strlen(name) + 1);
  return true;
}

bool Path_IsAbsolute(const char* path) {
  Debug_CheckPointer(path);
  // Only a leading separator counts, so "C:/x" is not absolute here.
  return PathText_IsSeparator(path[0]);
}

bool Path_Compare(const char* path, const char* other, bool ignoreCase) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(other);
  // The terminators are compared too: a text is not equal to a longer one it begins.
  for (size_t index = 0;; index++) {
    unsigned char a = static_cast<unsigned char>(path[index]);
    unsigned char b = static_cast<unsigned char>(other[index]);
    if (a != b) {
      // '/' and '\' at the same place count as equal; with ignoreCase, bytes are lowered one by
      // one.
      if (PathText_IsSeparator(a) && PathText_IsSeparator(b)) continue;
      if (!ignoreCase || tolower(a) != tolower(b)) return false;
    }
    if (a == 0) return true;
  }
}

bool Path_JoinInside(const char* directory, const char* name, char* out, int32_t size) {
  Debug_CheckPointer(directory);
  Debug_CheckPointer(name);
  Debug_CheckPointer(out);
  if (size > 0) out[0] = 0;
  // An empty directory or a size below 1 fails, with out emptied when size allows.
  if (directory[0] == 0 || size < 1) return false;
  // Normalised with room for the whole text, so nothing is cut before the comparison.
  std::string base = directory;
  base.push_back('/');
  // A size of the text length plus 2 leaves room for every character and an added separator, so
  // neither normalising run cuts.
  std::string root = PathNormaliser(base, static_cast<int32_t>(base.size()) + 2,
                                   kPathFixTrailingSeparator | kPathFixKeepParentGroups).Run();
  std::string joined = base + name;
  std::string fixed =
      PathNormaliser(joined, static_cast<int32_t>(joined.size()) + 2,
                    kPathFixNoTrailingSeparator | kPathFixKeepParentGroups).Run();
  // The joined path must begin with the normalised directory and go past it: with directory "a",
  // name "c/../d" gives "a/d" and passes, while "../b" gives "b" and "" gives "a", both refused.
  // This comparison is exact and case-sensitive.
  if (fixed.size() <= root.size() || fixed.compare(0, root.size(), root) != 0) return false;
  // A result that does not fit out fails instead of being cut.
  if (fixed.size() >= static_cast<size_t>(size)) return false;
  PathText_CopyOut(fixed, out, size);
  return true;
}

bool Path_ConvertToURL(const char* path, char* url, int32_t size) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(url);
  std::string text;
  if (PathText_IsSeparator(path[0]) && PathText_IsSeparator(path[1])) {
    text = std::string("file:") + path;
  } else if (PathText_IsSeparator(path[0])) {
    text = std::string("file://") + path;
  } else {
    char absolute[kPathMaxSize] = "";
    Platform_GetCurrentDirectory(absolute, sizeof(absolute));
    // The current directory text and path are joined as they are, then normalised with no flags,
    // which leaves any trailing separator alone.
    PathText_CopyOut(std::string(absolute) + path, absolute, sizeof(absolute));
    Path_Fix(absolute, sizeof(absolute), 0);
    text = std::string("file://") + absolute;
  }
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  PathText_CopyOut(text, url, size);
  return true;
}

bool Path_ConvertFromURL(const char* url, char* path, int32_t size) {
  Debug_CheckPointer(url);
  Debug_CheckPointer(path);
  if (size > 0) path[0] = 0;
  std::string_view text = url;
  constexpr std::string_view kScheme = "file:";
  if (text.substr(0, kScheme.size()) != kScheme) return false;
  text.remove_prefix(kScheme.size());
  // "file:./x" is taken as a relative path and returned as "./x".
  if (!text.empty() && text[0] == '.') {
    PathText_CopyOut(text, path, size);
    return true;
  }
  if (text.empty() || text[0] != '/') return false;
  size_t slashes = text.find_first_not_of('/');
  if (slashes == std::string_view::npos) slashes = text.size();
  if (slashes < 2 || text.size() == 2) return false;
  if (slashes >= 3) {
    text.remove_prefix(slashes - 1);
  } else {
    std::string_view host = text.substr(2);
    for (std::string_view local : {std::string_view("localhost/"), std::string_view("127.0.0.1/")}) {
      if (host.size() >= local.size() &&
          String_CompareLengthWithoutCase(host.data(), local.data(), static_cast<int32_t>(local.size()))) {
        text = host.substr(local.size() - 1);
        break;
      }
    }
  }
  PathText_CopyOut(text, path, size);
  return true;
}

bool Path_ExpandKey(void* /*user*/, const char* name, const char* argument, char* out, int32_t size) {
  Debug_CheckPointer(name);
  Debug_CheckPointer(out);
  // PathSlash needs no argument; every other key fails without one, and unknown names fail too.
  if (String_CompareWithoutCase(name, "PathSlash")) {
    PathText_CopyOut("/", out, size);
    return true;
  }
  if (argument == nullptr) return false;
  if (String_CompareWithoutCase(name, "PathParse")) {
    PathText_ExpandParse(argument, out, size);
  } else if (String_CompareWithoutCase(name, "PathFix")) {
    PathText_ExpandFix(argument, out, size);
  } else if (String_CompareWithoutCase(name, "PathJoin")) {
    PathText_ExpandJoin(argument, out, size);
  } else if (String_CompareWithoutCase(name, "PathToUrl")) {
    Path_ConvertToURL(argument, out, size);
  } else if (String_CompareWithoutCase(name, "PathFromUrl")) {
    Path_ConvertFromURL(argument, out, size);
  } else {
    return false;
  }
  // A known key reports true even when its helper wrote nothing.
  return true;
}
