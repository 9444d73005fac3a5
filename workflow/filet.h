// The file and directory task types: compare, copy, move, delete, test, truncate, hash and
// authenticate files; create, copy, move, delete, test and list directories, and check free space.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "engine/tasktypelist.h"

constexpr ClassTag kFileCompareTag = 0x3E1F0A61;
constexpr ClassTag kFileCopyTag = 0x3E1F0A62;
constexpr ClassTag kFileDeleteTag = 0x3E1F0A63;
constexpr ClassTag kFileExistsTag = 0x3E1F0A64;
constexpr ClassTag kFileTruncateTag = 0x3E1F0A65;
constexpr ClassTag kFileHashTag = 0x3E1F0A66;
constexpr ClassTag kFileAuthenticateTag = 0x3E1F0A67;
constexpr ClassTag kDirectoryCreateTag = 0x3E1F0A71;
constexpr ClassTag kDirectoryCopyTag = 0x3E1F0A72;
constexpr ClassTag kDirectoryMoveTag = 0x3E1F0A73;
constexpr ClassTag kDirectoryDeleteTag = 0x3E1F0A74;
constexpr ClassTag kDirectoryExistsTag = 0x3E1F0A75;
constexpr ClassTag kDirectoryListTaskTag = 0x3E1F0A76;
constexpr ClassTag kDirectoryIsEmptyTag = 0x3E1F0A77;
constexpr ClassTag kDirectoryIsWritableTag = 0x3E1F0A78;
constexpr ClassTag kDiskSpaceCheckTag = 0x3E1F0A79;
// The tag word of a progress event posted by a worker to the main thread.
constexpr uint32_t kFiletProgressEventTag = 0x3E1F0A7F;

#define FILET_DECLARE_MODULE(Module)            \
  bool Module##_Create(void** out, void* task); \
  void* Module##_AddRef(void* handle);          \
  int32_t Module##_Release(void** handle);      \
  bool Module##_Delete(void** handle)

FILET_DECLARE_MODULE(FileCompare);
FILET_DECLARE_MODULE(FileCopy);
FILET_DECLARE_MODULE(FileDelete);
FILET_DECLARE_MODULE(FileExists);
FILET_DECLARE_MODULE(FileTruncate);
FILET_DECLARE_MODULE(FileHash);
FILET_DECLARE_MODULE(FileAuthenticate);
FILET_DECLARE_MODULE(DirectoryCreate);
FILET_DECLARE_MODULE(DirectoryCopy);
FILET_DECLARE_MODULE(DirectoryMove);
FILET_DECLARE_MODULE(DirectoryDelete);
FILET_DECLARE_MODULE(DirectoryExists);
FILET_DECLARE_MODULE(DirectoryListTask);
FILET_DECLARE_MODULE(DirectoryIsEmpty);
FILET_DECLARE_MODULE(DirectoryIsWritable);
FILET_DECLARE_MODULE(DiskSpaceCheck);

// FileMove is the FileCopy module with the move flag preset; a "move" argument overrides it.
bool FileCopy_SetMove(void* handle, bool move);

extern const TaskInterface FileCompare_INTERFACE;
extern const TaskInterface FileCopy_INTERFACE;
extern const TaskInterface FileMove_INTERFACE;
extern const TaskInterface FileDelete_INTERFACE;
extern const TaskInterface FileExists_INTERFACE;
extern const TaskInterface FileTruncate_INTERFACE;
extern const TaskInterface FileHash_INTERFACE;
extern const TaskInterface FileAuthenticate_INTERFACE;
extern const TaskInterface DirectoryCreate_INTERFACE;
extern const TaskInterface DirectoryCopy_INTERFACE;
extern const TaskInterface DirectoryMove_INTERFACE;
extern const TaskInterface DirectoryDelete_INTERFACE;
extern const TaskInterface DirectoryExists_INTERFACE;
extern const TaskInterface DirectoryListTask_INTERFACE;
extern const TaskInterface DirectoryIsEmpty_INTERFACE;
extern const TaskInterface DirectoryIsWritable_INTERFACE;
extern const TaskInterface DiskSpaceCheck_INTERFACE;
