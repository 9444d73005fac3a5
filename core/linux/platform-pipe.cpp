// Platform pipes: anonymous pipes to children and named pipes (FIFOs) opened by path.
//
// Ownership of the file system name: a pipe deletes a FIFO only when it made that FIFO itself and
// the name still leads to it, and a name held by anything but a FIFO is never deleted. Every
// descriptor is close-on-exec; a launched child receives its end by dup2 onto a standard stream.
#include "core/linux/platform-pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/core-class.h"
#include "core/core.h"
#include "core/str.h"

namespace {

struct PlatformPipeStruct {
  ClassHeader head;  // only the tag is set
  char path[kPlatformPipePathSize];
  int32_t mode;
  int32_t flags;
  int32_t readDescriptor;
  int32_t writeDescriptor;
  // The FIFO at path was made by this pipe: its identity, checked again before the name is deleted.
  bool ownsFifo;
  dev_t fifoDevice;
  ino_t fifoInode;
};

// Descriptors and FIFO identity of a pipe being opened, handed to the record once complete.
struct PipeEnds {
  int readDescriptor = -1;
  int writeDescriptor = -1;
  bool ownsFifo = false;
  dev_t fifoDevice = 0;
  ino_t fifoInode = 0;
};

PlatformPipeStruct* PlatformPipe_Self(void* handle) {
  return static_cast<PlatformPipeStruct*>(Class_CheckTag(handle, kPlatformPipeTag, __FILE__, __LINE__));
}

bool PlatformPipe_IsInbound(const PlatformPipeStruct* self) { return (self->flags & kPlatformPipeInbound) != 0; }

bool PlatformPipe_SetNonBlocking(int descriptor) {
  int status = fcntl(descriptor, F_GETFL);
  return status >= 0 && fcntl(descriptor, F_SETFL, status | O_NONBLOCK) == 0;
}

bool PlatformPipe_SetBlocking(int descriptor) {
  int status = fcntl(descriptor, F_GETFL);
  return status >= 0 && fcntl(descriptor, F_SETFL, status & ~O_NONBLOCK) == 0;
}

bool PlatformPipe_PathFits(const char* path) {
  if (strlen(path) < static_cast<size_t>(kPlatformPipePathSize)) return true;
  errno = ENAMETOOLONG;
  return false;
}

// Opens the FIFO at path for reading and writing. The name is checked before the open (so no
// device or regular file is opened) and the descriptor after it (so a name swapped in between is
// caught). O_RDWR never blocks on a FIFO; this process is its own reader and writer.
int PlatformPipe_OpenFifo(const char* path) {
  struct stat status;
  if (lstat(path, &status) != 0) return -1;
  if (!S_ISFIFO(status.st_mode)) {
    errno = EEXIST;
    return -1;
  }
  int descriptor = open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (descriptor < 0) return -1;
  if (fstat(descriptor, &status) != 0 || !S_ISFIFO(status.st_mode)) {
    close(descriptor);
    errno = EEXIST;
    return -1;
  }
  return descriptor;
}

// A stale FIFO of the same name is replaced; any other file keeps its name and the open fails.
bool PlatformPipe_MakeFifo(const char* path) {
  if (mkfifo(path, 0600) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat status;
  if (lstat(path, &status) != 0) return false;
  if (!S_ISFIFO(status.st_mode)) {
    errno = EEXIST;
    return false;
  }
  return unlink(path) == 0 && mkfifo(path, 0600) == 0;
}

bool PlatformPipe_RecordIdentity(int descriptor, PipeEnds* ends) {
  struct stat status;
  if (fstat(descriptor, &status) != 0) return false;
  ends->ownsFifo = true;
  ends->fifoDevice = status.st_dev;
  ends->fifoInode = status.st_ino;
  return true;
}

bool PlatformPipe_OpenNamed(const char* path, int32_t flags, PipeEnds* ends) {
  if (!PlatformPipe_PathFits(path)) return false;
  bool created = false;
  if ((flags & kPlatformPipeOpenExisting) == 0) {
    if (!PlatformPipe_MakeFifo(path)) return false;
    created = true;
  }
  int descriptor = PlatformPipe_OpenFifo(path);
  if (descriptor < 0) {
    int error = errno;
    if (created) unlink(path);
    errno = error;
    return false;
  }
  if (created) PlatformPipe_RecordIdentity(descriptor, ends);
  ends->readDescriptor = descriptor;
  ends->writeDescriptor = descriptor;
  return true;
}

bool PlatformPipe_OpenAnonymous(PipeEnds* ends) {
  int descriptors[2];
  if (pipe2(descriptors, O_CLOEXEC) != 0) return false;
  ends->readDescriptor = descriptors[0];
  ends->writeDescriptor = descriptors[1];
  return true;
}

// This process's end: the read end of an inbound pipe, the write end of an outbound one. Only it
// becomes non-blocking; the child's end stays as a program expects its standard streams to be.
int PlatformPipe_OwnEnd(int32_t flags, const PipeEnds& ends) {
  return (flags & kPlatformPipeInbound) != 0 ? ends.readDescriptor : ends.writeDescriptor;
}

void PlatformPipe_CloseEnds(PipeEnds* ends) {
  if (ends->writeDescriptor >= 0 && ends->writeDescriptor != ends->readDescriptor) close(ends->writeDescriptor);
  if (ends->readDescriptor >= 0) close(ends->readDescriptor);
  ends->readDescriptor = -1;
  ends->writeDescriptor = -1;
}

// Deletes the FIFO when this pipe made it and the name still leads to that FIFO.
void PlatformPipe_DeleteOwnFifo(PlatformPipeStruct* self) {
  if (!self->ownsFifo || self->path[0] == 0) return;
  struct stat status;
  if (lstat(self->path, &status) == 0 && S_ISFIFO(status.st_mode) && status.st_dev == self->fifoDevice &&
      status.st_ino == self->fifoInode) {
    unlink(self->path);
  }
  self->ownsFifo = false;
}

// Closes both descriptors (a FIFO's one descriptor once) and lets go of the FIFO.
void PlatformPipe_Reset(PlatformPipeStruct* self) {
  PipeEnds ends;
  ends.readDescriptor = self->readDescriptor;
  ends.writeDescriptor = self->writeDescriptor;
  PlatformPipe_CloseEnds(&ends);
  self->readDescriptor = -1;
  self->writeDescriptor = -1;
  PlatformPipe_DeleteOwnFifo(self);
  self->path[0] = 0;
}

}  // namespace

bool Platform_PipeOpen(void** handle, const char* path, int32_t mode, int32_t flags) {
  Debug_CheckPointer(handle);
  Debug_CheckPointer(path);
  *handle = nullptr;
  PipeEnds ends;
  bool opened = path[0] != 0 ? PlatformPipe_OpenNamed(path, flags, &ends) : PlatformPipe_OpenAnonymous(&ends);
  if (!opened) return false;
  int ownEnd = PlatformPipe_OwnEnd(flags, ends);
  bool modeSet = (flags & kPlatformPipeBlocking) != 0 ? PlatformPipe_SetBlocking(ownEnd)
                                                      : PlatformPipe_SetNonBlocking(ownEnd);
  if (!modeSet) {
    int error = errno;
    if (ends.ownsFifo) unlink(path);
    PlatformPipe_CloseEnds(&ends);
    errno = error;
    return false;
  }
  auto* self = static_cast<PlatformPipeStruct*>(Memory_AllocZero(static_cast<int32_t>(sizeof(PlatformPipeStruct))));
  self->head.Tag = kPlatformPipeTag;
  String_CopyLength(self->path, path, sizeof(self->path));
  self->mode = mode;
  self->flags = flags;
  self->readDescriptor = ends.readDescriptor;
  self->writeDescriptor = ends.writeDescriptor;
  self->ownsFifo = ends.ownsFifo;
  self->fifoDevice = ends.fifoDevice;
  self->fifoInode = ends.fifoInode;
  *handle = self;
  return true;
}

bool Platform_PipeClose(void** handle) {
  Debug_CheckPointer(handle);
  PlatformPipeStruct* self = PlatformPipe_Self(*handle);
  PlatformPipe_Reset(self);
  self->head.Tag = 0;
  Memory_Free(self, static_cast<int32_t>(sizeof(PlatformPipeStruct)));
  *handle = nullptr;
  return true;
}

bool Platform_PipeRead(void* pipe, void* buffer, int32_t size, int32_t* read) {
  PlatformPipeStruct* self = PlatformPipe_Self(pipe);
  Debug_CheckPointer(buffer);
  Debug_CheckPointer(read);
  *read = 0;
  if (self->readDescriptor < 0 || size < 0) return false;
  ssize_t got;
  do {
    got = ::read(self->readDescriptor, buffer, static_cast<size_t>(size));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errno == EAGAIN;
  *read = static_cast<int32_t>(got);
  return true;
}

bool Platform_PipeWrite(void* pipe, const void* data, int32_t length, int32_t* written) {
  PlatformPipeStruct* self = PlatformPipe_Self(pipe);
  Debug_CheckPointer(data);
  Debug_CheckPointer(written);
  *written = 0;
  if (self->writeDescriptor < 0 || length < 0) return false;
  ssize_t done;
  do {
    done = write(self->writeDescriptor, data, static_cast<size_t>(length));
  } while (done < 0 && errno == EINTR);
  if (done < 0) return errno == EAGAIN;
  *written = static_cast<int32_t>(done);
  return true;
}

bool Platform_PipePeek(void* pipe, void*, int32_t, int32_t* ready) {
  PlatformPipeStruct* self = PlatformPipe_Self(pipe);
  Debug_CheckPointer(ready);
  *ready = 0;
  if (self->readDescriptor < 0) return false;
  struct pollfd entry = {self->readDescriptor, POLLIN, 0};
  int answer = poll(&entry, 1, 1);
  if (answer < 0) return errno == EINTR;
  *ready = answer;
  return true;
}

bool Platform_PipeFlush(void* pipe) {
  PlatformPipeStruct* self = PlatformPipe_Self(pipe);
  if (self->writeDescriptor < 0) return false;
  // Pipes and FIFOs keep no data for a disk: the system answers EINVAL, and there is nothing to flush.
  return fsync(self->writeDescriptor) == 0 || errno == EINVAL;
}

int32_t Platform_PipeDup(void* pipe, int32_t descriptor) {
  PlatformPipeStruct* self = PlatformPipe_Self(pipe);
  int copy = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return -1;
  PlatformPipe_Reset(self);
  if (PlatformPipe_IsInbound(self))
    self->readDescriptor = copy;
  else
    self->writeDescriptor = copy;
  if ((self->flags & kPlatformPipeBlocking) == 0) PlatformPipe_SetNonBlocking(copy);
  return copy;
}

int32_t Platform_PipeGetSecondNativeHandle(void* pipe) {
  PlatformPipeStruct* self = PlatformPipe_Self(pipe);
  return PlatformPipe_IsInbound(self) ? self->writeDescriptor : self->readDescriptor;
}

bool Platform_PipeGetPath(void* pipe, char* buffer, int32_t size) {
  PlatformPipeStruct* self = PlatformPipe_Self(pipe);
  Debug_CheckPointer(buffer);
  if (size <= 0) return false;
  return String_CopyLength(buffer, self->path, size) == static_cast<int32_t>(strlen(self->path));
}

bool Platform_PipeEnsureIsFifo(void* pipe, const char* path, int32_t userId) {
  PlatformPipeStruct* self = PlatformPipe_Self(pipe);
  Debug_CheckPointer(path);
  if (self->path[0] != 0) {
    return userId == -1 || fchown(self->readDescriptor, static_cast<uid_t>(userId), static_cast<gid_t>(-1)) == 0;
  }
  if (!PlatformPipe_PathFits(path)) return false;
  if (mkfifo(path, 0600) != 0) return false;
  PipeEnds ends;
  int descriptor = PlatformPipe_OpenFifo(path);
  bool ready = descriptor >= 0 && PlatformPipe_RecordIdentity(descriptor, &ends) &&
               ((self->flags & kPlatformPipeBlocking) != 0 || PlatformPipe_SetNonBlocking(descriptor)) &&
               (userId == -1 || fchown(descriptor, static_cast<uid_t>(userId), static_cast<gid_t>(-1)) == 0);
  if (!ready) {
    int error = errno;
    if (descriptor >= 0) close(descriptor);
    unlink(path);
    errno = error;
    return false;
  }
  PlatformPipe_Reset(self);
  self->readDescriptor = descriptor;
  self->writeDescriptor = descriptor;
  String_CopyLength(self->path, path, sizeof(self->path));
  self->ownsFifo = true;
  self->fifoDevice = ends.fifoDevice;
  self->fifoInode = ends.fifoInode;
  return true;
}

bool Platform_PipeRemoveFifo(void* pipe) {
  PlatformPipeStruct* self = PlatformPipe_Self(pipe);
  PlatformPipe_DeleteOwnFifo(self);
  self->path[0] = 0;
  return true;
}

bool Platform_PipeAccept(void*) { Debug_Abort("Not Implemented - %s", "Platform_PipeAccept"); }

bool Platform_PipeGetRemoteProcessId(void*, int32_t*) {
  Debug_Abort("Not Implemented - %s", "Platform_PipeGetRemoteProcessId");
}
