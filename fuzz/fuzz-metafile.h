// A metafile read from a fixed document, for the targets that need a layout of files and pieces
// to run their inputs against.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/metafile.h"

// Made once per process and kept for its life, as the fuzzer's inputs run against it.
inline void* FuzzMetafileFromText(const char* text) {
  void* made = nullptr;
  MetaFile_Create(&made);
  int32_t code = 0;
  int32_t extended = 0;
  MetaFile_LoadBuffer(made, text, static_cast<int32_t>(strlen(text)), &code, &extended);
  return made;
}
