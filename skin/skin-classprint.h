// The rest of the per-object log family that the skin's script objects share beyond
// CLASS_PRINT_DEFINE_FAMILY: the verbose line, the verbose query, the va_list form and the shape
// of the default sink (a DEBUG line of the debug log). In the source, after the family:
//   SKIN_CLASS_PRINT_DEFINE_EXTRAS(DirectorySize, DirectorySize_Self, print)
#pragma once

#include <cstdarg>
#include <cstdint>

#include "core/core-class.h"
#include "core/core.h"

// Declarations to place in a header for the four functions that SKIN_CLASS_PRINT_DEFINE_EXTRAS
// generates. The last declaration has no semicolon, so the use site ends with one, like an
// ordinary statement.
#define SKIN_CLASS_PRINT_DECLARE_EXTRAS(Prefix)                                               \
  bool Prefix##_VerboseLog(void* handle, int32_t level, const char* format, ...)              \
      __attribute__((format(printf, 3, 4)));                                                  \
  bool Prefix##_GetVerbose(void* handle, bool* on);                                           \
  bool Prefix##_VLogInt(void* handle, int32_t indent, const char* format, va_list arguments); \
  bool Prefix##_LogInternal(void* user, const char* format, ...)

// Used after CLASS_PRINT_DEFINE_FAMILY, since it calls Prefix##_IsVerboseLevel from that family.
// SelfFunction checks the handle, and member names the ClassPrint field. VerboseLog returns false
// without logging when the level is not verbose. GetVerbose reads true only for
// kClassPrintVerboseForced. VLogInt forwards the indent unchanged. LogInternal ignores its user
// and writes a DEBUG line of the process log. The closing static_assert(true) takes the semicolon
// written after the use.
#define SKIN_CLASS_PRINT_DEFINE_EXTRAS(Prefix, SelfFunction, member)                             \
  bool Prefix##_VerboseLog(void* handle, int32_t level, const char* format, ...) {               \
    auto* self = SelfFunction(handle);                                                           \
    if (!Prefix##_IsVerboseLevel(self, level)) return false;                                     \
    va_list arguments;                                                                           \
    va_start(arguments, format);                                                                 \
    bool result = ClassPrint_VLog(&self->member, 0, format, arguments);                          \
    va_end(arguments);                                                                           \
    return result;                                                                               \
  }                                                                                              \
  bool Prefix##_GetVerbose(void* handle, bool* on) {                                             \
    auto* self = SelfFunction(handle);                                                           \
    Debug_CheckPointer(on);                                                                      \
    *on = self->member.VerboseLevel == kClassPrintVerboseForced;                                 \
    return true;                                                                                 \
  }                                                                                              \
  bool Prefix##_VLogInt(void* handle, int32_t indent, const char* format, va_list arguments) {   \
    auto* self = SelfFunction(handle);                                                           \
    Debug_CheckPointer(format);                                                                  \
    return ClassPrint_VLog(&self->member, indent, format, arguments);                            \
  }                                                                                              \
  bool Prefix##_LogInternal(void*, const char* format, ...) {                                    \
    va_list arguments;                                                                           \
    va_start(arguments, format);                                                                 \
    bool result = Log_VPrintInt(kLogLevelDebug, __FILE__, __LINE__, 0, true, format, arguments); \
    va_end(arguments);                                                                           \
    return result;                                                                               \
  }                                                                                              \
  static_assert(true, "")
