// The script class TWL.Pipe: each method is found by the CRC-32 of its name, reads its typed
// parameters, calls the instance's pipe and answers under "returnValue".
#include "web/_pipe.h"

#include <cstdint>
#include <cstring>

#include "core/apigen.h"
#include "core/dictionary.h"
#include "core/pipe.h"

namespace {

constexpr char kClassName[] = "Pipe";

// kStart has the same value as HashFile's kStart, and kGetName the same value as Platform's
// kGetName.
enum PipeMethodHash : uint32_t {
  kSetName = 0xcbd2c30a,
  kGetName = 0x58437bd7,
  kSetOpenExisting = 0x09fb48ea,
  kGetOpenExisting = 0xc7e5b2c6,
  kSetBufferSize = 0x8544944b,
  kGetBufferSize = 0xf1fa5807,
  kStart = 0x9f79558f,
  kWrite = 0x7d6b7a5f,
};

}  // namespace

// Releases the pipe through Pipe_Release and always answers true.
bool Pipe_ReleaseInstance(void** pipe) {
  Pipe_Release(pipe);
  return true;
}

// Setters answer the pipe's success flag and refuse the call when their parameter cannot be read.
// Getters answer what the pipe writes into their zero or null starting values. An unknown method
// gives false with no reply.
bool Pipe_Invoke(void* pipe, void* request, void* reply) {
  const char* method = nullptr;
  int32_t hash = 0;
  if (!ApiGen_GetMethod(request, kClassName, &method, &hash)) return false;
  switch (static_cast<uint32_t>(hash)) {
    case kSetName: {
      const char* name = nullptr;
      if (!ApiGen_GetStringPtr(request, kClassName, method, "name", &name)) return ApiGen_ReplyRefused(reply);
      return ApiGen_ReplyBoolean(reply, Pipe_SetName(pipe, name));
    }
    case kGetName: {
      const char* name = nullptr;
      Pipe_GetNamePtr(pipe, &name);
      return ApiGen_ReplyString(reply, name);
    }
    case kSetOpenExisting: {
      bool openExisting = false;
      if (!ApiGen_GetBoolean(request, kClassName, method, "openExisting", &openExisting)) {
        return ApiGen_ReplyRefused(reply);
      }
      return ApiGen_ReplyBoolean(reply, Pipe_SetOpenExisting(pipe, openExisting));
    }
    case kGetOpenExisting: {
      bool openExisting = false;
      Pipe_GetOpenExisting(pipe, &openExisting);
      return ApiGen_ReplyBoolean(reply, openExisting);
    }
    case kSetBufferSize: {
      int32_t size = 0;
      if (!ApiGen_GetInt32(request, kClassName, method, "bufferSize", &size)) return ApiGen_ReplyRefused(reply);
      return ApiGen_ReplyBoolean(reply, Pipe_SetBufferSize(pipe, size));
    }
    case kGetBufferSize: {
      int32_t size = 0;
      Pipe_GetBufferSize(pipe, &size);
      return ApiGen_ReplyInt32(reply, size);
    }
    case kStart:
      return ApiGen_ReplyBoolean(reply, Pipe_Start(pipe));
    case kWrite: {
      const char* buffer = nullptr;
      // Write answers a count, so a missing buffer gets the number form of refusal.
      if (!ApiGen_GetStringPtr(request, kClassName, method, "buffer", &buffer)) {
        return ApiGen_ReplyNumberRefused(reply);
      }
      int32_t written = 0;
      // The length comes from strlen, so the buffer is sent up to its first zero byte. The answer
      // is the count that Pipe_Write reports, or 0 if it sets none.
      Pipe_Write(pipe, buffer, static_cast<int32_t>(strlen(buffer)), &written);
      return ApiGen_ReplyInt32(reply, written);
    }
    default:
      return false;
  }
}
