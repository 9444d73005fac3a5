// The Ini object: a line reader over 8-bit or UTF-16 input that turns key=value lines and [section]
// headers into Dictionary items (with backslash escapes in values), and a writer that refuses
// what its own reader would read back differently.
#include "core/ini.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/document.h"
#include "core/str.h"
#include "core/strw.h"

namespace {

// Bytes requested per Stream_Read during a load, and the buffered size at which the writer passes
// its bytes to the stream.
constexpr int32_t kReadChunkSize = 4096;
// Level at which the reader logs each comment, section and parameter, and at which a failed open
// during a load is reported.
constexpr int32_t kVerboseLevel = 1;

}  // namespace

// State behind each Ini handle. The print record is for logging, and the frame holds the
// Dictionary that loads fill and saves read. lineEnding and encoding shape saves, and a load
// overwrites encoding with what the input's mark reported.
struct IniStruct {
  ClassHeader header;
  ClassPrint print;
  DocumentFrame frame;  // only the borrowed Dictionary is used
  // Only the pointer is stored, so the text given to Ini_SetLineEnding must outlive every later
  // save.
  const char* lineEnding = kDefaultLineEnding;
  int32_t encoding = 0;
};

namespace {

IniStruct* Ini_Self(void* handle) { return Class_CheckTagAs<IniStruct>(handle, kIniTag, __FILE__, __LINE__); }

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(Ini, Ini_Self, print, "Ini");

namespace {

bool IsVerbose(void* handle) { return Ini_IsVerboseLevel(handle, kVerboseLevel); }

// A failed open of a load is told only to a verbose object.
bool LogWhenVerbose(void* handle, const char* format, ...) {
  // Returns false without logging for an object that is not verbose.
  if (!IsVerbose(handle)) return false;
  va_list arguments;
  va_start(arguments, format);
  bool result = ClassPrint_VLog(Ini_PrintRecord(handle), 0, format, arguments);
  va_end(arguments);
  return result;
}

// Loads report through LogWhenVerbose, so a missing file stays silent unless the object is
// verbose. Saves use Ini_Log and always report.
constexpr DocumentOperations kIniLoadOperations = {
    .LoadStream = Ini_LoadStream,
    .SaveStream = Ini_SaveStream,
    .Log = LogWhenVerbose,
};

constexpr DocumentOperations kIniSaveOperations = {
    .LoadStream = Ini_LoadStream,
    .SaveStream = Ini_SaveStream,
    .Log = Ini_Log,
};

// Both the marked and the unmarked forms are read and written as two-byte units.
bool IsUtf16(int32_t encoding) {
  return encoding == STREAM_UTF16LE || encoding == STREAM_UTF16BE || encoding == STREAM_BOM_UTF16LE ||
         encoding == STREAM_BOM_UTF16BE;
}

bool IsBigEndian(int32_t encoding) { return encoding == STREAM_UTF16BE || encoding == STREAM_BOM_UTF16BE; }

// ---------------------------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------------------------

class LineReader {
 public:
  // current_ starts at the root, so key=value lines before any section header land in the root
  // Dictionary.
  explicit LineReader(IniStruct* self) : self_(self), current_(self->frame.dictionary) {}

  // One character of the input as UTF-8 bytes; false ends the load with failure.
  bool Character(const char* bytes, int32_t count) {
    // CR and LF each end a line. The LF of a CRLF pair then ends an empty line, which EndLine
    // skips, so blank lines never reach ProcessLine or its line count.
    if (count == 1 && (bytes[0] == '\r' || bytes[0] == '\n')) return EndLine();
    // A backslash already in the line followed by a known letter is replaced in place by the
    // unescaped byte. lastFromEscape_ keeps a backslash produced by "\\\\" from escaping again, so
    // "\\\\n" reads back as a backslash followed by n.
    if (count == 1 && !line_.empty() && line_.back() == '\\' && !lastFromEscape_) {
      char resolved = Unescaped(bytes[0]);
      if (resolved != 0) {
        line_.back() = resolved;
        lastFromEscape_ = true;
        return true;
      }
    }
    // Escapes are folded before this check, so "\\t" counts as one byte. A line over
    // kIniMaxLineLength fails the whole load.
    if (line_.size() + static_cast<size_t>(count) > static_cast<size_t>(kIniMaxLineLength)) {
      Ini_Log(self_, "Line too long [%d @ Line %d]", static_cast<int32_t>(line_.size()), lineNumber_ + 1);
      return false;
    }
    line_.append(bytes, static_cast<size_t>(count));
    lastFromEscape_ = false;
    return true;
  }

  bool EndLine() {
    if (line_.empty()) return true;
    bool result = ProcessLine();
    line_.clear();
    lastFromEscape_ = false;
    return result;
  }

 private:
  // Zero means no escape, so both the backslash and the byte are kept as written.
  static char Unescaped(char byte) {
    switch (byte) {
      case ':': return ':';
      case ';': return ';';
      case '\\': return '\\';
      case 'n': return '\n';
      case 'r': return '\r';
      case 't': return '\t';
      default: return 0;
    }
  }

  // Only reached for non-empty lines, so line_[0] exists.
  bool ProcessLine() {
    ++lineNumber_;
    if (line_[0] == ';') {
      if (IsVerbose(self_)) Ini_Log(self_, "Found comment [%s @ Line %d]", line_.c_str() + 1, lineNumber_);
      return true;
    }
    // The section name lies between '[' and the first ']', and any text after ']' is ignored.
    // Later lines go into the section's child dictionary until the next header.
    if (line_[0] == '[') {
      size_t close = line_.find(']');
      if (close == std::string::npos) {
        Ini_Log(self_, "Malformed section header [%s @ Line %d]", line_.c_str(), lineNumber_);
        return false;
      }
      std::string name = line_.substr(1, close - 1);
      if (IsVerbose(self_)) Ini_Log(self_, "Found section [%s @ Line %d]", line_.substr(0, close).c_str(), lineNumber_);
      // Without a Dictionary the header is only checked and logged, and current_ stays null, so
      // key lines are parsed but not stored.
      if (self_->frame.dictionary != nullptr) {
        void* item = nullptr;
        void* child = nullptr;
        Dictionary_EnsureDictionary(self_->frame.dictionary, name.c_str(), &item, &child);
        current_ = child;
      }
      return true;
    }
    // The key is everything before the first '=' and the value everything after it, so values may
    // themselves contain '='.
    size_t equals = line_.find('=');
    if (equals == std::string::npos) {
      Ini_Log(self_, "Malformed key/value pair format [%s @ Line %d]", line_.c_str(), lineNumber_);
      return false;
    }
    std::string key = line_.substr(0, equals);
    std::string_view value = std::string_view(line_).substr(equals + 1);
    // A value starting with ';' is only logged as a comment and is still stored as the value.
    if (!value.empty() && value[0] == ';' && IsVerbose(self_)) {
      Ini_Log(self_, "Found comment [%s @ Line %d]", key.c_str(), lineNumber_);
    }
    // A key without a value is an empty text: what the writer writes for one reads back.
    if (key.empty()) return true;
    if (IsVerbose(self_)) {
      Ini_Log(self_, "Found parameter [%s=%s @ Line %d]", key.c_str(), std::string(value).c_str(), lineNumber_);
    }
    // Each pair becomes a string item holding the value's bytes with their length. What a repeated
    // key does is left to Dictionary_Add.
    if (current_ != nullptr) {
      void* item = nullptr;
      Dictionary_Add(current_, key.c_str(), &item);
      Dictionary_ItemSetType(current_, item, kDictionaryTypeString);
      Dictionary_ItemSetBuffer(current_, item, value.data(), static_cast<int32_t>(value.size()));
    }
    return true;
  }

  IniStruct* self_;
  void* current_;
  std::string line_;
  bool lastFromEscape_ = false;
  // Counts only the non-empty lines processed, and is used in log messages.
  int32_t lineNumber_ = 0;
};

// Turns the input's units into characters for the line reader.
class Decoder {
 public:
  // Input without UTF-16 passes each byte on alone as one character, so a UTF-8 sequence reaches
  // the line reader byte by byte and is stored unchanged.
  Decoder(int32_t encoding, LineReader* reader)
      : utf16_(IsUtf16(encoding)), big_(IsBigEndian(encoding)), reader_(reader) {}

  bool Bytes(const uint8_t* data, size_t size) {
    for (size_t index = 0; index < size; ++index) {
      if (!utf16_) {
        if (!reader_->Character(reinterpret_cast<const char*>(data + index), 1)) return false;
        continue;
      }
      // A unit's first byte waits in pendingByte_, even across chunk boundaries. For example,
      // little-endian bytes 0x41 0x00 form unit 0x0041.
      if (!haveByte_) {
        pendingByte_ = data[index];
        haveByte_ = true;
        continue;
      }
      haveByte_ = false;
      uint32_t unit = big_ ? (static_cast<uint32_t>(pendingByte_) << 8) | data[index]
                           : (static_cast<uint32_t>(data[index]) << 8) | pendingByte_;
      if (!Unit(unit)) return false;
    }
    return true;
  }

  // A high surrogate left at the end stands on its own.
  bool Finish() { return FlushSurrogate() && reader_->EndLine(); }

 private:
  bool Unit(uint32_t unit) {
    // Worked example: 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (highSurrogate_ != 0 && unit >= 0xDC00 && unit <= 0xDFFF) {
      uint32_t codePoint = 0x10000 + ((highSurrogate_ - 0xD800) << 10) + (unit - 0xDC00);
      highSurrogate_ = 0;
      return CodePoint(codePoint);
    }
    // A pending high surrogate not followed by a low one is passed on alone before this unit.
    if (!FlushSurrogate()) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      highSurrogate_ = unit;
      return true;
    }
    return CodePoint(unit);
  }

  bool FlushSurrogate() {
    if (highSurrogate_ == 0) return true;
    uint32_t high = highSurrogate_;
    highSurrogate_ = 0;
    return CodePoint(high);
  }

  bool CodePoint(uint32_t codePoint) {
    char encoded[8];
    int32_t count = 0;
    CharUtf64_CopyToUtf8(codePoint, encoded, sizeof(encoded), &count);
    // A code point the converter yields no bytes for is dropped instead of failing the load.
    return count == 0 || reader_->Character(encoded, count);
  }

  bool utf16_;
  bool big_;
  LineReader* reader_;
  uint8_t pendingByte_ = 0;
  bool haveByte_ = false;
  uint32_t highSurrogate_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------------------------

class TextWriter {
 public:
  // The encoding is copied here, so the whole save uses the value the object had when it started.
  TextWriter(IniStruct* self, Stream* stream) : encoding_(self->encoding), stream_(stream) {}

  // Text in the object's encoding.
  void String(std::string_view text) {
    if (!IsUtf16(encoding_)) {
      buffer_.append(text);
    } else {
      // The terminator lets the decoder look ahead safely at the end of the view.
      std::string terminated(text);
      const char* cursor = terminated.c_str();
      const char* end = cursor + terminated.size();
      while (cursor < end) {
        char16_t units[2];
        int32_t unitCount = 0;
        int32_t consumed = 0;
        CharUtf8_ConvertToUtf16(cursor, units, &unitCount, &consumed);
        for (int32_t index = 0; index < unitCount; ++index) Unit(units[index]);
        // Advancing at least one byte keeps an undecodable byte from stalling the loop.
        cursor += consumed > 0 ? consumed : 1;
      }
    }
    // Once a write fails, failed_ stays set, and the final Flush reports false.
    if (buffer_.size() >= static_cast<size_t>(kReadChunkSize)) Flush();
  }

  // Escapes the bytes the reader turns back, so a tab goes out as "\\t". Output stops at the first
  // NUL, matching WrittenValue and the length CheckLines measured.
  void Value(std::string_view value) {
    std::string escaped;
    for (char byte : value) {
      if (byte == 0) break;
      switch (byte) {
        case '\t': escaped += "\\t"; break;
        case '\n': escaped += "\\n"; break;
        case '\r': escaped += "\\r"; break;
        case '\\': escaped += "\\\\"; break;
        default: escaped.push_back(byte); break;
      }
    }
    String(escaped);
  }

  bool Flush() {
    if (failed_ || buffer_.empty()) return !failed_;
    int32_t length = static_cast<int32_t>(buffer_.size());
    int32_t written = 0;
    if (!Stream_Write(stream_, buffer_.data(), length, &written) || written != length) failed_ = true;
    buffer_.clear();
    return !failed_;
  }

 private:
  void Unit(char16_t unit) {
    // Orders the two bytes of each unit to match the encoding the reader's Decoder uses.
    char first = static_cast<char>(IsBigEndian(encoding_) ? unit >> 8 : unit & 0xFF);
    char second = static_cast<char>(IsBigEndian(encoding_) ? unit & 0xFF : unit >> 8);
    buffer_.push_back(first);
    buffer_.push_back(second);
  }

  int32_t encoding_;
  Stream* stream_;
  std::string buffer_;
  bool failed_ = false;
};

// The written form of a value as the reader counts it: up to the first NUL.
std::string_view WrittenValue(const char* text, int32_t length) {
  // Null text counts as an empty value.
  std::string_view value(text != nullptr ? text : "", text != nullptr ? static_cast<size_t>(length) : 0);
  size_t nul = value.find('\0');
  return nul == std::string_view::npos ? value : value.substr(0, nul);
}

// A key=value line the writer writes for this item, or false for items it leaves out.
bool LineItem(void* dictionary, void* item, const char** key, std::string_view* value) {
  const char* text = nullptr;
  int32_t length = 0;
  // Items without a key, containers, and items whose buffer cannot be read are left out.
  if (!Dictionary_ItemGetKeyPtr(dictionary, item, key) || Dictionary_ItemIsContainer(dictionary, item) ||
      !Dictionary_ItemGetBufferPtr(dictionary, item, &text, &length)) {
    return false;
  }
  *value = WrittenValue(text, length);
  return true;
}

// Why a key or section name would not read back as written, or null when it would. Blanks at
// either end read back: the reader trims nothing, so "key = value" keeps its key "key ".
const char* NameProblem(std::string_view name, bool section) {
  if (name.empty()) return "empty";
  if (name.find_first_of("\r\n") != std::string_view::npos) return "line break";
  if (section && name.find(']') != std::string_view::npos) return "']'";
  if (!section && name.find('=') != std::string_view::npos) return "'='";
  // A leading ';' would read back as a comment, and a leading '[' as a section header.
  if (!section && (name.front() == ';' || name.front() == '[')) return "leading ';' or '['";
  for (size_t index = 0; index + 1 < name.size(); ++index) {
    // For example, a key "a\\tb" would read back with a tab in place of the backslash and t.
    if (name[index] == '\\' && strchr(":;\\nrt", name[index + 1]) != nullptr) return "escape sequence";
  }
  return nullptr;
}

// The reader's length of a written line: escapes are read back as one byte each.
bool LineFits(size_t length) { return length <= static_cast<size_t>(kIniMaxLineLength); }

// Stops at the first item that would not read back, after logging it.
bool CheckLines(IniStruct* self, void* dictionary) {
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(dictionary, &item); more;
       more = Dictionary_ItemGetNext(dictionary, item, &item)) {
    const char* key = nullptr;
    std::string_view value;
    if (!LineItem(dictionary, item, &key, &value)) continue;
    if (const char* problem = NameProblem(key, false)) {
      Ini_Log(self, "Key would not read back [%s] (%s)", key, problem);
      return false;
    }
    if (!LineFits(strlen(key) + 1 + value.size())) {
      Ini_Log(self, "Line too long to read back [%s]", key);
      return false;
    }
  }
  return true;
}

// Everything the writer would write must read back the same.
bool CheckWritable(IniStruct* self, void* root) {
  // Only the root and its direct child dictionaries are checked, because the save writes only
  // those two levels.
  if (!CheckLines(self, root)) return false;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(root, &item); more; more = Dictionary_ItemGetNext(root, item, &item)) {
    const char* name = nullptr;
    void* child = nullptr;
    if (!Dictionary_ItemGetKeyPtr(root, item, &name)) continue;
    Dictionary_ItemGetDictionaryHandle(root, item, &child);
    if (child == nullptr) continue;
    const char* problem = NameProblem(name, true);
    // The reader reuses the first item of a section's name: a second one, or a value of that
    // name before it, would take the section's lines.
    void* first = nullptr;
    if (problem == nullptr && Dictionary_ItemFindByKey(root, name, nullptr, &first) && first != item) {
      problem = "name used before";
    }
    // A header line is the name plus the two brackets.
    if (problem == nullptr && !LineFits(strlen(name) + 2)) problem = "too long";
    if (problem != nullptr) {
      Ini_Log(self, "Section name would not read back [%s] (%s)", name, problem);
      return false;
    }
    if (!CheckLines(self, child)) return false;
  }
  return true;
}

// The key=value lines of one level, and a blank line after them when there were any.
int32_t WriteLines(IniStruct* self, TextWriter& writer, void* dictionary) {
  // The count returned tells the save whether a section still needs a blank line.
  int32_t written = 0;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(dictionary, &item); more;
       more = Dictionary_ItemGetNext(dictionary, item, &item)) {
    const char* key = nullptr;
    std::string_view value;
    if (!LineItem(dictionary, item, &key, &value)) continue;
    writer.String(key);
    writer.String("=");
    writer.Value(value);
    writer.String(self->lineEnding);
    ++written;
  }
  if (written > 0) writer.String(self->lineEnding);
  return written;
}

// user is the Ini handle that Ini_Dump registers with the Dictionary.
bool DumpLog(void* user, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  bool result = ClassPrint_VLog(Ini_PrintRecord(user), 0, format, arguments);
  va_end(arguments);
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life cycle and settings
// ---------------------------------------------------------------------------------------------

bool Ini_Create(void** handle) {
  Debug_CheckPointer(handle);
  IniStruct* self = Class_Create(IniStruct, kIniTag, Ini_Delete, kClassCreatePlain);
  ClassPrint_Setup(&self->print, self, "Ini", __FILE__, __LINE__);
  *handle = self;
  return true;
}

bool Ini_Delete(void** handle) {
  Debug_CheckPointer(handle);
  IniStruct* self = Ini_Self(*handle);
  // Deleting also resets the Dictionary through Ini_Reset.
  Ini_Reset(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

bool Ini_Reset(void* handle) {
  IniStruct* self = Ini_Self(handle);
  // Only the Dictionary's items are affected; the line ending and encoding are kept.
  if (self->frame.dictionary != nullptr) Dictionary_Reset(self->frame.dictionary);
  return true;
}

DOCUMENT_DEFINE_OBJECT(Ini, Ini_Self);
DOCUMENT_DEFINE_DICTIONARY_HANDLE(Ini, Ini_Self, frame);

bool Ini_SetLineEnding(void* handle, const char* lineEnding) {
  IniStruct* self = Ini_Self(handle);
  Debug_CheckPointer(lineEnding);
  self->lineEnding = lineEnding;
  return true;
}

bool Ini_SetBOM(void* handle, int32_t encoding) {
  // Sets the encoding for the next save; a load replaces it.
  Ini_Self(handle)->encoding = encoding;
  return true;
}

bool Ini_GetBOM(void* handle, int32_t* encoding) {
  IniStruct* self = Ini_Self(handle);
  Debug_CheckPointer(encoding);
  *encoding = self->encoding;
  return true;
}

bool Ini_VerboseLog(void* handle, int32_t level, const char* format, ...) {
  if (!Ini_IsVerboseLevel(handle, level)) return false;
  va_list arguments;
  va_start(arguments, format);
  bool result = ClassPrint_VLog(Ini_PrintRecord(handle), 0, format, arguments);
  va_end(arguments);
  return result;
}

bool Ini_Dump(void* handle) {
  IniStruct* self = Ini_Self(handle);
  if (self->frame.dictionary == nullptr) return false;
  // The dictionary's dump lines go to this object's print record, and the callback stays set after
  // the dump.
  Dictionary_SetLogCallback(self->frame.dictionary, self, DumpLog);
  return Dictionary_Dump(self->frame.dictionary);
}

// ---------------------------------------------------------------------------------------------
// Load and save
// ---------------------------------------------------------------------------------------------

bool Ini_LoadFile(void* handle, const char* path) {
  return Document_LoadFile(Ini_Self(handle), kIniLoadOperations, path);
}

bool Ini_LoadStream(void* handle, Stream* stream) {
  IniStruct* self = Ini_Self(handle);
  Debug_CheckPointer(stream);
  int32_t encoding = 0;
  int32_t markLength = 0;
  bool marked = Stream_ReadBOM(stream, &encoding, &markLength);
  // Only marks for UTF-8 and the two UTF-16 orders are accepted. Any other mark fails the load
  // before anything is stored.
  if (marked && encoding != STREAM_BOM_UTF8 && encoding != STREAM_BOM_UTF16LE && encoding != STREAM_BOM_UTF16BE) {
    Ini_Log(self, "Unexpected Byte Order Mark");
    return false;
  }
  // Kept so that a later save writes the same encoding and mark.
  self->encoding = encoding;
  LineReader reader(self);
  Decoder decoder(encoding, &reader);
  uint8_t chunk[kReadChunkSize];
  for (;;) {
    int32_t got = 0;
    Stream_Read(stream, chunk, sizeof(chunk), &got);
    if (got <= 0) break;
    // The minimum guards against a stream that reports more bytes than the chunk holds.
    if (!decoder.Bytes(chunk, static_cast<size_t>(std::min(got, kReadChunkSize)))) return false;
  }
  // Also processes a last line that has no line break.
  return decoder.Finish();
}

bool Ini_SaveFile(void* handle, const char* path) {
  IniStruct* self = Ini_Self(handle);
  Debug_CheckPointer(path);
  // Refused before the file is opened, so an existing file stays as it was.
  if (self->frame.dictionary != nullptr && !CheckWritable(self, self->frame.dictionary)) return false;
  return Document_SaveFile(self, kIniSaveOperations, path);
}

bool Ini_SaveStream(void* handle, Stream* stream) {
  IniStruct* self = Ini_Self(handle);
  Debug_CheckPointer(stream);
  void* root = self->frame.dictionary;
  // Checked here as well because a stream save can be called without Ini_SaveFile.
  if (root != nullptr && !CheckWritable(self, root)) return false;
  int32_t count = 0;
  // The mark is written even without a Dictionary, so that save yields only the mark, if any.
  Stream_WriteBOM(stream, self->encoding, &count);
  if (root == nullptr) return true;
  TextWriter writer(self, stream);
  // Root lines come before any header, since the reader files lines before the first header under
  // the root.
  WriteLines(self, writer, root);
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(root, &item); more; more = Dictionary_ItemGetNext(root, item, &item)) {
    const char* name = nullptr;
    void* child = nullptr;
    if (!Dictionary_ItemGetKeyPtr(root, item, &name)) continue;
    Dictionary_ItemGetDictionaryHandle(root, item, &child);
    if (child == nullptr) continue;
    writer.String("[");
    writer.String(name);
    writer.String("]");
    writer.String(self->lineEnding);
    // A section with lines already ends with a blank line.
    if (WriteLines(self, writer, child) == 0) writer.String(self->lineEnding);
  }
  // Writes what remains, and returns false if any write failed or came up short.
  return writer.Flush();
}
