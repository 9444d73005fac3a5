// The cipher stream: writes are copied into a scratch buffer, enciphered there and passed to the
// base stream, so the caller's bytes stay as they were; reads are deciphered in the caller's
// buffer. Position, length, flushing and closing belong to the base stream alone.
//
// A long write passes through the scratch buffer in pieces: the copy stays in the first-level
// cache, and a large write does not need a second buffer of its whole size.
#include "crypto/cipherstream.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdarg>

#include "core/memstream.h"
#include "core/stream-internal.h"

struct CryptStreamStruct {
  ClassHeader header;
  ClassPrint print;
  Stream stream;          // its base-stream field holds the base stream (borrowed)
  MemoryStream scratch;   // owned: the enciphered copy of a write
  CryptSymmetric cipher;  // owned: unbound until CryptStream_Reset
  const CryptSymmetricInterfaceStruct* table;  // the bound table, for its block size
};

namespace {

CryptStreamStruct* CryptStream_Self(void* handle) {
  return Class_CheckTagAs<CryptStreamStruct>(handle, kCryptStreamTag, __FILE__, __LINE__);
}

Stream* Base(CryptStreamStruct* self) { return self->stream.baseStream; }
bool BaseCan(CryptStreamStruct* self, bool (*can)(Stream*)) { return Base(self) != nullptr && can(Base(self)); }

constexpr int32_t kScratchPiece = 16384;

// The most a write hands to the cipher at once: whole blocks of a block cipher. A length that is
// not whole blocks goes to the cipher in one piece, so it is refused whole and nothing of it is
// written.
int32_t PieceLength(CryptStreamStruct* self, int32_t length) {
  int64_t block = self->table != nullptr ? static_cast<int64_t>(self->table->BlockSize) : 0;
  if (block <= 1) return std::min(length, kScratchPiece);
  if (length % block != 0 || block > kScratchPiece) return length;
  return std::min<int32_t>(length, static_cast<int32_t>(kScratchPiece - kScratchPiece % block));
}

// Copies one piece into the scratch buffer, enciphers it there and writes it to the base.
bool WritePiece(CryptStreamStruct* self, const uint8_t* data, int32_t length, int32_t* count) {
  MemoryStream_DiscardAll(self->scratch);
  int32_t copied = 0;
  MemoryStream_Write(self->scratch, data, length, &copied);
  void* enciphered = nullptr;
  MemoryStream_GetPointer(self->scratch, &enciphered);
  bool result = false;
  if (copied == length && CryptSymmetric_Encrypt(self->cipher, nullptr, 0, enciphered, length)) {
    result = Stream_Write(Base(self), enciphered, length, count);
  } else {
    // A refused write leaves no plaintext behind in the scratch buffer.
    OPENSSL_cleanse(enciphered, static_cast<size_t>(copied));
  }
  MemoryStream_ReleasePointer(self->scratch, &enciphered);
  return result;
}

constexpr StreamVptr kCryptStreamVptr = {
    .Peek = nullptr,
    .Write = StreamSlot<CryptStream_Write>,
    .WriteAsync = nullptr,
    .Read = StreamSlot<CryptStream_Read>,
    .ReadAsync = nullptr,
    .Seek = StreamSlot<CryptStream_Seek>,
    .Flush = StreamSlot<CryptStream_Flush>,
    .Tell = StreamSlot<CryptStream_Tell>,
    .Length = StreamSlot<CryptStream_Length>,
    .IsOpen = StreamSlot<CryptStream_IsOpen>,
    .Close = StreamSlot<CryptStream_Close>,
};

bool CryptStream_DeleteFunction(void** handle) { return CryptStream_Delete(reinterpret_cast<CryptStream*>(handle)); }

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(CryptStream, CryptStream_Self, print, "CryptStream");

bool CryptStream_VerboseLog(void* handle, int32_t level, const char* format, ...) {
  CryptStreamStruct* self = CryptStream_Self(handle);
  if (!CryptStream_IsVerboseLevel(self, level)) return false;
  va_list arguments;
  va_start(arguments, format);
  bool result = ClassPrint_VLog(&self->print, 0, format, arguments);
  va_end(arguments);
  return result;
}

bool CryptStream_GetVerbose(void* handle, bool* on) {
  CryptStreamStruct* self = CryptStream_Self(handle);
  Debug_CheckPointer(on);
  *on = self->print.VerboseLevel == kClassPrintVerboseForced;
  return true;
}

bool CryptStream_Create(CryptStream* out) {
  Debug_CheckPointer(out);
  auto* self = Class_Create(CryptStreamStruct, kCryptStreamTag, CryptStream_DeleteFunction, kClassCreateTracked);
  ClassPrint_Setup(&self->print, self, "CryptStream", __FILE__, __LINE__);
  self->stream.object = self;
  self->stream.operations = &kCryptStreamVptr;
  MemoryStream_Create(&self->scratch);
  CryptSymmetric_Create(&self->cipher);
  *out = self;
  return true;
}

bool CryptStream_Delete(CryptStream* handle) {
  Debug_CheckPointer(handle);
  CryptStreamStruct* self = CryptStream_Self(*handle);
  Class_UntrackInstance(self);
  CryptSymmetric_Delete(&self->cipher);
  MemoryStream_Delete(&self->scratch);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

CryptStream CryptStream_AddRef(CryptStream stream) { return Class_AddRef(CryptStream_Self(stream)); }

int32_t CryptStream_Release(CryptStream* handle) {
  Debug_CheckPointer(handle);
  CryptStream_Self(*handle);
  return Class_Release(handle);
}

bool CryptStream_GetInstanceId(CryptStream stream, char* buffer, int32_t length) {
  return StreamRecord_GetInstanceId(CryptStream_Self(stream), buffer, length);
}

bool CryptStream_Reset(CryptStream stream, const CryptSymmetricInterfaceStruct* table) {
  CryptStreamStruct* self = CryptStream_Self(stream);
  bool result = CryptSymmetric_Reset(self->cipher, table);
  self->table = table;
  return result;
}

bool CryptStream_SetMode(CryptStream stream, int32_t mode) {
  return CryptSymmetric_SetMode(CryptStream_Self(stream)->cipher, mode);
}

bool CryptStream_SetEncryptKey(CryptStream stream, const void* key, int32_t keyLength, const void* iv,
                               int32_t ivLength) {
  return CryptSymmetric_SetEncryptKey(CryptStream_Self(stream)->cipher, key, keyLength, iv, ivLength);
}

bool CryptStream_SetDecryptKey(CryptStream stream, const void* key, int32_t keyLength, const void* iv,
                               int32_t ivLength) {
  return CryptSymmetric_SetDecryptKey(CryptStream_Self(stream)->cipher, key, keyLength, iv, ivLength);
}

bool CryptStream_GetStreamHandle(CryptStream stream, Stream** out) {
  return StreamRecord_GetStreamHandle(CryptStream_Self(stream), out);
}

bool CryptStream_SetBaseStreamHandle(CryptStream stream, Stream* base) {
  return Stream_SetBaseStreamHandle(&CryptStream_Self(stream)->stream, base);
}

bool CryptStream_Write(CryptStream stream, const void* data, int32_t length, int32_t* count) {
  CryptStreamStruct* self = CryptStream_Self(stream);
  Debug_CheckPointer(count);
  *count = 0;
  if (!BaseCan(self, Stream_CanWrite) || length < 0) return false;
  Debug_CheckPointer(data);
  if (length == 0) return Stream_Write(Base(self), data, 0, count);
  int32_t piece = PieceLength(self, length);
  MemoryStream_Size(self->scratch, piece, false, false);
  const auto* source = static_cast<const uint8_t*>(data);
  int32_t done = 0;
  while (done < length) {
    int32_t asked = std::min(piece, length - done);
    int32_t written = 0;
    bool result = WritePiece(self, source + done, asked, &written);
    done += std::clamp(written, 0, asked);
    *count = done;
    // The base took less than asked: later pieces would leave a gap, so the write ends here.
    if (!result || written != asked) return result;
  }
  return true;
}

bool CryptStream_Read(CryptStream stream, void* buffer, int32_t length, int32_t* count) {
  CryptStreamStruct* self = CryptStream_Self(stream);
  Debug_CheckPointer(count);
  *count = 0;
  if (!BaseCan(self, Stream_CanRead)) return false;
  Debug_CheckPointer(buffer);
  bool result = Stream_Read(Base(self), buffer, length, count);
  int32_t arrived = std::clamp(*count, 0, std::max(length, 0));
  if (arrived == 0) return result;
  // Ciphertext that could not be deciphered (a block cipher given a partial block) is not
  // passed off as plaintext.
  bool deciphered = CryptSymmetric_Decrypt(self->cipher, nullptr, 0, buffer, arrived);
  return result && deciphered;
}

bool CryptStream_Seek(CryptStream stream, int64_t offset, int32_t origin) {
  CryptStreamStruct* self = CryptStream_Self(stream);
  return BaseCan(self, Stream_CanSeek) && Stream_Seek(Base(self), offset, origin);
}

bool CryptStream_Flush(CryptStream stream) {
  CryptStreamStruct* self = CryptStream_Self(stream);
  return BaseCan(self, Stream_CanWrite) && Stream_Flush(Base(self));
}

bool CryptStream_Tell(CryptStream stream, int64_t* position) {
  CryptStreamStruct* self = CryptStream_Self(stream);
  Debug_CheckPointer(position);
  *position = 0;
  return BaseCan(self, Stream_CanTell) && Stream_Tell(Base(self), position);
}

bool CryptStream_Length(CryptStream stream, int64_t* length) {
  CryptStreamStruct* self = CryptStream_Self(stream);
  Debug_CheckPointer(length);
  *length = 0;
  return Base(self) != nullptr && Stream_Length(Base(self), length);
}

bool CryptStream_IsOpen(CryptStream stream) {
  CryptStreamStruct* self = CryptStream_Self(stream);
  return Base(self) != nullptr && Stream_IsOpen(Base(self));
}

bool CryptStream_Close(CryptStream stream) {
  CryptStreamStruct* self = CryptStream_Self(stream);
  return Base(self) != nullptr && Stream_Close(Base(self));
}
