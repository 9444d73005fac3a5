// The minidump writer. The file is laid out front to back in one pass: the header and stream
// directory are left blank, each stream is appended as it is made, and the directory is written
// last. Every record is encoded byte by byte in little-endian order, so the compiler's packing of
// structures never decides the format. Process memory is read with process_vm_readv on ourselves,
// which fails with EFAULT where a plain read would fault a second time.
#include "host/linux/minidump.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <new>

namespace {

constexpr uint32_t kStreamCount = 6;
constexpr uint32_t kHeaderSize = 32;
constexpr uint32_t kDirectoryEntrySize = 12;
constexpr uint32_t kContextSize = 1232;  // the AMD64 CONTEXT record
constexpr uint32_t kThreadSize = 48;
constexpr uint32_t kMemoryDescriptorSize = 16;
constexpr uint32_t kModuleSize = 108;
constexpr uint32_t kExceptionStreamSize = 168;
constexpr uint32_t kSystemInfoSize = 56;
constexpr uint16_t kProcessorArchitectureAmd64 = 9;
constexpr uint32_t kPlatformIdLinux = 0x8201;
constexpr uint32_t kContextAmd64 = 0x00100000;
constexpr uint32_t kContextControl = 0x1, kContextInteger = 0x2, kContextSegments = 0x4, kContextFloatingPoint = 0x8;

// At most this much of the crashed stack is kept: enough for deep call chains, small enough for
// the dump to travel as one analytics event.
constexpr uint64_t kStackLimit = 256 * 1024;
// Below the stack pointer, the red zone the crashed function may still be using.
constexpr uint64_t kRedZone = 128;
// Bytes kept on each side of the crashed instruction.
constexpr uint64_t kCodeAround = 256;
constexpr size_t kMapsCapacity = 2 * 1024 * 1024;
constexpr int kMaxMappings = 8192;
constexpr int kMaxModules = 1024;
constexpr int kBuildIdMax = 64;
constexpr size_t kPathMax = 512;
constexpr size_t kOutCapacity = 64 * 1024;

struct Mapping {
  uint64_t start;
  uint64_t end;
  uint64_t offset;
  bool readable;
  const char* path;  // into the maps text, terminated there; "" for none
  uint32_t pathLength;
};

struct Module {
  uint64_t base;
  uint64_t end;
  const char* path;
  uint32_t pathLength;
  uint8_t buildId[kBuildIdMax];
  uint32_t buildIdLength;
  uint32_t nameRva;
  uint32_t cvRva;
  uint32_t cvSize;
};

struct Location {
  uint32_t size = 0;
  uint32_t rva = 0;
};

}  // namespace

struct MinidumpScratch {
  size_t reservedSize;
  uint32_t processorCount;
  // The main thread's stack pointer when the process began: above it lie the arguments, the
  // environment and the auxiliary vector, which never go into a dump.
  uint64_t startStack;
  uint32_t majorVersion, minorVersion, buildNumber;
  char kernelText[256];  // "Linux <release> <version> <machine>", the dump's version string
  char maps[kMapsCapacity];
  size_t mapsLength;
  Mapping mappings[kMaxMappings];
  int mappingCount;
  Module modules[kMaxModules];
  int moduleCount;
  uint8_t out[kOutCapacity];  // records waiting to be written
  size_t outLength;
  int fd;
  uint32_t position;  // file offset of the next byte written
  bool failed;
};

namespace {

// ---- Output -------------------------------------------------------------------------------

bool WriteAll(int fd, const void* data, size_t length) {
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t written = write(fd, bytes, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

void Flush(MinidumpScratch* self) {
  if (self->outLength > 0 && !self->failed && !WriteAll(self->fd, self->out, self->outLength)) self->failed = true;
  self->outLength = 0;
}

void PutBytes(MinidumpScratch* self, const void* data, size_t length) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  while (length > 0) {
    if (self->outLength == kOutCapacity) Flush(self);
    size_t part = kOutCapacity - self->outLength;
    if (part > length) part = length;
    memcpy(self->out + self->outLength, bytes, part);
    self->outLength += part;
    self->position += static_cast<uint32_t>(part);
    bytes += part;
    length -= part;
  }
}

void Put8(MinidumpScratch* self, uint8_t value) { PutBytes(self, &value, 1); }
void Put16(MinidumpScratch* self, uint16_t value) {
  uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  PutBytes(self, bytes, 2);
}
void Put32(MinidumpScratch* self, uint32_t value) {
  uint8_t bytes[4];
  for (int index = 0; index < 4; index++) bytes[index] = static_cast<uint8_t>(value >> (8 * index));
  PutBytes(self, bytes, 4);
}
void Put64(MinidumpScratch* self, uint64_t value) {
  uint8_t bytes[8];
  for (int index = 0; index < 8; index++) bytes[index] = static_cast<uint8_t>(value >> (8 * index));
  PutBytes(self, bytes, 8);
}
void PutZeros(MinidumpScratch* self, size_t count) {
  static const uint8_t kZeros[256] = {};
  while (count > 0) {
    size_t part = count < sizeof kZeros ? count : sizeof kZeros;
    PutBytes(self, kZeros, part);
    count -= part;
  }
}
void PutLocation(MinidumpScratch* self, Location location) {
  Put32(self, location.size);
  Put32(self, location.rva);
}
// Records start on 8-byte boundaries, as readers of the format expect of 64-bit fields.
void Align(MinidumpScratch* self) { PutZeros(self, (8 - (self->position % 8)) % 8); }

// Copies length bytes of our own memory at address into the file; false when any of it cannot be
// read (the file then holds zeros there).
bool PutMemory(MinidumpScratch* self, uint64_t address, uint64_t length) {
  bool complete = true;
  uint8_t chunk[4096];
  while (length > 0) {
    size_t part = length < sizeof chunk ? static_cast<size_t>(length) : sizeof chunk;
    iovec local = {chunk, part};
    iovec remote = {reinterpret_cast<void*>(address), part};
    ssize_t got = syscall(SYS_process_vm_readv, getpid(), &local, 1, &remote, 1, 0);
    if (got != static_cast<ssize_t>(part)) {
      memset(chunk, 0, part);
      complete = false;
    }
    PutBytes(self, chunk, part);
    address += part;
    length -= part;
  }
  return complete;
}

bool ReadMemory(uint64_t address, void* buffer, size_t length) {
  iovec local = {buffer, length};
  iovec remote = {reinterpret_cast<void*>(address), length};
  return syscall(SYS_process_vm_readv, getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

// A MINIDUMP_STRING: its length in bytes, then UTF-16 (ASCII widened; other bytes are kept as
// single units, which names the file well enough for a debugger that looks it up by build id).
Location PutString(MinidumpScratch* self, const char* text, size_t length) {
  Align(self);
  Location location{static_cast<uint32_t>(4 + 2 * length + 2), self->position};
  Put32(self, static_cast<uint32_t>(2 * length));
  for (size_t index = 0; index < length; index++) Put16(self, static_cast<uint8_t>(text[index]));
  Put16(self, 0);
  return location;
}

// ---- /proc/self/maps ------------------------------------------------------------------------

bool ReadMaps(MinidumpScratch* self) {
  self->mapsLength = 0;
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (self->mapsLength < kMapsCapacity - 1) {
    ssize_t got = read(fd, self->maps + self->mapsLength, kMapsCapacity - 1 - self->mapsLength);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    self->mapsLength += static_cast<size_t>(got);
  }
  close(fd);
  self->maps[self->mapsLength] = 0;
  return self->mapsLength > 0;
}

uint64_t ParseHex(const char*& cursor, const char* end) {
  uint64_t value = 0;
  while (cursor < end) {
    char c = *cursor;
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) break;
    value = value * 16 + static_cast<uint64_t>(digit);
    cursor++;
  }
  return value;
}

void SkipField(const char*& cursor, const char* end) {
  while (cursor < end && *cursor != ' ') cursor++;
  while (cursor < end && *cursor == ' ') cursor++;
}

// Splits the maps text into mappings. The text stays intact for the maps stream, so the paths
// point into it with their lengths instead of being terminated.
void ParseMaps(MinidumpScratch* self) {
  self->mappingCount = 0;
  const char* cursor = self->maps;
  const char* end = self->maps + self->mapsLength;
  while (cursor < end && self->mappingCount < kMaxMappings) {
    const char* lineEnd = cursor;
    while (lineEnd < end && *lineEnd != '\n') lineEnd++;
    Mapping& mapping = self->mappings[self->mappingCount];
    mapping.start = ParseHex(cursor, lineEnd);
    if (cursor < lineEnd && *cursor == '-') cursor++;
    mapping.end = ParseHex(cursor, lineEnd);
    while (cursor < lineEnd && *cursor == ' ') cursor++;
    mapping.readable = cursor < lineEnd && *cursor == 'r';
    SkipField(cursor, lineEnd);  // permissions
    mapping.offset = ParseHex(cursor, lineEnd);
    while (cursor < lineEnd && *cursor == ' ') cursor++;
    SkipField(cursor, lineEnd);  // device
    SkipField(cursor, lineEnd);  // inode
    mapping.path = cursor;
    mapping.pathLength = static_cast<uint32_t>(lineEnd - cursor);
    if (mapping.end > mapping.start) self->mappingCount++;
    cursor = lineEnd < end ? lineEnd + 1 : end;
  }
}

const Mapping* FindMapping(const MinidumpScratch* self, uint64_t address) {
  for (int index = 0; index < self->mappingCount; index++) {
    const Mapping& mapping = self->mappings[index];
    if (address >= mapping.start && address < mapping.end) return &mapping;
  }
  return nullptr;
}

bool SamePath(const Mapping& a, const Mapping& b) {
  return a.pathLength == b.pathLength && memcmp(a.path, b.path, a.pathLength) == 0;
}

// The GNU build id from the PT_NOTE segments of the ELF image loaded at base.
uint32_t ReadBuildId(uint64_t base, uint8_t* out) {
  Elf64_Ehdr header;
  if (!ReadMemory(base, &header, sizeof header) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum > 256) {
    return 0;
  }
  Elf64_Phdr programHeaders[256];
  if (!ReadMemory(base + header.e_phoff, programHeaders, header.e_phnum * sizeof(Elf64_Phdr))) return 0;
  // The load bias: where the lowest loadable segment landed against where the file asked for it.
  uint64_t lowest = ~0ULL;
  for (int index = 0; index < header.e_phnum; index++) {
    if (programHeaders[index].p_type == PT_LOAD && programHeaders[index].p_vaddr < lowest)
      lowest = programHeaders[index].p_vaddr & ~0xfffULL;
  }
  if (lowest == ~0ULL) return 0;
  uint64_t bias = base - lowest;
  for (int index = 0; index < header.e_phnum; index++) {
    const Elf64_Phdr& note = programHeaders[index];
    if (note.p_type != PT_NOTE || note.p_memsz == 0) continue;
    uint8_t notes[4096];
    size_t length = note.p_memsz < sizeof notes ? static_cast<size_t>(note.p_memsz) : sizeof notes;
    if (!ReadMemory(bias + note.p_vaddr, notes, length)) continue;
    size_t cursor = 0;
    while (cursor + sizeof(Elf64_Nhdr) <= length) {
      Elf64_Nhdr entry;
      memcpy(&entry, notes + cursor, sizeof entry);
      size_t name = cursor + sizeof entry;
      size_t description = name + ((entry.n_namesz + 3) & ~3U);
      size_t next = description + ((entry.n_descsz + 3) & ~3U);
      if (next > length) break;
      if (entry.n_type == NT_GNU_BUILD_ID && entry.n_namesz == 4 && memcmp(notes + name, "GNU", 4) == 0 &&
          entry.n_descsz > 0 && entry.n_descsz <= kBuildIdMax) {
        memcpy(out, notes + description, entry.n_descsz);
        return entry.n_descsz;
      }
      cursor = next;
    }
  }
  return 0;
}

// One module per file mapped from offset 0, spanning the run of mappings of the same file that
// follows it.
void CollectModules(MinidumpScratch* self) {
  self->moduleCount = 0;
  for (int index = 0; index < self->mappingCount && self->moduleCount < kMaxModules; index++) {
    const Mapping& first = self->mappings[index];
    if (first.offset != 0 || first.pathLength == 0 || first.path[0] != '/' || !first.readable) continue;
    uint8_t magic[4];
    if (!ReadMemory(first.start, magic, sizeof magic) || memcmp(magic, ELFMAG, SELFMAG) != 0) continue;
    Module& module = self->modules[self->moduleCount++];
    module.base = first.start;
    module.end = first.end;
    for (int next = index + 1; next < self->mappingCount; next++) {
      const Mapping& mapping = self->mappings[next];
      if (mapping.pathLength == 0) continue;  // the zero-filled part of a data segment
      if (!SamePath(mapping, first) || mapping.offset == 0) break;
      module.end = mapping.end;
    }
    module.path = first.path;
    module.pathLength = first.pathLength < kPathMax ? first.pathLength : static_cast<uint32_t>(kPathMax);
    module.buildIdLength = ReadBuildId(module.base, module.buildId);
  }
}

// ---- Records ------------------------------------------------------------------------------

// The AMD64 CONTEXT record of the crashed thread, laid out field by field.
Location PutContext(MinidumpScratch* self, const ucontext_t* context) {
  Align(self);
  Location location{kContextSize, self->position};
#if defined(__x86_64__)
  const greg_t* registers = context->uc_mcontext.gregs;
  const uint8_t* floating = reinterpret_cast<const uint8_t*>(context->uc_mcontext.fpregs);
  uint32_t mxcsr = 0;
  if (floating != nullptr) memcpy(&mxcsr, floating + 24, sizeof mxcsr);
  PutZeros(self, 6 * 8);  // the parameter home addresses
  Put32(self, kContextAmd64 | kContextControl | kContextInteger | kContextSegments |
                  (floating != nullptr ? kContextFloatingPoint : 0));
  Put32(self, mxcsr);
  uint64_t segments = static_cast<uint64_t>(registers[REG_CSGSFS]);
  Put16(self, static_cast<uint16_t>(segments));        // cs
  Put16(self, 0);                                      // ds
  Put16(self, 0);                                      // es
  Put16(self, static_cast<uint16_t>(segments >> 32));  // fs
  Put16(self, static_cast<uint16_t>(segments >> 16));  // gs
  Put16(self, 0x2b);                                   // ss: the user data segment
  Put32(self, static_cast<uint32_t>(registers[REG_EFL]));
  PutZeros(self, 6 * 8);  // debug registers
  const int kOrder[] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI, REG_R8,
                        REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
  for (int index : kOrder) Put64(self, static_cast<uint64_t>(registers[index]));
  if (floating != nullptr) {
    PutBytes(self, floating, 512);  // the FXSAVE area, as the record keeps it
  } else {
    PutZeros(self, 512);
  }
  PutZeros(self, kContextSize - (self->position - location.rva));
#else
  (void)context;
  PutZeros(self, kContextSize);
#endif
  return location;
}

uint64_t InstructionPointer(const ucontext_t* context) {
#if defined(__x86_64__)
  return static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RIP]);
#else
  (void)context;
  return 0;
#endif
}

uint64_t StackPointer(const ucontext_t* context) {
#if defined(__x86_64__)
  return static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RSP]);
#else
  (void)context;
  return 0;
#endif
}

struct MemoryRange {
  uint64_t start = 0;
  uint64_t length = 0;
  uint32_t rva = 0;
};

// A range of readable memory around address, cut at its mapping's edges.
MemoryRange RangeAround(const MinidumpScratch* self, uint64_t address, uint64_t before, uint64_t after) {
  MemoryRange range;
  const Mapping* mapping = FindMapping(self, address);
  if (mapping == nullptr || !mapping->readable) return range;
  uint64_t start = address - mapping->start > before ? address - before : mapping->start;
  uint64_t end = mapping->end - address > after ? address + after : mapping->end;
  range.start = start;
  range.length = end - start;
  return range;
}

uint64_t SystemTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec);
}

bool WriteDump(MinidumpScratch* self, int signalNumber, const siginfo_t* info, const ucontext_t* context) {
  ReadMaps(self);
  ParseMaps(self);
  CollectModules(self);
  Location directory[kStreamCount];
  uint32_t types[kStreamCount] = {kMinidumpSystemInfoStream, kMinidumpThreadListStream,
                                  kMinidumpMemoryListStream, kMinidumpExceptionStream,
                                  kMinidumpModuleListStream, kMinidumpLinuxMapsStream};

  PutZeros(self, kHeaderSize + kStreamCount * kDirectoryEntrySize);

  // System information, with the kernel's own description as its version string.
  Location version = PutString(self, self->kernelText, strlen(self->kernelText));
  Align(self);
  directory[0] = {kSystemInfoSize, self->position};
  Put16(self, kProcessorArchitectureAmd64);
  Put16(self, 6);  // processor level
  Put16(self, 0);  // processor revision
  Put8(self, static_cast<uint8_t>(self->processorCount > 255 ? 255 : self->processorCount));
  Put8(self, 1);  // product type: a workstation
  Put32(self, self->majorVersion);
  Put32(self, self->minorVersion);
  Put32(self, self->buildNumber);
  Put32(self, kPlatformIdLinux);
  Put32(self, version.rva);
  Put16(self, 0);
  Put16(self, 0);
  PutZeros(self, 24);  // processor identification: not read here

  // The crashed thread: registers, its stack, and the code around the instruction.
  Location threadContext = PutContext(self, context);
  uint64_t stackPointer = StackPointer(context);
  MemoryRange stack = RangeAround(self, stackPointer, kRedZone, kStackLimit);
  if (self->startStack > stackPointer && self->startStack < stack.start + stack.length)
    stack.length = self->startStack - stack.start;
  Align(self);
  stack.rva = self->position;
  if (stack.length > 0) PutMemory(self, stack.start, stack.length);
  MemoryRange code = RangeAround(self, InstructionPointer(context), kCodeAround, kCodeAround);
  // Code inside the stack's range is already there.
  if (code.length > 0 && code.start < stack.start + stack.length && stack.start < code.start + code.length)
    code.length = 0;
  Align(self);
  code.rva = self->position;
  if (code.length > 0) PutMemory(self, code.start, code.length);

  uint32_t threadId = static_cast<uint32_t>(syscall(SYS_gettid));
  Align(self);
  directory[1] = {4 + kThreadSize, self->position};
  Put32(self, 1);
  Put32(self, threadId);
  Put32(self, 0);  // suspend count
  Put32(self, 0);  // priority class
  Put32(self, 0);  // priority
  Put64(self, 0);  // thread environment block
  Put64(self, stack.start);
  PutLocation(self, {static_cast<uint32_t>(stack.length), stack.rva});
  PutLocation(self, threadContext);

  Align(self);
  uint32_t ranges = (stack.length > 0 ? 1 : 0) + (code.length > 0 ? 1 : 0);
  directory[2] = {4 + ranges * kMemoryDescriptorSize, self->position};
  Put32(self, ranges);
  for (const MemoryRange* range : {&stack, &code}) {
    if (range->length == 0) continue;
    Put64(self, range->start);
    PutLocation(self, {static_cast<uint32_t>(range->length), range->rva});
  }

  // The exception: the signal as its code, si_code as its flags, the faulting address.
  Align(self);
  directory[3] = {kExceptionStreamSize, self->position};
  Put32(self, threadId);
  Put32(self, 0);
  Put32(self, static_cast<uint32_t>(signalNumber));
  Put32(self, info != nullptr ? static_cast<uint32_t>(info->si_code) : 0);
  Put64(self, 0);  // no nested record
  Put64(self, info != nullptr ? reinterpret_cast<uint64_t>(info->si_addr) : 0);
  Put32(self, 0);  // parameters
  Put32(self, 0);
  PutZeros(self, 15 * 8);
  PutLocation(self, threadContext);

  // Modules: their names and build ids first, then the list that points at them.
  for (int index = 0; index < self->moduleCount; index++) {
    Module& module = self->modules[index];
    module.nameRva = PutString(self, module.path, module.pathLength).rva;
    Align(self);
    module.cvRva = self->position;
    module.cvSize = module.buildIdLength > 0 ? 4 + module.buildIdLength : 0;
    if (module.buildIdLength > 0) {
      Put32(self, kMinidumpCvElfBuildId);
      PutBytes(self, module.buildId, module.buildIdLength);
    }
  }
  Align(self);
  directory[4] = {4 + static_cast<uint32_t>(self->moduleCount) * kModuleSize, self->position};
  Put32(self, static_cast<uint32_t>(self->moduleCount));
  for (int index = 0; index < self->moduleCount; index++) {
    const Module& module = self->modules[index];
    Put64(self, module.base);
    Put32(self, static_cast<uint32_t>(module.end - module.base));
    Put32(self, 0);  // checksum
    Put32(self, 0);  // time stamp
    Put32(self, module.nameRva);
    PutZeros(self, 52);  // version information: ELF files have none
    PutLocation(self, {module.cvSize, module.cvSize > 0 ? module.cvRva : 0});
    PutLocation(self, {});  // misc record
    Put64(self, 0);
    Put64(self, 0);
  }

  // The memory map as the kernel wrote it.
  Align(self);
  directory[5] = {static_cast<uint32_t>(self->mapsLength), self->position};
  PutBytes(self, self->maps, self->mapsLength);
  Flush(self);
  if (self->failed) return false;

  // The header and directory, now that every stream has its place.
  self->position = 0;
  Put32(self, kMinidumpSignature);
  Put32(self, kMinidumpVersion);
  Put32(self, kStreamCount);
  Put32(self, kHeaderSize);
  Put32(self, 0);  // checksum
  Put32(self, static_cast<uint32_t>(SystemTime()));
  Put64(self, 0);  // flags: MiniDumpNormal
  for (uint32_t index = 0; index < kStreamCount; index++) {
    Put32(self, types[index]);
    PutLocation(self, directory[index]);
  }
  if (lseek(self->fd, 0, SEEK_SET) != 0) return false;
  Flush(self);
  return !self->failed;
}

uint32_t ParseDecimal(const char*& cursor) {
  uint32_t value = 0;
  while (*cursor >= '0' && *cursor <= '9') value = value * 10 + static_cast<uint32_t>(*cursor++ - '0');
  return value;
}

// Field 28 of /proc/self/stat, counted after the parenthesised command name (which may hold
// blanks and parentheses itself).
uint64_t ReadStartStack() {
  char text[2048] = "";
  int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return 0;
  text[got] = 0;
  const char* cursor = strrchr(text, ')');
  if (cursor == nullptr) return 0;
  cursor++;
  for (int field = 3; field < 28; field++) {
    while (*cursor == ' ') cursor++;
    while (*cursor != 0 && *cursor != ' ') cursor++;
  }
  while (*cursor == ' ') cursor++;
  uint64_t value = 0;
  while (*cursor >= '0' && *cursor <= '9') value = value * 10 + static_cast<uint64_t>(*cursor++ - '0');
  return value;
}

}  // namespace

bool Minidump_Reserve(MinidumpScratch** out) {
  *out = nullptr;
  size_t size = (sizeof(MinidumpScratch) + 4095) & ~static_cast<size_t>(4095);
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return false;
  // Touch every page now: a crash under memory pressure must not need the kernel to find pages.
  memset(memory, 0, size);
  auto* self = new (memory) MinidumpScratch();
  self->reservedSize = size;
  long processors = sysconf(_SC_NPROCESSORS_ONLN);
  self->processorCount = processors > 0 ? static_cast<uint32_t>(processors) : 1;
  self->startStack = ReadStartStack();
  utsname name{};
  if (uname(&name) == 0) {
    const char* cursor = name.release;
    self->majorVersion = ParseDecimal(cursor);
    if (*cursor == '.') cursor++;
    self->minorVersion = ParseDecimal(cursor);
    if (*cursor == '.') cursor++;
    self->buildNumber = ParseDecimal(cursor);
    snprintf(self->kernelText, sizeof self->kernelText, "Linux %s %s %s", name.release, name.version, name.machine);
  }
  *out = self;
  return true;
}

bool Minidump_Release(MinidumpScratch** scratch) {
  if (scratch == nullptr || *scratch == nullptr) return false;
  MinidumpScratch* self = *scratch;
  munmap(self, self->reservedSize);
  *scratch = nullptr;
  return true;
}

bool Minidump_Write(MinidumpScratch* self, const char* path, int signalNumber, const siginfo_t* info,
                    const ucontext_t* context) {
  if (self == nullptr || path == nullptr || context == nullptr) return false;
  self->fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (self->fd < 0) return false;
  self->outLength = 0;
  self->position = 0;
  self->failed = false;
  bool written = WriteDump(self, signalNumber, info, context);
  close(self->fd);
  self->fd = -1;
  if (!written) unlink(path);
  return written;
}
