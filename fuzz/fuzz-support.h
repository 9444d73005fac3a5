// Shared helpers of the libFuzzer targets: inputs and caller buffers as heap blocks of their exact
// size, so AddressSanitizer catches a read or write one byte past them, and a failed invariant
// that aborts with its reason so the fuzzer keeps the input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/dictionary.h"
#include "core/hash.h"
#include "core/stream.h"
#include "crypto/codesignature.h"

// Stops the run on a broken invariant; the fuzzer saves the input that caused it.
[[noreturn]] inline void FuzzFail(const char* what, std::string_view detail = {}) {
  fprintf(stderr, "Invariant failed: %s [%.*s]\n", what, static_cast<int>(std::min<size_t>(detail.size(), 512)),
          detail.data());
  abort();
}

inline void FuzzCheck(bool holds, const char* what, std::string_view detail = {}) {
  if (!holds) FuzzFail(what, detail);
}

// Bytes of exactly the given size on the heap (no slack a sanitizer could not see).
class FuzzBytes {
 public:
  explicit FuzzBytes(size_t size) : size_(size), bytes_(new char[size > 0 ? size : 1]) {}
  FuzzBytes(const void* data, size_t size) : FuzzBytes(size) {
    if (size > 0) memcpy(bytes_.get(), data, size);
  }
  char* data() { return bytes_.get(); }
  const char* data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  int32_t length() const { return static_cast<int32_t>(size_); }

 private:
  size_t size_;
  std::unique_ptr<char[]> bytes_;
};

// The input as a NUL-terminated text in a block of exactly its length plus one; a NUL inside the
// input ends the text there, as it would for the caller's C string.
class FuzzText {
 public:
  FuzzText(const uint8_t* data, size_t size) : bytes_(size + 1) {
    if (size > 0) memcpy(bytes_.data(), data, size);
    bytes_.data()[size] = 0;
  }
  explicit FuzzText(std::string_view text) : FuzzText(reinterpret_cast<const uint8_t*>(text.data()), text.size()) {}
  const char* c_str() const { return bytes_.data(); }
  char* data() { return bytes_.data(); }
  size_t capacity() const { return bytes_.size(); }

 private:
  FuzzBytes bytes_;
};

// A caller's output buffer of exactly size bytes: what a function wrote must end with a NUL inside
// it, and nothing may be written when the size is 0.
class FuzzOutput {
 public:
  explicit FuzzOutput(int32_t size) : size_(size), bytes_(size > 0 ? static_cast<size_t>(size) : 1) {
    memset(bytes_.data(), 0x5A, bytes_.size());
  }
  char* data() { return bytes_.data(); }
  int32_t size() const { return size_; }
  // The text written, checked to be terminated inside the buffer; a buffer of size 0 must be left
  // untouched (its one byte of backing store is not the caller's).
  std::string_view Text(const char* what) const {
    if (size_ <= 0) {
      FuzzCheck(bytes_.data()[0] == 0x5A, what, "written into a buffer of size 0");
      return {};
    }
    const void* end = memchr(bytes_.data(), 0, static_cast<size_t>(size_));
    FuzzCheck(end != nullptr, what, "output not terminated inside its buffer");
    return std::string_view(bytes_.data(), static_cast<size_t>(static_cast<const char*>(end) - bytes_.data()));
  }

 private:
  int32_t size_;
  FuzzBytes bytes_;
};

// Splits the input at its first occurrence of separator: the part before and the part after.
inline bool FuzzSplit(std::string_view input, char separator, std::string_view* first, std::string_view* rest) {
  size_t at = input.find(separator);
  if (at == std::string_view::npos) return false;
  *first = input.substr(0, at);
  *rest = input.substr(at + 1);
  return true;
}

// Sizes the targets give caller buffers: the edges (0, 1, 2) and a few that cut typical results.
constexpr int32_t kFuzzOutputSizes[] = {0, 1, 2, 3, 7, 16, 64, 1024};

// A Stream over bytes that shows a reader at most `window` bytes per look-ahead (the four bytes of
// a byte-order-mark check aside), or, with window 0, cannot look ahead at all: the reader then
// takes one byte at a time. Either way every token meets the end of what the reader has seen at
// every place, which a whole buffer never makes it do.
class FuzzChunkStream {
 public:
  FuzzChunkStream(const char* data, size_t size, int32_t window)
      : data_(data), size_(size), window_(window),
        stream_{this, window > 0 ? &kPeekingTable : &kReadingTable, 0, nullptr} {}
  FuzzChunkStream(const FuzzChunkStream&) = delete;
  FuzzChunkStream& operator=(const FuzzChunkStream&) = delete;
  Stream* stream() { return &stream_; }

 private:
  static constexpr int32_t kMarkCheckLength = 4;

  static FuzzChunkStream* Self(void* object) { return static_cast<FuzzChunkStream*>(object); }
  int32_t Available(int32_t length) const {
    return static_cast<int32_t>(std::min<size_t>(size_ - position_, static_cast<size_t>(std::max(length, 0))));
  }
  static bool Peek(void* object, void* buffer, int32_t length, int32_t* count) {
    FuzzChunkStream* self = Self(object);
    int32_t shown = self->Available(length <= kMarkCheckLength ? length : std::min(length, self->window_));
    if (shown > 0) memcpy(buffer, self->data_ + self->position_, static_cast<size_t>(shown));
    *count = shown;
    return shown > 0;
  }
  static bool Read(void* object, void* buffer, int32_t length, int32_t* count) {
    FuzzChunkStream* self = Self(object);
    int32_t taken = self->Available(length);
    if (taken > 0) memcpy(buffer, self->data_ + self->position_, static_cast<size_t>(taken));
    self->position_ += static_cast<size_t>(taken);
    *count = taken;
    return taken > 0;
  }
  static bool Tell(void* object, int64_t* position) {
    *position = static_cast<int64_t>(Self(object)->position_);
    return true;
  }
  static bool Length(void* object, int64_t* length) {
    *length = static_cast<int64_t>(Self(object)->size_);
    return true;
  }

  static constexpr StreamVptr kPeekingTable = {
      .Peek = Peek, .Write = nullptr, .WriteAsync = nullptr, .Read = Read, .ReadAsync = nullptr, .Seek = nullptr,
      .Flush = nullptr, .Tell = Tell, .Length = Length, .IsOpen = nullptr, .Close = nullptr,
  };
  static constexpr StreamVptr kReadingTable = {
      .Peek = nullptr, .Write = nullptr, .WriteAsync = nullptr, .Read = Read, .ReadAsync = nullptr, .Seek = nullptr,
      .Flush = nullptr, .Tell = Tell, .Length = Length, .IsOpen = nullptr, .Close = nullptr,
  };

  const char* data_;
  size_t size_;
  size_t position_ = 0;
  int32_t window_;
  Stream stream_;
};

// True when the bytes begin with a byte-order mark (which only a stream that can look ahead sees).
inline bool FuzzHasByteOrderMark(std::string_view bytes) {
  return bytes.substr(0, 3) == "\xEF\xBB\xBF" || bytes.substr(0, 2) == "\xFE\xFF" || bytes.substr(0, 2) == "\xFF\xFE";
}

// A read-only Stream over bytes that seeks like a file: what the readers of program files and
// packages take. Reads past the end give nothing.
class FuzzFileStream {
 public:
  FuzzFileStream(const char* data, size_t size) : data_(data), size_(size), stream_{this, &kTable, 0, nullptr} {}
  FuzzFileStream(const FuzzFileStream&) = delete;
  FuzzFileStream& operator=(const FuzzFileStream&) = delete;
  Stream* stream() { return &stream_; }

 private:
  static FuzzFileStream* Self(void* object) { return static_cast<FuzzFileStream*>(object); }
  static bool Read(void* object, void* buffer, int32_t length, int32_t* count) {
    FuzzFileStream* self = Self(object);
    size_t left = self->position_ < self->size_ ? self->size_ - self->position_ : 0;
    size_t taken = std::min<size_t>(left, static_cast<size_t>(std::max(length, 0)));
    if (taken > 0) memcpy(buffer, self->data_ + self->position_, taken);
    self->position_ += taken;
    *count = static_cast<int32_t>(taken);
    return taken > 0;
  }
  static bool Seek(void* object, int64_t offset, int32_t origin) {
    FuzzFileStream* self = Self(object);
    int64_t base = origin == kStreamSeekCurrent ? static_cast<int64_t>(self->position_)
                   : origin == kStreamSeekEnd   ? static_cast<int64_t>(self->size_)
                                                : 0;
    if (offset > INT64_MAX - base || base + offset < 0) return false;
    self->position_ = static_cast<size_t>(base + offset);
    return true;
  }
  static bool Tell(void* object, int64_t* position) {
    *position = static_cast<int64_t>(Self(object)->position_);
    return true;
  }
  static bool Length(void* object, int64_t* length) {
    *length = static_cast<int64_t>(Self(object)->size_);
    return true;
  }
  static constexpr StreamVptr kTable = {
      .Peek = nullptr, .Write = nullptr, .WriteAsync = nullptr, .Read = Read, .ReadAsync = nullptr, .Seek = Seek,
      .Flush = nullptr, .Tell = Tell, .Length = Length, .IsOpen = nullptr, .Close = nullptr,
  };

  const char* data_;
  size_t size_;
  size_t position_ = 0;
  Stream stream_;
};

// A signed-data verifier for the file-reader targets: it runs the reader's hash callback (so the
// digest walks are fuzzed too) and accepts, so the steps after the signature are reached.
inline bool FuzzAcceptContent(void* /*store*/, std::span<const uint8_t> /*signedData*/,
                              CodeSignatureHashFunction hashContent, void* user) {
  void* hash = nullptr;
  Hash_Create(&hash);
  Hash_SetInterface(hash, &SHA256_INTERFACE);
  bool fed = hashContent(user, hash);
  Hash_Release(&hash);
  return fed;
}
inline bool FuzzAcceptDigest(void* /*store*/, std::span<const uint8_t> /*signedData*/,
                             std::span<const uint8_t> /*digest*/) {
  return true;
}
inline bool FuzzAcceptCertificateSignature(void* /*store*/, std::span<const std::span<const uint8_t>> certificates,
                                           std::span<const uint8_t> /*signature*/, std::span<const uint8_t> /*digest*/,
                                           const HashInterfaceStruct* /*digestInterface*/) {
  return !certificates.empty();
}
inline constexpr CodeSignatureVerifier kFuzzAcceptingVerifier = {
    .VerifyContent = FuzzAcceptContent,
    .VerifyDigest = FuzzAcceptDigest,
    .VerifyCertificateSignature = FuzzAcceptCertificateSignature,
};

// The entry points of one document module (JSON, YAML) that the document targets drive.
struct FuzzDocumentFunctions {
  bool (*Create)(void** handle);
  int32_t (*Release)(void** handle);
  bool (*SetDictionaryHandle)(void* handle, void* dictionary);
  bool (*LoadBuffer)(void* handle, const void* bytes, int32_t length);
  bool (*GetLastError)(void* handle, int32_t* code);
  bool (*SaveBufferEstimate)(void* handle, int32_t* length);
  bool (*SaveBuffer)(void* handle, void* buffer, int32_t capacity, int32_t* length);
};

// A document object of that module with its own Dictionary.
class FuzzDocument {
 public:
  explicit FuzzDocument(const FuzzDocumentFunctions& functions) : functions_(functions) {
    functions_.Create(&handle_);
    Dictionary_Create(&dictionary_);
    functions_.SetDictionaryHandle(handle_, dictionary_);
  }
  ~FuzzDocument() {
    functions_.Release(&handle_);
    Dictionary_Release(&dictionary_);
  }
  FuzzDocument(const FuzzDocument&) = delete;
  FuzzDocument& operator=(const FuzzDocument&) = delete;

  void* handle() const { return handle_; }
  void* dictionary() const { return dictionary_; }
  bool Load(const void* bytes, size_t size) {
    return functions_.LoadBuffer(handle_, bytes, static_cast<int32_t>(size));
  }
  bool Load(const std::string& text) { return Load(text.data(), text.size()); }
  int32_t LastError() const {
    int32_t code = -1;
    functions_.GetLastError(handle_, &code);
    return code;
  }
  // False when the writer refused (an empty Dictionary); the estimate must match what is written.
  bool Save(std::string* text) {
    int32_t estimate = 0;
    if (!functions_.SaveBufferEstimate(handle_, &estimate)) return false;
    FuzzBytes buffer(static_cast<size_t>(estimate));
    int32_t length = -1;
    FuzzCheck(functions_.SaveBuffer(handle_, buffer.data(), buffer.length(), &length), "save into the estimated size");
    FuzzCheck(length == estimate, "estimate equals the saved length");
    text->assign(buffer.data(), static_cast<size_t>(length));
    return true;
  }

 private:
  const FuzzDocumentFunctions& functions_;
  void* handle_ = nullptr;
  void* dictionary_ = nullptr;
};
