// libFuzzer target for zip skins, which come from outside: the input is the skin store's archive.
// Every entry is opened by its stored name, read plain and read raw with a small and a large
// buffer. Names that would leave the skin never open; a raw read that ends without an error is a
// gzip member of exactly the size the file reported, and when the plain read of the same entry
// passed its CRC check and the member inflates, it inflates to the very same bytes.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/minizip-ng/mz.h"
#include "core/minizip-ng/mz_zip_rw_core.h"
#include "fuzz/fuzz-support.h"
#include "skin/skinfile.h"

namespace {

constexpr size_t kMaxInput = 1 << 20;
constexpr int32_t kMaxEntries = 32;
constexpr int64_t kMaxEntryBytes = 4 << 20;

const uint8_t* g_input = nullptr;
size_t g_inputSize = 0;

bool StoreFromInput(const char*, char** buffer, int32_t* length) {
  *buffer = static_cast<char*>(malloc(g_inputSize > 0 ? g_inputSize : 1));
  if (g_inputSize > 0) memcpy(*buffer, g_input, g_inputSize);
  *length = static_cast<int32_t>(g_inputSize);
  return true;
}

bool ReleaseStore(const char*, char** buffer, int32_t* length) {
  free(*buffer);
  *buffer = nullptr;
  *length = 0;
  return true;
}

// Reads the open file to its end; false when the read stopped on an error or ran too long.
bool ReadToEnd(SkinFile file, int32_t chunk, std::string* out) {
  FuzzBytes buffer(static_cast<size_t>(chunk));
  for (;;) {
    int32_t got = -1;
    bool more = SkinFile_Read(file, buffer.data(), chunk, &got);
    FuzzCheck(got >= 0 && got <= chunk, "a read delivers at most the buffer's size");
    if (!more) {
      FuzzCheck(got == 0, "the call reporting the end delivers nothing");
      break;
    }
    out->append(buffer.data(), static_cast<size_t>(got));
    if (static_cast<int64_t>(out->size()) > kMaxEntryBytes) return false;
  }
  Stream* stream = nullptr;
  SkinFile_GetStreamHandle(file, &stream);
  return Stream_GetLastError(stream) == 0;
}

bool Inflate(const std::string& member, std::string* out) {
  z_stream zs = {};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  zs.avail_in = static_cast<uInt>(member.size());
  char chunk[16384];
  int result = Z_OK;
  while (result == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof(chunk);
    result = inflate(&zs, Z_NO_FLUSH);
    out->append(chunk, sizeof(chunk) - zs.avail_out);
    if (static_cast<int64_t>(out->size()) > kMaxEntryBytes) break;
  }
  bool whole = result == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return whole;
}

void CheckEntry(const std::string& name) {
  SkinFile file = nullptr;
  SkinFile_Create(&file);
  bool opened = SkinFile_Open(file, name.c_str());
  if (!SkinFile_IsNameSafe(name.c_str())) FuzzCheck(!opened, "a name leaving the skin never opens", name);
  if (!opened) {
    FuzzCheck(!SkinFile_IsOpen(file), "a failed open leaves the file closed");
    SkinFile_Release(&file);
    return;
  }
  std::string plain;
  bool plainWhole = ReadToEnd(file, 4096, &plain);
  SkinFile_Close(file);

  for (int32_t chunk : {3, 65536}) {
    SkinFile_SetReadRaw(file, true);
    if (!SkinFile_Open(file, name.c_str())) break;
    int64_t size = 0;
    SkinFile_GetFilesize(file, &size);
    std::string raw;
    bool rawWhole = ReadToEnd(file, chunk, &raw);
    if (SkinFile_IsOpenedRaw(file) && rawWhole) {
      FuzzCheck(static_cast<int64_t>(raw.size()) == size, "a whole raw read is the reported size", name);
      FuzzCheck(raw.size() >= 18 && raw.compare(0, 3, "\x1F\x8B\x08") == 0, "a raw read is a gzip member", name);
      // The member carries the stored bytes as they are: data after the deflate stream's end may
      // stop it inflating, but what inflates is the entry's contents.
      std::string inflated;
      if (plainWhole && Inflate(raw, &inflated))
        FuzzCheck(inflated == plain, "the member inflates to the entry's contents", name);
    } else if (!SkinFile_IsOpenedRaw(file) && rawWhole && plainWhole) {
      FuzzCheck(raw == plain, "an entry that is not deflated reads plain when raw is asked", name);
    }
    SkinFile_Close(file);
  }
  SkinFile_Release(&file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  static bool started = [] {
    SkinFile_Init();
    SkinFile_SetStoreReader(StoreFromInput, ReleaseStore);
    return true;
  }();
  (void)started;
  g_input = data;
  g_inputSize = size;
  // Any existing file will do as the program: the store reader hands over the input.
  if (!SkinFile_Attach("/proc/self/exe")) return 0;
  std::vector<std::string> names;
  void* reader = mz_zip_reader_create();
  FuzzBytes bytes(data, size);
  if (mz_zip_reader_open_buffer(reader, reinterpret_cast<uint8_t*>(bytes.data()), bytes.length(), 0) == MZ_OK) {
    for (int32_t result = mz_zip_reader_goto_first_entry(reader);
         result == MZ_OK && static_cast<int32_t>(names.size()) < kMaxEntries;
         result = mz_zip_reader_goto_next_entry(reader)) {
      mz_zip_file* info = nullptr;
      if (mz_zip_reader_entry_get_info(reader, &info) == MZ_OK) names.emplace_back(info->filename);
    }
  }
  mz_zip_reader_delete(&reader);
  for (const std::string& name : names) CheckEntry(name);
  FuzzCheck(SkinFile_Remove(), "every skin file was closed, so the store goes back");
  return 0;
}
