// The shortcut task types: ShortcutCreate makes a shortcut to a program (with arguments and an
// icon) in a folder, by default the user's desktop; ShortcutDelete removes one. The shortcut
// itself is the platform layer's (here a freedesktop ".desktop" entry).
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "engine/tasktypelist.h"

constexpr ClassTag kShortcutCreateTag = 0x5C0B7E21;
constexpr ClassTag kShortcutDeleteTag = 0x2AD4E96F;

// Text capacities of the arguments, terminator included; a longer argument reads as absent.
constexpr int32_t kShortcutPathSize = 1024;
constexpr int32_t kShortcutArgumentsSize = 4096;
constexpr int32_t kShortcutNameSize = 120;
constexpr int32_t kShortcutCreateLocationSize = 1024;
constexpr int32_t kShortcutDeleteLocationSize = 512;
constexpr int32_t kShortcutIconLocationSize = 1024;

constexpr const char* kShortcutErrorCreate = "Shortcut_Error_Create";
constexpr const char* kShortcutErrorDelete = "Shortcut_Error_Delete";

bool ShortcutCreate_Create(void** out, void* task);
void* ShortcutCreate_AddRef(void* module);
int32_t ShortcutCreate_Release(void** module);
bool ShortcutCreate_Delete(void** module);

bool ShortcutDelete_Create(void** out, void* task);
void* ShortcutDelete_AddRef(void* module);
int32_t ShortcutDelete_Release(void** module);
bool ShortcutDelete_Delete(void** module);

extern const TaskInterface ShortcutCreate_INTERFACE;
extern const TaskInterface ShortcutDelete_INTERFACE;
