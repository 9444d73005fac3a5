// DirectoryList: the one place the system lists directories. Lists one directory through three
// replaceable find functions, and walks a tree with a private temporary list per level.
//
// Enumeration states: stopped (find handle null) -> DirectoryList_Start -> running
// (DirectoryList_GetNext until false) -> DirectoryList_Stop -> stopped. Stop is allowed in any state.
//
// A walk holds each directory it lists open and reaches every subdirectory relative to that open
// parent without following a final symbolic link, so renaming a directory and putting a link in
// its place while the walk runs cannot lead it (or the erase built on it) out of the tree.
#include <cstring>
#include <new>
#include <string>

#include "core/core.h"
#include "core/file-internal.h"
#include "core/file.h"
#include "core/linux/platform-fs.h"
#include "core/str.h"
#include "core/time.h"

namespace {

constexpr int32_t kDefaultWalkFlags = 0xF;
constexpr int32_t kNoDepthLimit = -1;
constexpr int32_t kVerboseLevel = 1;

}  // namespace

struct DirectoryListStruct {
  ClassHeader header;
  ClassPrint print;
  void* findHandle;
  PlatformFindStruct find;
  char directory[kPathMaxSize];
  int32_t walkFlags;
  int32_t walkOrder;
  int32_t maxDepth;
  CallbackBase walkCallback;
  CallbackBase findFirst;
  CallbackBase findNext;
  CallbackBase findClose;
};

static_assert(sizeof(DirectoryListStruct) <= static_cast<size_t>(kDirectoryListStackSize),
              "kDirectoryListStackSize must hold a list");
static_assert(alignof(DirectoryListStruct) <= static_cast<size_t>(kDirectoryListStackAlign),
              "kDirectoryListStackAlign must align a list");

namespace {

DirectoryListStruct* DirectoryList_Self(void* handle) {
  return Class_CheckTagAs<DirectoryListStruct>(handle, kDirectoryListTag, __FILE__, __LINE__);
}

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(DirectoryList, DirectoryList_Self, print, "DirectoryList");

namespace {

void SetDefaults(DirectoryListStruct* self) {
  self->walkFlags = kDefaultWalkFlags;
  self->walkOrder = kDirectoryListWalkDirectoryFirst;
  self->maxDepth = kNoDepthLimit;
  CallbackBase_Set(&self->findFirst, false, nullptr, Platform_FindFirstFile);
  CallbackBase_Set(&self->findNext, false, nullptr, Platform_FindNextFile);
  CallbackBase_Set(&self->findClose, false, nullptr, Platform_FindClose);
}

// A zero-filled list in the given memory with tag and defaults; no reference count.
DirectoryListStruct* PlaceList(void* memory) {
  memset(memory, 0, sizeof(DirectoryListStruct));
  auto* self = new (memory) DirectoryListStruct();
  self->header.Tag = kDirectoryListTag;
  ClassPrint_Setup(&self->print, self, "DirectoryList", __FILE__, __LINE__);
  SetDefaults(self);
  return self;
}

bool IsVerbose(DirectoryListStruct* self) { return DirectoryList_IsVerboseLevel(self, kVerboseLevel); }

// A walk's list for one directory level: private to the call, always with the platform's find
// functions, on the heap so deep trees do not exhaust a thread's stack.
class TemporaryList {
 public:
  TemporaryList() : memory_(new (std::align_val_t(kDirectoryListStackAlign)) uint8_t[sizeof(DirectoryListStruct)]) {
    list_ = PlaceList(memory_);
  }
  ~TemporaryList() {
    DirectoryList_Unstack(list_);
    ::operator delete[](memory_, std::align_val_t(kDirectoryListStackAlign));
  }
  TemporaryList(const TemporaryList&) = delete;
  TemporaryList& operator=(const TemporaryList&) = delete;
  DirectoryListStruct* get() const { return list_; }

 private:
  uint8_t* memory_;
  DirectoryListStruct* list_ = nullptr;
};

// Closes a directory of the walk when its level ends.
class OpenDirectory {
 public:
  OpenDirectory(void* parent, const char* name) { Platform_OpenDirectoryAt(parent, name, &handle_); }
  ~OpenDirectory() {
    if (handle_ != nullptr) Platform_CloseDirectory(&handle_);
  }
  OpenDirectory(const OpenDirectory&) = delete;
  OpenDirectory& operator=(const OpenDirectory&) = delete;
  void* get() const { return handle_; }

 private:
  void* handle_ = nullptr;
};

// Starts the temporary list over the open directory; its find-next and find-close stay the
// platform's.
bool StartIn(DirectoryListStruct* list, void* directory, const std::string& path, int32_t filter) {
  DirectoryList_Stop(list);
  String_CopyLength(list->directory, path.c_str(), sizeof(list->directory));
  if (directory == nullptr) return false;
  if (Platform_FindFirstFileIn(directory, filter, &list->find, &list->findHandle)) return true;
  list->findHandle = nullptr;
  return false;
}

bool WalkDirectory(DirectoryListStruct* self, void* parent, const char* name, const std::string& path,
                   int32_t depth, const char* pattern);

// The directory pass: every subdirectory with its whole subtree, in enumeration order. False when
// a subtree's walk failed and its directory callback did not hide it.
bool WalkSubdirectories(DirectoryListStruct* self, DirectoryListStruct* temporary, void* directory,
                        const std::string& path, int32_t depth, const char* pattern, void* user,
                        DirectoryListWalkCallback callback) {
  if (!StartIn(temporary, directory, path, kPlatformFindDirectories)) return true;
  do {
    if (DirectoryList_IsDots(temporary) || !DirectoryList_IsDirectory(temporary) ||
        DirectoryList_IsSymLink(temporary)) {
      continue;
    }
    // The name is kept: the callback may move the temporary list on.
    std::string entryName = temporary->find.Name;
    std::string entryPath = path + entryName + "/";
    bool kept = false;
    if (self->walkOrder == kDirectoryListWalkContentsFirst) {
      kept = WalkDirectory(self, directory, entryName.c_str(), entryPath, depth + 1, pattern);
    }
    if ((self->walkFlags & kDirectoryListWalkDirectories) != 0) {
      if (IsVerbose(self)) DirectoryList_Log(self, "Directory - %s", entryPath.c_str());
      if (callback != nullptr && !callback(temporary, user, depth, entryPath.c_str())) continue;
    }
    if (self->walkOrder == kDirectoryListWalkDirectoryFirst) {
      kept = WalkDirectory(self, directory, entryName.c_str(), entryPath, depth + 1, pattern);
    }
    if (!kept) {
      DirectoryList_Stop(temporary);
      return false;
    }
  } while (DirectoryList_GetNext(temporary));
  DirectoryList_Stop(temporary);
  return true;
}

// The file pass: every entry that is not a directory (links included). A callback's false makes
// the result false but the pass goes on.
bool WalkFiles(DirectoryListStruct* self, DirectoryListStruct* temporary, void* directory, const std::string& path,
               int32_t depth, const char* pattern, void* user, DirectoryListWalkCallback callback) {
  bool result = true;
  if (!StartIn(temporary, directory, path, kPlatformFindNonDirectories)) return true;
  do {
    if (DirectoryList_IsDots(temporary) || DirectoryList_IsDirectory(temporary)) continue;
    const char* entryName = temporary->find.Name;
    std::string entryPath = path + entryName;
    if (IsVerbose(self)) DirectoryList_Log(self, "File - %s", entryPath.c_str());
    if (pattern != nullptr && !String_CompareWildcardListWithoutCase(entryName, pattern)) continue;
    if (callback != nullptr && !callback(temporary, user, depth, entryPath.c_str())) result = false;
  } while (DirectoryList_GetNext(temporary));
  DirectoryList_Stop(temporary);
  return result;
}

// Walks the directory name of the open parent (parent null: name is the root's path), whose full
// path is path (with a trailing separator).
bool WalkDirectory(DirectoryListStruct* self, void* parent, const char* name, const std::string& path,
                   int32_t depth, const char* pattern) {
  if (self->maxDepth != kNoDepthLimit && self->maxDepth < depth) return true;
  void* user = nullptr;
  DirectoryListWalkCallback callback = nullptr;
  CallbackBase_Get(&self->walkCallback, &user, &callback);
  // A directory that cannot be opened (missing, no access, or a link) is walked as empty.
  OpenDirectory directory(parent, name);
  if (directory.get() == nullptr) return true;
  TemporaryList temporary;
  if (!WalkSubdirectories(self, temporary.get(), directory.get(), path, depth, pattern, user, callback)) {
    return false;
  }
  if ((self->walkFlags & kDirectoryListWalkFiles) == 0) return true;
  return WalkFiles(self, temporary.get(), directory.get(), path, depth, pattern, user, callback);
}

template <typename F>
F GetFunction(const CallbackBase* slot) {
  F function = nullptr;
  CallbackBase_Get(slot, nullptr, &function);
  return function;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------------------------

bool DirectoryList_Create(void** list) {
  Debug_CheckPointer(list);
  DirectoryListStruct* self = Class_Create(DirectoryListStruct, kDirectoryListTag, DirectoryList_Delete,
                                           kClassCreatePlain);
  ClassPrint_Setup(&self->print, self, "DirectoryList", __FILE__, __LINE__);
  SetDefaults(self);
  *list = self;
  return true;
}

bool DirectoryList_Delete(void** list) {
  Debug_CheckPointer(list);
  DirectoryListStruct* self = DirectoryList_Self(*list);
  DirectoryList_Stop(self);
  Class_Destroy(self);
  *list = nullptr;
  return true;
}

void* DirectoryList_AddRef(void* list) { return Class_AddRef(DirectoryList_Self(list)); }

int32_t DirectoryList_Release(void** list) {
  Debug_CheckPointer(list);
  DirectoryList_Self(*list);
  return Class_Release(list);
}

bool DirectoryList_GetInstanceId(void* list, char* buffer, int32_t size) {
  DirectoryListStruct* self = DirectoryList_Self(list);
  Debug_CheckPointer(buffer);
  String_CopyLength(buffer, self->header.InstanceId, size < kInstanceIdSize ? size : kInstanceIdSize);
  return true;
}

int32_t DirectoryList_SizeOf() { return static_cast<int32_t>(sizeof(DirectoryListStruct)); }

bool DirectoryList_Stack(void* memory) {
  Debug_CheckPointer(memory);
  Debug_Assert((reinterpret_cast<uintptr_t>(memory) & (kDirectoryListStackAlign - 1)) == 0,
               "List memory must be aligned to %d bytes", kDirectoryListStackAlign);
  PlaceList(memory);
  return true;
}

bool DirectoryList_Unstack(void* list) {
  DirectoryListStruct* self = DirectoryList_Self(list);
  DirectoryList_Stop(self);
  self->~DirectoryListStruct();
  return true;
}

void* DirectoryList_GetFindHandle(void* list) { return DirectoryList_Self(list)->findHandle; }

// ---------------------------------------------------------------------------------------------
// Enumeration
// ---------------------------------------------------------------------------------------------

bool DirectoryList_Start(void* list, bool withPattern, const char* path) {
  DirectoryListStruct* self = DirectoryList_Self(list);
  Debug_CheckPointer(path);
  // A second start must not leak the running search.
  DirectoryList_Stop(self);
  Path_Resolve(path, self->directory, sizeof(self->directory));
  char search[kPathMaxSize];
  String_CopyLength(search, self->directory, sizeof(search));
  if (withPattern) {
    Path_RemoveFilename(self->directory);
  } else {
    Path_RemoveFilename(search);
    String_CatLength(search, "*", sizeof(search));
  }
  auto findFirst = GetFunction<DirectoryListFindFirstFunction>(&self->findFirst);
  if (findFirst != nullptr && findFirst(search, &self->find, &self->findHandle)) return true;
  self->findHandle = nullptr;
  return false;
}

bool DirectoryList_GetNext(void* list) {
  DirectoryListStruct* self = DirectoryList_Self(list);
  auto findNext = GetFunction<DirectoryListFindNextFunction>(&self->findNext);
  return findNext != nullptr && findNext(self->findHandle, &self->find);
}

bool DirectoryList_Stop(void* list) {
  DirectoryListStruct* self = DirectoryList_Self(list);
  self->directory[0] = 0;
  auto findClose = GetFunction<DirectoryListFindCloseFunction>(&self->findClose);
  if (findClose == nullptr) return false;
  return findClose(&self->findHandle);
}

// ---------------------------------------------------------------------------------------------
// The current entry
// ---------------------------------------------------------------------------------------------

namespace {

// The status fields of an entry a walk listed by name and type only are read on first use.
PlatformFindStruct* Details(void* list) {
  DirectoryListStruct* self = DirectoryList_Self(list);
  if (self->find.DetailsPending != 0) Platform_FindFillDetails(self->findHandle, &self->find);
  return &self->find;
}

}  // namespace

bool DirectoryList_GetName(void* list, char* buffer, int32_t size) {
  DirectoryListStruct* self = DirectoryList_Self(list);
  Debug_CheckPointer(buffer);
  String_CopyLength(buffer, self->find.Name, size);
  return true;
}

bool DirectoryList_GetSize(void* list, uint64_t* size) {
  Debug_CheckPointer(size);
  *size = Details(list)->Size;
  return true;
}

bool DirectoryList_GetAllocatedSize(void* list, uint64_t* size) {
  Debug_CheckPointer(size);
  *size = Details(list)->AllocatedSize;
  return true;
}

bool DirectoryList_GetCreationTime(void* list, double* time) {
  Debug_CheckPointer(time);
  return Time_ConvertTmToEncoded(&Details(list)->CreationTime, time);
}

bool DirectoryList_GetModifiedTime(void* list, double* time) {
  Debug_CheckPointer(time);
  return Time_ConvertTmToEncoded(&Details(list)->LastWriteTime, time);
}

namespace {

bool HasAttribute(void* list, int32_t bit) { return (DirectoryList_Self(list)->find.Attributes & bit) != 0; }

// Bits that only the status tells.
bool HasStatusAttribute(void* list, int32_t bit) { return (Details(list)->Attributes & bit) != 0; }

}  // namespace

bool DirectoryList_IsDirectory(void* list) { return HasAttribute(list, kFileAttributeDirectory); }
bool DirectoryList_IsSymLink(void* list) { return HasAttribute(list, kFileAttributeSymLink); }
// The platform's find never sets the system bit (0x4).
bool DirectoryList_IsSystem(void* list) { return HasAttribute(list, 0x4); }
bool DirectoryList_IsReadOnly(void* list) { return HasStatusAttribute(list, kFileAttributeReadOnly); }
bool DirectoryList_IsHidden(void* list) { return HasAttribute(list, kFileAttributeHidden); }

bool DirectoryList_IsDots(void* list) {
  const char* name = DirectoryList_Self(list)->find.Name;
  return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// ---------------------------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------------------------

bool DirectoryList_SetDirectory(void* list, const char* path) {
  DirectoryListStruct* self = DirectoryList_Self(list);
  Debug_CheckPointer(path);
  String_CopyLength(self->directory, path, sizeof(self->directory));
  return true;
}

bool DirectoryList_GetDirectory(void* list, char* buffer, int32_t size) {
  DirectoryListStruct* self = DirectoryList_Self(list);
  Debug_CheckPointer(buffer);
  String_CopyLength(buffer, self->directory, size);
  return true;
}

bool DirectoryList_SetMaxDepth(void* list, int32_t depth) {
  DirectoryList_Self(list)->maxDepth = depth;
  return true;
}

bool DirectoryList_SetWalkFlags(void* list, int32_t flags) {
  DirectoryList_Self(list)->walkFlags = flags;
  return true;
}

bool DirectoryList_SetWalkOrder(void* list, int32_t order) {
  DirectoryListStruct* self = DirectoryList_Self(list);
  // Any other order would enter no subdirectory and fail at the first one.
  if (order != kDirectoryListWalkDirectoryFirst && order != kDirectoryListWalkContentsFirst) return false;
  self->walkOrder = order;
  return true;
}

bool DirectoryList_SetWalkCallback(void* list, void* user, DirectoryListWalkCallback callback) {
  return CallbackBase_Set(&DirectoryList_Self(list)->walkCallback, false, user, callback);
}

bool DirectoryList_SetFindFirstFileCallback(void* list, void* user, DirectoryListFindFirstFunction function) {
  return CallbackBase_Set(&DirectoryList_Self(list)->findFirst, false, user, function);
}

bool DirectoryList_SetFindNextFileCallback(void* list, void* user, DirectoryListFindNextFunction function) {
  return CallbackBase_Set(&DirectoryList_Self(list)->findNext, false, user, function);
}

bool DirectoryList_SetFindCloseCallback(void* list, void* user, DirectoryListFindCloseFunction function) {
  return CallbackBase_Set(&DirectoryList_Self(list)->findClose, false, user, function);
}

bool DirectoryList_GetVerbose(void* list) {
  return DirectoryList_PrintRecord(list)->VerboseLevel == kClassPrintVerboseForced;
}

// ---------------------------------------------------------------------------------------------
// Walk
// ---------------------------------------------------------------------------------------------

bool DirectoryList_Walk(void* list, const char* root, const char* pattern) {
  DirectoryListStruct* self = DirectoryList_Self(list);
  Debug_CheckPointer(root);
  std::string resolved = path_internal::Resolve(root, true);
  if (IsVerbose(self)) DirectoryList_Log(self, "Root - %s", resolved.c_str());
  return WalkDirectory(self, nullptr, resolved.c_str(), resolved, 0, pattern);
}
