// The zip library's shared vocabulary as the core's glue uses it: result codes, stream open modes,
// seek origins, text encodings and the stream head with its interface table.
#pragma once

#include <cstdint>

// Result codes.
constexpr int32_t MZ_OK = 0;
constexpr int32_t MZ_END_OF_LIST = -100;
constexpr int32_t MZ_PARAM_ERROR = -102;
constexpr int32_t MZ_FORMAT_ERROR = -103;
constexpr int32_t MZ_INTERNAL_ERROR = -104;
constexpr int32_t MZ_CRC_ERROR = -105;
constexpr int32_t MZ_EXIST_ERROR = -107;
constexpr int32_t MZ_BUF_ERROR = -5;
constexpr int32_t MZ_OPEN_ERROR = -111;
constexpr int32_t MZ_CLOSE_ERROR = -112;
constexpr int32_t MZ_SEEK_ERROR = -113;
constexpr int32_t MZ_TELL_ERROR = -114;
constexpr int32_t MZ_READ_ERROR = -115;
constexpr int32_t MZ_WRITE_ERROR = -116;
constexpr int32_t MZ_PASSWORD_ERROR = -117;

// Stream properties.
constexpr int32_t MZ_STREAM_PROP_TOTAL_IN = 1;  // bytes the stream has read from its source

// Open-mode bits of streams.
constexpr int32_t MZ_OPEN_MODE_READ = 0x01;
constexpr int32_t MZ_OPEN_MODE_WRITE = 0x02;
constexpr int32_t MZ_OPEN_MODE_READWRITE = MZ_OPEN_MODE_READ | MZ_OPEN_MODE_WRITE;
constexpr int32_t MZ_OPEN_MODE_APPEND = 0x04;
constexpr int32_t MZ_OPEN_MODE_CREATE = 0x08;

// Seek origins.
constexpr int32_t MZ_SEEK_SET = 0;
constexpr int32_t MZ_SEEK_CUR = 1;
constexpr int32_t MZ_SEEK_END = 2;

// Encodings of entry names: code page numbers.
constexpr int32_t MZ_ENCODING_CODEPAGE_437 = 437;
constexpr int32_t MZ_ENCODING_UTF8 = 65001;

// General-purpose flag bit of an entry whose name and comment are UTF-8.
constexpr uint16_t MZ_ZIP_FLAG_UTF8 = 1 << 11;

struct mz_stream;

typedef int32_t (*mz_stream_open_cb)(void* stream, const char* path, int32_t mode);
typedef int32_t (*mz_stream_is_open_cb)(void* stream);
typedef int32_t (*mz_stream_read_cb)(void* stream, void* buffer, int32_t size);
typedef int32_t (*mz_stream_write_cb)(void* stream, const void* buffer, int32_t size);
typedef int64_t (*mz_stream_tell_cb)(void* stream);
typedef int32_t (*mz_stream_seek_cb)(void* stream, int64_t offset, int32_t origin);
typedef int32_t (*mz_stream_close_cb)(void* stream);
typedef int32_t (*mz_stream_error_cb)(void* stream);
typedef void* (*mz_stream_create_cb)(void);
typedef void (*mz_stream_destroy_cb)(void** stream);
typedef int32_t (*mz_stream_get_prop_int64_cb)(void* stream, int32_t prop, int64_t* value);
typedef int32_t (*mz_stream_set_prop_int64_cb)(void* stream, int32_t prop, int64_t value);

// The stream interface in the library's slot order.
struct mz_stream_vtbl {
  mz_stream_open_cb open;
  mz_stream_is_open_cb is_open;
  mz_stream_read_cb read;
  mz_stream_write_cb write;
  mz_stream_tell_cb tell;
  mz_stream_seek_cb seek;
  mz_stream_close_cb close;
  mz_stream_error_cb error;
  mz_stream_create_cb create;
  mz_stream_destroy_cb destroy;
  mz_stream_get_prop_int64_cb get_prop_int64;
  mz_stream_set_prop_int64_cb set_prop_int64;
};

// Head of every stream record: its interface and the stream it wraps (none for the OS stream).
struct mz_stream {
  const mz_stream_vtbl* vtbl;
  mz_stream* base;
};
