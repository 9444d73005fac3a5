// The stand-in engine's value objects and string functions: UTF-16 strings, string maps and
// multimaps, the command-line model, list values, process messages, requests and responses.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "browser/engine-standin/standin-internal.h"

namespace standin {

// Decodes one UTF-8 sequence per step. The lead byte's top bits give the count of continuation
// bytes: 0 for below 0x80, 1 for 110xxxxx, 2 for 1110xxxx and 3 for 11110xxx. Any other lead byte
// gives -1.
std::u16string Utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t c = static_cast<unsigned char>(text[i]);
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    // A multibyte sequence whose continuation bytes would run past the end is replaced, and
    // decoding resumes at the next byte. When extra is 0 the right side is size + 1, so a single
    // ASCII byte never matches.
    if (extra < 0 || i + extra >= text.size() + (extra == 0 ? 1 : 0)) {
      out.push_back(0xFFFD);  // a broken sequence becomes the replacement character
      ++i;
      continue;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F for two-byte, 0x0F for three-byte and
    // 0x07 for four-byte sequences. For example, "é" is C3 A9, which gives 0x03, then (0x03 << 6)
    // | 0x29 = 0xE9.
    uint32_t code = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += extra + 1;
    // Code points above the BMP become a surrogate pair. For example, U+1F600 minus 0x10000 is
    // 0xF600, which gives the high unit 0xD800 + 0x3D = 0xD83D and the low unit 0xDC00 + 0x200 =
    // 0xDE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
  }
  return out;
}

// Returns an empty string for a null buffer. Otherwise it encodes each code point in the shortest
// UTF-8 form for its range.
std::string Utf8(const char16_t* units, size_t length) {
  std::string out;
  if (units == nullptr) return out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    uint32_t code = units[i];
    // Only a high surrogate that is directly followed by a low surrogate is joined into one code
    // point. An unpaired surrogate falls through to the three-byte branch as it stands.
    if (code >= 0xD800 && code < 0xDC00 && i + 1 < length && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      code = 0x10000 + ((code - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
}

// A null cef_string_t reads as empty text.
std::string Utf8(const cef_string_t* text) { return text == nullptr ? std::string() : Utf8(text->str, text->length); }

namespace {
void FreeUnits(char16_t* units) { delete[] units; }
}  // namespace

// Clears out first, so any buffer it held is released through its own dtor. The new buffer is
// allocated with new[], so FreeUnits must be the matching dtor.
void SetString(cef_string_t* out, std::string_view text) {
  cef_string_utf16_clear(out);
  std::u16string units = Utf16(text);
  // One extra unit holds the trailing zero, so str is also usable as a terminated string.
  out->str = new char16_t[units.size() + 1];
  std::copy(units.begin(), units.end(), out->str);
  out->str[units.size()] = 0;
  out->length = units.size();
  out->dtor = FreeUnits;
}

// The result is heap-owned by the caller and is released with cef_string_userfree_utf16_free,
// which runs the FreeUnits dtor and then deletes the struct.
cef_string_userfree_t UserFree(std::string_view text) {
  cef_string_userfree_t out = cef_string_userfree_utf16_alloc();
  SetString(out, text);
  return out;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Copies at most size - 1 bytes plus a terminator, but returns the full text length. A caller can
// therefore detect truncation: "hello" with size 4 writes "hel" and returns 5. A null buffer or a
// size of 0 only reports the length.
int CopyOut(const std::string& text, char* out, int size) {
  if (out != nullptr && size > 0) {
    size_t count = std::min(text.size(), static_cast<size_t>(size - 1));
    std::memcpy(out, text.data(), count);
    out[count] = 0;
  }
  return static_cast<int>(text.size());
}

// ---- Command line ---------------------------------------------------------------------------

std::string SwitchName(std::string_view name) {
  // Strips at most two leading dashes and lowercases the rest, so "--Foo", "-foo" and "foo" all
  // become "foo", while "---x" keeps one dash as "-x".
  size_t start = 0;
  while (start < name.size() && start < 2 && name[start] == '-') ++start;
  return Lower(name.substr(start));
}

namespace {
// Recovers the CommandLine object that owns the C API table passed in as self.
CommandLine* Line(cef_command_line_t* self) { return CommandLine::From(self); }
}  // namespace

CommandLine::CommandLine() {
  // This entry and has_switch, get_switch_value and the append_switch entries take no lock
  // themselves, because the member they call locks the non-recursive mutex.
  api.get_command_line_string = [](cef_command_line_t* self) { return UserFree(Line(self)->Text()); };
  api.get_program = [](cef_command_line_t* self) {
    std::lock_guard<std::mutex> hold(Line(self)->lock);
    return UserFree(Line(self)->program);
  };
  // The cef_string_t values borrow the temporary UTF-16 buffers with a null dtor. This works only
  // because cef_string_map_append copies the units before the temporaries go away.
  api.get_switches = [](cef_command_line_t* self, cef_string_map_t map) {
    CommandLine* line = Line(self);
    std::lock_guard<std::mutex> hold(line->lock);
    for (const auto& [name, value] : line->switches) {
      std::u16string key = Utf16(name), text = Utf16(value);
      cef_string_t keyString{key.data(), key.size(), nullptr}, valueString{text.data(), text.size(), nullptr};
      cef_string_map_append(map, &keyString, &valueString);
    }
  };
  // Clears switches and arguments but keeps program.
  api.reset = [](cef_command_line_t* self) {
    std::lock_guard<std::mutex> hold(Line(self)->lock);
    Line(self)->switches.clear();
    Line(self)->arguments.clear();
  };
  api.has_switch = [](cef_command_line_t* self, const cef_string_t* name) -> int {
    return Line(self)->HasSwitch(Utf8(name));
  };
  api.get_switch_value = [](cef_command_line_t* self, const cef_string_t* name) {
    return UserFree(Line(self)->SwitchValue(Utf8(name)));
  };
  api.append_switch = [](cef_command_line_t* self, const cef_string_t* name) {
    Line(self)->AppendSwitch(Utf8(name), "");
  };
  api.append_switch_with_value = [](cef_command_line_t* self, const cef_string_t* name, const cef_string_t* value) {
    Line(self)->AppendSwitch(Utf8(name), Utf8(value));
  };
  api.append_argument = [](cef_command_line_t* self, const cef_string_t* argument) {
    std::lock_guard<std::mutex> hold(Line(self)->lock);
    Line(self)->arguments.push_back(Utf8(argument));
  };
  api.get_argument_count = [](cef_command_line_t* self) -> size_t {
    std::lock_guard<std::mutex> hold(Line(self)->lock);
    return Line(self)->arguments.size();
  };
  api.get_argument = [](cef_command_line_t* self, size_t index) {
    std::lock_guard<std::mutex> hold(Line(self)->lock);
    const auto& arguments = Line(self)->arguments;
    // An index past the end yields an empty string rather than failing.
    return UserFree(index < arguments.size() ? arguments[index] : std::string());
  };
}

// "--name=value" and "--name" are switches until a bare "--"; everything else is an argument.
void CommandLine::Parse(int argc, char** argv) {
  // Parse appends to any switches and arguments already present. It does not reset them.
  std::lock_guard<std::mutex> hold(lock);
  program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  bool switchesEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view field = argv[i] != nullptr ? argv[i] : "";
    if (!switchesEnded && field == "--") {
      // After the first bare "--", every later field is an argument, even one that starts with
      // "--". A second "--" is itself kept as an argument.
      switchesEnded = true;
    } else if (!switchesEnded && field.size() > 2 && field.substr(0, 2) == "--") {
      // The split is at the first '='. For example, "--Log=a=b" gives the name "log" and the value
      // "a=b", and "--x" gives the value "".
      size_t equals = field.find('=');
      std::string name = SwitchName(field.substr(0, equals));
      std::string value = equals == std::string_view::npos ? std::string() : std::string(field.substr(equals + 1));
      auto found = std::find_if(switches.begin(), switches.end(), [&](const auto& entry) { return entry.first == name; });
      // A repeated switch overwrites the value in place and keeps the position of its first
      // occurrence, so names stay unique.
      if (found != switches.end()) found->second = value;
      else switches.emplace_back(name, value);
    } else {
      arguments.emplace_back(field);
    }
  }
}

// Uses the same normalise-and-replace rule as Parse, so "Foo" and "--foo" update one entry.
void CommandLine::AppendSwitch(std::string_view name, std::string_view value) {
  std::lock_guard<std::mutex> hold(lock);
  std::string key = SwitchName(name);
  auto found = std::find_if(switches.begin(), switches.end(), [&](const auto& entry) { return entry.first == key; });
  if (found != switches.end()) found->second = value;
  else switches.emplace_back(key, value);
}

bool CommandLine::HasSwitch(std::string_view name) const {
  std::lock_guard<std::mutex> hold(lock);
  std::string key = SwitchName(name);
  return std::any_of(switches.begin(), switches.end(), [&](const auto& entry) { return entry.first == key; });
}

// Returns an empty string both for a missing switch and for a switch with no value. Use HasSwitch
// to tell these apart.
std::string CommandLine::SwitchValue(std::string_view name) const {
  std::lock_guard<std::mutex> hold(lock);
  std::string key = SwitchName(name);
  for (const auto& [switchName, value] : switches)
    if (switchName == key) return value;
  return std::string();
}

// Rebuilds the line as program, then switches in stored order, then arguments. Values are neither
// quoted nor escaped, and a valueless switch prints as "--name". For example, this gives "app
// --a=1 --b x".
std::string CommandLine::Text() const {
  std::lock_guard<std::mutex> hold(lock);
  std::string text = program;
  for (const auto& [name, value] : switches) text += " --" + name + (value.empty() ? "" : "=" + value);
  for (const std::string& argument : arguments) text += " " + argument;
  return text;
}

// ---- List values and process messages -------------------------------------------------------

namespace {
// Recovers the ListValue object behind the C API table.
ListValue* List(cef_list_value_t* self) { return ListValue::From(self); }
// Returns null for an index past the end. Callers must already hold the list's lock.
ListValue::Entry* At(cef_list_value_t* self, size_t index) {
  auto& entries = List(self)->entries;
  return index < entries.size() ? &entries[index] : nullptr;
}
// Extends the list so that the index exists. Setting index 5 on an empty list makes six entries,
// and the first five stay default-constructed. Callers must already hold the lock.
ListValue::Entry* Grow(cef_list_value_t* self, size_t index) {
  auto& entries = List(self)->entries;
  if (index >= entries.size()) entries.resize(index + 1);
  return &entries[index];
}
}  // namespace

ListValue::ListValue() {
  api.get_size = [](cef_list_value_t* self) -> size_t {
    std::lock_guard<std::mutex> hold(List(self)->lock);
    return List(self)->entries.size();
  };
  api.set_size = [](cef_list_value_t* self, size_t size) -> int {
    std::lock_guard<std::mutex> hold(List(self)->lock);
    List(self)->entries.resize(size);
    return 1;
  };
  api.get_type = [](cef_list_value_t* self, size_t index) {
    std::lock_guard<std::mutex> hold(List(self)->lock);
    ListValue::Entry* entry = At(self, index);
    // An out-of-range index reports VTYPE_INVALID.
    return entry != nullptr ? entry->type : VTYPE_INVALID;
  };
  api.get_string = [](cef_list_value_t* self, size_t index) {
    std::lock_guard<std::mutex> hold(List(self)->lock);
    ListValue::Entry* entry = At(self, index);
    // A type mismatch or a missing entry reads as an empty string. get_int and get_bool use the
    // same rule and return 0 in those cases.
    return UserFree(entry != nullptr && entry->type == VTYPE_STRING ? entry->text : std::string());
  };
  api.set_string = [](cef_list_value_t* self, size_t index, const cef_string_t* value) -> int {
    std::lock_guard<std::mutex> hold(List(self)->lock);
    *Grow(self, index) = ListValue::Entry{VTYPE_STRING, Utf8(value), 0};
    return 1;
  };
  api.get_int = [](cef_list_value_t* self, size_t index) -> int {
    std::lock_guard<std::mutex> hold(List(self)->lock);
    ListValue::Entry* entry = At(self, index);
    return entry != nullptr && entry->type == VTYPE_INT ? entry->number : 0;
  };
  api.set_int = [](cef_list_value_t* self, size_t index, int value) -> int {
    std::lock_guard<std::mutex> hold(List(self)->lock);
    *Grow(self, index) = ListValue::Entry{VTYPE_INT, std::string(), value};
    return 1;
  };
  api.get_bool = [](cef_list_value_t* self, size_t index) -> int {
    std::lock_guard<std::mutex> hold(List(self)->lock);
    ListValue::Entry* entry = At(self, index);
    return entry != nullptr && entry->type == VTYPE_BOOL ? entry->number : 0;
  };
  api.set_bool = [](cef_list_value_t* self, size_t index, int value) -> int {
    std::lock_guard<std::mutex> hold(List(self)->lock);
    *Grow(self, index) = ListValue::Entry{VTYPE_BOOL, std::string(), value != 0};
    return 1;
  };
  api.copy = [](cef_list_value_t* self) {
    // The new list is created before the source lock is taken. Only the source's entries are read
    // under the lock.
    ListValue* copy = new ListValue();
    std::lock_guard<std::mutex> hold(List(self)->lock);
    copy->entries = List(self)->entries;
    return copy->Api();
  };
}

// Each message owns one argument list for its whole life. The destructor drops that reference.
ProcessMessage::ProcessMessage() : arguments(new ListValue()) {
  // A message reports valid unconditionally.
  api.is_valid = [](cef_process_message_t*) -> int { return 1; };
  api.get_name = [](cef_process_message_t* self) { return UserFree(ProcessMessage::From(self)->name); };
  // Hands the caller its own reference to the shared list. Changes made through it are seen by the
  // message.
  api.get_argument_list = [](cef_process_message_t* self) { return ProcessMessage::From(self)->arguments->NewRef(); };
  api.copy = [](cef_process_message_t* self) {
    ProcessMessage* source = ProcessMessage::From(self);
    ProcessMessage* copy = new ProcessMessage();
    copy->name = source->name;
    // Deep-copies the argument entries under the source list's lock, so the copy does not share
    // the list with the source.
    std::lock_guard<std::mutex> hold(source->arguments->lock);
    copy->arguments->entries = source->arguments->entries;
    return copy->Api();
  };
}

ProcessMessage::~ProcessMessage() { Release(arguments->Api()); }

// ---- Headers, requests and responses --------------------------------------------------------

void SetHeader(HeaderList* headers, std::string_view name, std::string_view value, bool overwrite) {
  // Header names are compared case-insensitively, but each entry keeps the name as it was first
  // stored.
  std::string key = Lower(name);
  if (overwrite) {
    // With overwrite, the first match takes the new value and any later duplicates are erased. For
    // example, [Accept:a, X:1, accept:b] set with "ACCEPT"=c becomes [Accept:c, X:1].
    auto first = std::find_if(headers->begin(), headers->end(), [&](const auto& entry) { return Lower(entry.first) == key; });
    if (first != headers->end()) {
      first->second = value;
      headers->erase(std::remove_if(first + 1, headers->end(), [&](const auto& entry) { return Lower(entry.first) == key; }),
                     headers->end());
      return;
    }
  }
  // Without overwrite, or when no header matches, a new entry is appended even if the name is
  // already present.
  headers->emplace_back(name, value);
}

// Returns the value of the first case-insensitive match. The optional found flag separates an
// empty value from an absent header.
std::string FindHeader(const HeaderList& headers, std::string_view name, bool* found) {
  std::string key = Lower(name);
  for (const auto& [headerName, value] : headers) {
    if (Lower(headerName) == key) {
      if (found != nullptr) *found = true;
      return value;
    }
  }
  if (found != nullptr) *found = false;
  return std::string();
}

void HeadersToMultimap(const HeaderList& headers, cef_string_multimap_t map) {
  for (const auto& [name, value] : headers) {
    std::u16string key = Utf16(name), text = Utf16(value);
    // Borrowed buffers are fine here because cef_string_multimap_append copies them. Order and
    // duplicate names are preserved.
    cef_string_t keyString{key.data(), key.size(), nullptr}, valueString{text.data(), text.size(), nullptr};
    cef_string_multimap_append(map, &keyString, &valueString);
  }
}

HeaderList HeadersFromMultimap(cef_string_multimap_t map) {
  HeaderList headers;
  size_t count = cef_string_multimap_size(map);
  for (size_t i = 0; i < count; ++i) {
    cef_string_t key{}, value{};
    // These calls fill key and value with owned copies, and the clears below free them once they
    // are converted to UTF-8.
    cef_string_multimap_key(map, i, &key);
    cef_string_multimap_value(map, i, &value);
    headers.emplace_back(Utf8(&key), Utf8(&value));
    cef_string_utf16_clear(&key);
    cef_string_utf16_clear(&value);
  }
  return headers;
}

PostData::PostData() {
  api.get_bytes_count = [](cef_post_data_t* self) -> size_t { return PostData::From(self)->bytes.size(); };
  api.get_bytes = [](cef_post_data_t* self, size_t size, void* bytes) -> size_t {
    const std::string& data = PostData::From(self)->bytes;
    // Copies no more than the caller's buffer size and returns the count actually written.
    size_t count = std::min(size, data.size());
    if (count > 0) std::memcpy(bytes, data.data(), count);
    return count;
  };
  // The request body is modelled as a single element holding all the bytes.
  api.get_element_count = [](cef_post_data_t*) -> size_t { return 1; };
}

namespace {
Request* Req(cef_request_t* self) { return Request::From(self); }
Response* Resp(cef_response_t* self) { return Response::From(self); }

// Reads a string member through a pointer-to-member while holding the record's lock, so one helper
// serves every text field of Request and Response.
template <typename Record, typename Member>
cef_string_userfree_t GetText(Record* record, Member member) {
  std::lock_guard<std::mutex> hold(record->lock);
  return UserFree(record->*member);
}
template <typename Record, typename Member>
void SetText(Record* record, Member member, const cef_string_t* text) {
  // The conversion happens before the lock is taken, so the lock is held only for the assignment.
  std::string value = Utf8(text);
  std::lock_guard<std::mutex> hold(record->lock);
  record->*member = value;
}
}  // namespace

Request::Request() {
  // The static atomic counter gives each Request a distinct identifier, starting at 1, even when
  // requests are created on several threads.
  static std::atomic<uint64_t> nextIdentifier{1};
  identifier = nextIdentifier.fetch_add(1);
  api.is_read_only = [](cef_request_t*) -> int { return 0; };
  api.get_url = [](cef_request_t* self) { return GetText(Req(self), &Request::url); };
  api.set_url = [](cef_request_t* self, const cef_string_t* url) { SetText(Req(self), &Request::url, url); };
  api.get_method = [](cef_request_t* self) { return GetText(Req(self), &Request::method); };
  api.set_method = [](cef_request_t* self, const cef_string_t* method) { SetText(Req(self), &Request::method, method); };
  api.set_referrer = [](cef_request_t* self, const cef_string_t* url, int policy) {
    SetText(Req(self), &Request::referrer, url);
    // The policy is stored after SetText has released the lock.
    Req(self)->referrerPolicy = policy;
  };
  api.get_referrer_url = [](cef_request_t* self) { return GetText(Req(self), &Request::referrer); };
  api.get_referrer_policy = [](cef_request_t* self) -> int { return Req(self)->referrerPolicy; };
  api.get_post_data = [](cef_request_t* self) -> cef_post_data_t* {
    std::lock_guard<std::mutex> hold(Req(self)->lock);
    PostData* data = Req(self)->postData;
    // The caller receives its own reference. A null result means no body has been set.
    return data != nullptr ? data->NewRef() : nullptr;
  };
  api.set_post_data_bytes = [](cef_request_t* self, const void* bytes, size_t size) {
    std::lock_guard<std::mutex> hold(Req(self)->lock);
    // Any earlier body is released before replacement. Passing null bytes leaves the request with
    // no post data.
    Release(Req(self)->postData ? Req(self)->postData->Api() : nullptr);
    Req(self)->postData = nullptr;
    if (bytes == nullptr) return;
    Req(self)->postData = new PostData();
    Req(self)->postData->bytes.assign(static_cast<const char*>(bytes), size);
  };
  api.get_header_map = [](cef_request_t* self, cef_string_multimap_t map) {
    std::lock_guard<std::mutex> hold(Req(self)->lock);
    HeadersToMultimap(Req(self)->headers, map);
  };
  api.set_header_map = [](cef_request_t* self, cef_string_multimap_t map) {
    // The multimap is converted before the lock is taken. The header list is then replaced
    // wholesale rather than merged.
    HeaderList headers = HeadersFromMultimap(map);
    std::lock_guard<std::mutex> hold(Req(self)->lock);
    Req(self)->headers = std::move(headers);
  };
  api.get_header_by_name = [](cef_request_t* self, const cef_string_t* name) {
    std::lock_guard<std::mutex> hold(Req(self)->lock);
    return UserFree(FindHeader(Req(self)->headers, Utf8(name), nullptr));
  };
  api.set_header_by_name = [](cef_request_t* self, const cef_string_t* name, const cef_string_t* value, int overwrite) {
    std::lock_guard<std::mutex> hold(Req(self)->lock);
    SetHeader(&Req(self)->headers, Utf8(name), Utf8(value), overwrite != 0);
  };
  api.get_flags = [](cef_request_t* self) -> int { return Req(self)->flags; };
  api.set_flags = [](cef_request_t* self, int flags) { Req(self)->flags = flags; };
  api.get_first_party_for_cookies = [](cef_request_t* self) { return GetText(Req(self), &Request::firstParty); };
  api.set_first_party_for_cookies = [](cef_request_t* self, const cef_string_t* url) {
    SetText(Req(self), &Request::firstParty, url);
  };
  api.get_resource_type = [](cef_request_t* self) -> int { return Req(self)->resourceType; };
  api.get_transition_type = [](cef_request_t* self) -> int { return Req(self)->transitionType; };
  api.get_identifier = [](cef_request_t* self) -> uint64_t { return Req(self)->identifier; };
}

Request::~Request() {
  // Drops the request's own reference to its body.
  if (postData != nullptr) Release(postData->Api());
}

// Returns a copy taken under the lock for callers inside the engine.
std::string Request::Url() const {
  std::lock_guard<std::mutex> hold(lock);
  return url;
}

Response::Response() {
  api.get_error = [](cef_response_t* self) -> int { return Resp(self)->error; };
  api.set_error = [](cef_response_t* self, int error) { Resp(self)->error = error; };
  api.get_status = [](cef_response_t* self) -> int { return Resp(self)->status; };
  api.set_status = [](cef_response_t* self, int status) { Resp(self)->status = status; };
  api.get_status_text = [](cef_response_t* self) { return GetText(Resp(self), &Response::statusText); };
  api.set_status_text = [](cef_response_t* self, const cef_string_t* text) {
    SetText(Resp(self), &Response::statusText, text);
  };
  api.get_mime_type = [](cef_response_t* self) { return GetText(Resp(self), &Response::mimeType); };
  api.set_mime_type = [](cef_response_t* self, const cef_string_t* text) { SetText(Resp(self), &Response::mimeType, text); };
  api.get_header_by_name = [](cef_response_t* self, const cef_string_t* name) {
    std::lock_guard<std::mutex> hold(Resp(self)->lock);
    return UserFree(FindHeader(Resp(self)->headers, Utf8(name), nullptr));
  };
  api.set_header_by_name = [](cef_response_t* self, const cef_string_t* name, const cef_string_t* value, int overwrite) {
    std::lock_guard<std::mutex> hold(Resp(self)->lock);
    SetHeader(&Resp(self)->headers, Utf8(name), Utf8(value), overwrite != 0);
  };
  api.get_header_map = [](cef_response_t* self, cef_string_multimap_t map) {
    std::lock_guard<std::mutex> hold(Resp(self)->lock);
    HeadersToMultimap(Resp(self)->headers, map);
  };
  api.set_header_map = [](cef_response_t* self, cef_string_multimap_t map) {
    // Works as Request's set_header_map does: the list is converted first, then replaced as a
    // whole under the lock.
    HeaderList headers = HeadersFromMultimap(map);
    std::lock_guard<std::mutex> hold(Resp(self)->lock);
    Resp(self)->headers = std::move(headers);
  };
  api.get_url = [](cef_response_t* self) { return GetText(Resp(self), &Response::url); };
}

// Wraps a one-shot continuation. cont runs it with true and cancel runs it with false.
Callback::Callback(std::function<void(bool)> run) : action(std::move(run)) {
  api.cont = [](cef_callback_t* self) { Callback::From(self)->Run(true); };
  api.cancel = [](cef_callback_t* self) { Callback::From(self)->Run(false); };
}

void Callback::Run(bool proceed) {
  // The atomic exchange lets only the first call of cont or cancel run the action. Every later
  // call returns at once.
  if (used.exchange(true)) return;
  if (action) action(proceed);
  // Resetting the action releases whatever state it captured.
  action = nullptr;
}

}  // namespace standin

// ---- Exported string functions --------------------------------------------------------------

using standin::Utf16;
using standin::Utf8;

// Entries are kept in insertion order and searched linearly. Keys are compared as raw UTF-16
// units, so case matters.
struct _cef_string_map_t {
  std::vector<std::pair<std::u16string, std::u16string>> entries;
};
// Unlike the map, the multimap allows duplicate keys.
struct _cef_string_multimap_t {
  std::vector<std::pair<std::u16string, std::u16string>> entries;
};

namespace {
// A null string or a null buffer reads as empty.
std::u16string Units(const cef_string_t* text) {
  return text == nullptr || text->str == nullptr ? std::u16string() : std::u16string(text->str, text->length);
}
// Always requests an owning copy, so the output stays valid after the source entry changes.
int SetUnits(const std::u16string& units, cef_string_t* out) {
  return cef_string_utf16_set(units.data(), units.size(), out, 1);
}
}  // namespace

extern "C" {

int cef_string_utf8_to_utf16(const char* src, size_t src_len, cef_string_utf16_t* output) {
  // A null source is treated as empty, and the output is then cleared to a null buffer.
  std::u16string units = Utf16(std::string_view(src != nullptr ? src : "", src != nullptr ? src_len : 0));
  return SetUnits(units, output);
}

int cef_string_utf16_to_utf8_length(const cef_char16_t* src, size_t src_len, char* output, size_t output_size) {
  // Returns the full UTF-8 length even when output is too small. See CopyOut.
  return standin::CopyOut(Utf8(src, src_len), output, static_cast<int>(output_size));
}

int cef_string_utf16_set(const cef_char16_t* src, size_t src_len, cef_string_utf16_t* output, int copy) {
  // The previous contents are released first. An empty or null source leaves output cleared and
  // still reports success.
  cef_string_utf16_clear(output);
  if (src == nullptr || src_len == 0) return 1;
  if (!copy) {
    // Without copy, output borrows src and has a null dtor, so clearing it never frees the
    // caller's buffer. The caller must keep src alive.
    output->str = const_cast<cef_char16_t*>(src);
    output->length = src_len;
    output->dtor = nullptr;
    return 1;
  }
  output->str = new char16_t[src_len + 1];
  std::copy(src, src + src_len, output->str);
  output->str[src_len] = 0;
  output->length = src_len;
  // The captureless lambda converts to the plain function pointer type of dtor and pairs with the
  // new[] above.
  output->dtor = [](cef_char16_t* units) { delete[] units; };
  return 1;
}

void cef_string_utf16_clear(cef_string_utf16_t* str) {
  if (str == nullptr) return;
  // The dtor runs only when both it and the buffer are set. Borrowed strings are therefore left
  // alone.
  if (str->dtor != nullptr && str->str != nullptr) str->dtor(str->str);
  str->str = nullptr;
  str->length = 0;
  str->dtor = nullptr;
}

// The struct is value-initialised, so str, length and dtor start null or 0.
cef_string_userfree_t cef_string_userfree_utf16_alloc(void) { return new cef_string_utf16_t{}; }

void cef_string_userfree_utf16_free(cef_string_userfree_t str) {
  if (str == nullptr) return;
  // Frees the units through their dtor before freeing the struct itself.
  cef_string_utf16_clear(str);
  delete str;
}

cef_string_map_t cef_string_map_alloc(void) { return new _cef_string_map_t(); }
size_t cef_string_map_size(cef_string_map_t map) { return map->entries.size(); }
int cef_string_map_find(cef_string_map_t map, const cef_string_t* key, cef_string_t* value) {
  // Returns the first exact match. On a miss it returns 0 and leaves value untouched.
  std::u16string wanted = Units(key);
  for (const auto& entry : map->entries)
    if (entry.first == wanted) return SetUnits(entry.second, value);
  return 0;
}
int cef_string_map_key(cef_string_map_t map, size_t index, cef_string_t* key) {
  // An out-of-range index returns 0 and leaves key untouched. The value, multimap key and multimap
  // value lookups follow the same rule.
  return index < map->entries.size() ? SetUnits(map->entries[index].first, key) : 0;
}
int cef_string_map_value(cef_string_map_t map, size_t index, cef_string_t* value) {
  return index < map->entries.size() ? SetUnits(map->entries[index].second, value) : 0;
}
// Keys are unique: appending a key that is there already fails.
int cef_string_map_append(cef_string_map_t map, const cef_string_t* key, const cef_string_t* value) {
  // The duplicate check scans every entry, so appending n keys costs O(n²) comparisons.
  std::u16string name = Units(key);
  for (const auto& entry : map->entries)
    if (entry.first == name) return 0;
  map->entries.emplace_back(name, Units(value));
  return 1;
}
void cef_string_map_free(cef_string_map_t map) { delete map; }

cef_string_multimap_t cef_string_multimap_alloc(void) { return new _cef_string_multimap_t(); }
size_t cef_string_multimap_size(cef_string_multimap_t map) { return map->entries.size(); }
int cef_string_multimap_key(cef_string_multimap_t map, size_t index, cef_string_t* key) {
  return index < map->entries.size() ? SetUnits(map->entries[index].first, key) : 0;
}
int cef_string_multimap_value(cef_string_multimap_t map, size_t index, cef_string_t* value) {
  return index < map->entries.size() ? SetUnits(map->entries[index].second, value) : 0;
}
int cef_string_multimap_append(cef_string_multimap_t map, const cef_string_t* key, const cef_string_t* value) {
  // Duplicates are allowed, so every append succeeds.
  map->entries.emplace_back(Units(key), Units(value));
  return 1;
}
void cef_string_multimap_free(cef_string_multimap_t map) { delete map; }

// Returns a command line with an empty program and no switches. Nothing is parsed here.
cef_command_line_t* cef_command_line_create(void) { return (new standin::CommandLine())->Api(); }

cef_process_message_t* cef_process_message_create(const cef_string_t* name) {
  standin::ProcessMessage* message = new standin::ProcessMessage();
  // A null name gives an empty message name.
  message->name = Utf8(name);
  return message->Api();
}

// Each created request draws a fresh identifier from the counter in Request's constructor.
cef_request_t* cef_request_create(void) { return (new standin::Request())->Api(); }

}  // extern "C"
