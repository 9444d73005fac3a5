// Reading downloaded program and package files: a path opened read-only in one attempt, reads at
// positions checked against the file's length first, and fixed-width fields in either byte order.
// Shared by the PE, Mach-O and installer-package readers.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "core/core-class.h"
#include "core/file.h"
#include "core/stream.h"

namespace crypto_file {

// A path opened for reading in a single attempt; a directory or a missing file gives no stream.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const char* path) {
    if (path == nullptr || path[0] == 0 || Path_DirectoryExists(path)) return;
    File_Create(&file_);
    File_SetRetries(file_, 1);
    if (!File_Open(file_, path, FILE_READ | FILE_QUIETMISSING) || !File_GetStreamHandle(file_, &stream_))
      stream_ = nullptr;
  }
  ~ReadOnlyFile() {
    if (file_ == nullptr) return;
    File_Close(file_);
    File_Release(&file_);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  Stream* stream() const { return stream_; }

 private:
  void* file_ = nullptr;
  Stream* stream_ = nullptr;
};

// A file seen from a base position (the start of the image inside the stream): its length from
// there, and reads that refuse any range not wholly inside it.
class FileView {
 public:
  // Takes the stream's current position as the base, and puts the stream back there when done, so
  // calls on one stream can follow each other.
  explicit FileView(Stream* stream) : stream_(stream), restore_(true) {
    int64_t position = 0;
    int64_t length = 0;
    if (!Stream_Tell(stream, &position) || !Stream_Length(stream, &length) || position < 0 || length < position) return;
    base_ = static_cast<uint64_t>(position);
    length_ = static_cast<uint64_t>(length - position);
    valid_ = true;
  }
  FileView(Stream* stream, uint64_t base, uint64_t length)
      : stream_(stream), base_(base), length_(length), valid_(true) {}
  ~FileView() {
    if (restore_ && valid_) Seek(0);
  }
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;

  bool valid() const { return valid_; }
  Stream* stream() const { return stream_; }
  uint64_t base() const { return base_; }
  uint64_t length() const { return length_; }

  // True when [offset, offset + size) lies inside the view, without overflow.
  bool Contains(uint64_t offset, uint64_t size) const {
    return valid_ && offset <= length_ && size <= length_ - offset;
  }

  bool Seek(uint64_t offset) const {
    if (!valid_ || offset > length_) return false;
    uint64_t position = base_ + offset;
    if (position > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    return Stream_Seek(stream_, static_cast<int64_t>(position), kStreamSeekStart);
  }

  // Exactly size bytes from offset, or false.
  bool ReadAt(uint64_t offset, void* buffer, uint64_t size) const {
    if (!Contains(offset, size) || !Seek(offset)) return false;
    auto* bytes = static_cast<uint8_t*>(buffer);
    uint64_t total = 0;
    while (total < size) {
      uint64_t left = size - total;
      auto wanted = static_cast<int32_t>(left < (1u << 20) ? left : (1u << 20));
      int32_t count = 0;
      if (!Stream_Read(stream_, bytes + total, wanted, &count) || count <= 0) return false;
      total += static_cast<uint64_t>(count);
    }
    return true;
  }

  // A range read whole into a vector; the range is checked before anything is allocated.
  bool ReadBytes(uint64_t offset, uint64_t size, std::vector<uint8_t>* bytes) const {
    bytes->clear();
    if (!Contains(offset, size) || size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
    bytes->resize(static_cast<size_t>(size));
    return size == 0 || ReadAt(offset, bytes->data(), size);
  }

 private:
  Stream* stream_;
  uint64_t base_ = 0;
  uint64_t length_ = 0;
  bool valid_ = false;
  bool restore_ = false;
};

inline uint16_t LittleU16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)); }
inline uint32_t LittleU32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}
inline uint64_t LittleU64(const uint8_t* bytes) {
  return static_cast<uint64_t>(LittleU32(bytes)) | (static_cast<uint64_t>(LittleU32(bytes + 4)) << 32);
}
inline uint16_t BigU16(const uint8_t* bytes) { return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]); }
inline uint32_t BigU32(const uint8_t* bytes) {
  return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
         (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}
inline uint64_t BigU64(const uint8_t* bytes) {
  return (static_cast<uint64_t>(BigU32(bytes)) << 32) | static_cast<uint64_t>(BigU32(bytes + 4));
}

}  // namespace crypto_file
