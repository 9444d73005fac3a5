// The XML object: a tokenizer over a stack of levels that raises elements, attributes and text
// into a Dictionary as it meets them (no syntax errors: malformed input builds whatever the rules
// give), and a writer whose output is well-formed for the texts it carries: markup characters,
// quotes and the whitespace the reader would trim travel as references.
//
// Reader states: 0 between tags, 1 tag name, 2 attributes, 3 attribute value, 4 content.
// A tag name's key goes to level top - 1; the element's Dictionary becomes the container of
// level top; one level is then pushed for the element's attributes and content.
#include "core/xml.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/str.h"
#include "core/strw.h"

namespace {

// Bytes read from the stream per Scan call. A token or text cut by a chunk boundary is carried
// over in XMLStruct::text.
constexpr int32_t kReadChunkSize = 64 * 1024;
// The writer flushes its buffer once it holds at least this many bytes.
constexpr int32_t kWriteChunkSize = 64 * 1024;
// Verbosity level at which LoadStream logs each raised value.
constexpr int32_t kVerboseLevel = 1;
// Room for an attribute's '-', a key of up to kXMLMaxKeyLength bytes, and the terminator.
constexpr int32_t kKeyCapacity = 320;
// "&#x10FFFF;" and the longest entity name fit.
constexpr size_t kLongestReference = 12;

// Values of XMLStruct::state, which tracks where the scanner is in the markup.
enum ScannerState : int32_t {
  kBetweenTags = 0,
  kTagName = 1,
  kAttributes = 2,
  kAttributeValue = 3,
  kContent = 4,
};

// Token sub-states.
constexpr int32_t kTokenNone = 0;
// Token state while an unquoted token is collected; a blank, '=' or '>' ends it.
constexpr int32_t kTokenUnquoted = 1;
// Token state between the double quotes of a token; only the next '"' ends it.
constexpr int32_t kTokenQuoted = 4;

// One level of the reader's stack. key holds a name waiting for its value: an element or attribute
// name, "#text", or the "/name" of a closing tag. container is the Dictionary that items raised at
// deeper levels go into.
struct XMLLevel {
  XMLType type = XMLType::kString;
  char key[kKeyCapacity] = {};
  void* container = nullptr;  // borrowed
};

// The whitespace bytes the reader skips and trims, and the same ones the writer protects at the
// edges of text.
bool IsSpace(uint8_t byte) { return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r'; }

}  // namespace

struct XMLStruct {
  ClassHeader header;
  ClassPrint print;
  DocumentFrame frame;
  std::array<XMLLevel, kXMLLevelCount> levels;
  // Starts at 1 so that level 0 exists below it to hold the first tag name.
  int32_t top = 1;
  // Levels opened past the stack: read, not stored.
  int32_t overflow = 0;
  // Accumulates the current token or text content. It survives between chunks so a token may span
  // a read boundary.
  std::string text;
  int32_t tokenState = kTokenNone;
  int32_t state = kBetweenTags;
  // Absolute stream offset: of the '<' when a tag opens, then of each token scan's first byte.
  // After a chunk it holds the offset where the next chunk starts.
  int64_t streamPosition = 0;
  // Absolute offset of the first byte of the current token or text; Raise reports it for String
  // values.
  int64_t textStart = 0;
  // Set for tag names starting with '?' or '!', which get neither content nor a closing tag.
  bool declaration = false;
  // Minified output has no indentation and no line ends.
  bool minify = true;
  // Set per load: the path is built and the callback runs only when tracing is on or a value
  // callback is set.
  bool reportValues = false;
  bool tracing = false;
  std::string path;
};

// XML_TranslateError maps any code outside this table to its first entry.
const char* const XML_ErrorStringTable[2] = {"Unknown", "ZeroLength"};

namespace {

XMLStruct* XML_Self(void* handle) { return Class_CheckTagAs<XMLStruct>(handle, kXMLTag, __FILE__, __LINE__); }

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(XML, XML_Self, print, "XML");

namespace {

// The operations the DOCUMENT_DEFINE_FRAME functions use to load, save and log through this
// object.
constexpr DocumentOperations kXMLDocumentOperations = {
    .LoadStream = XML_LoadStream,
    .SaveStream = XML_SaveStream,
    .Log = XML_Log,
};

// ---------------------------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------------------------

// The element text item: "#text", which a Dictionary with private keys keeps as a private "text".
bool IsTextItem(void* dictionary, void* item) {
  // The key compare ignores case, so "#TEXT" also counts.
  const char* key = nullptr;
  if (!Dictionary_ItemGetKeyPtr(dictionary, item, &key)) return false;
  if (String_CompareWithoutCase(key, "#text")) return true;
  bool isPrivate = false;
  // A private key counts only when it reads "text".
  return Dictionary_ItemGetPrivate(dictionary, item, &isPrivate) && isPrivate && String_CompareWithoutCase(key, "text");
}

// The one "#text" String of a text-only element, or null.
void* OnlyTextItem(void* dictionary) {
  int32_t count = 0;
  Dictionary_ItemGetCount(dictionary, &count);
  void* item = nullptr;
  // Exactly one item, and it must be the text: any attribute or second child makes the element not
  // text-only.
  if (count != 1 || !Dictionary_ItemGetFirst(dictionary, &item)) return nullptr;
  if (!IsTextItem(dictionary, item) || !Dictionary_ItemCompareType(dictionary, item, kDictionaryTypeString)) {
    return nullptr;
  }
  return item;
}

std::string_view ItemText(void* dictionary, void* item) {
  const char* text = nullptr;
  int32_t length = 0;
  // Returns an empty view when the item has no buffer. The view points into the Dictionary and
  // stays valid only while the item is unchanged.
  if (!Dictionary_ItemGetBufferPtr(dictionary, item, &text, &length) || text == nullptr || length <= 0) return {};
  return std::string_view(text, static_cast<size_t>(length));
}

// ---------------------------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------------------------

int32_t HexDigit(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

// A character reference's code point, or -1 when it is not one.
int64_t CharacterReference(std::string_view body) {
  // body is what lies between '&' and ';'. Example: "#x41" and "#65" both give 65. The 8-digit
  // limit keeps the value within int64 before the range check, and 0 and values above 0x10FFFF are
  // rejected.
  if (body.size() < 2 || body[0] != '#') return -1;
  bool hex = body[1] == 'x' || body[1] == 'X';
  std::string_view digits = body.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > 8) return -1;
  int64_t value = 0;
  for (char digit : digits) {
    int32_t number = hex ? HexDigit(digit) : (digit >= '0' && digit <= '9' ? digit - '0' : -1);
    if (number < 0) return -1;
    value = value * (hex ? 16 : 10) + number;
  }
  return value > 0 && value <= 0x10FFFF ? value : -1;
}

// Resolves the predefined entities and character references; anything else stays as written.
void DecodeReferences(std::string* text) {
  // Text without '&' is left as it is, with no copy made.
  size_t ampersand = text->find('&');
  if (ampersand == std::string::npos) return;
  // decoded starts as the prefix before the first '&'.
  std::string decoded(*text, 0, ampersand);
  size_t index = ampersand;
  while (index < text->size()) {
    char byte = (*text)[index];
    // References are short: the ';' is looked for in the next few bytes only.
    size_t end = std::string::npos;
    if (byte == '&') {
      // The ';' is looked for in at most kLongestReference - 1 bytes after the '&'. Example:
      // "&amp;x" finds ';' at offset 4, giving the body "amp". An '&' with no ';' in range is
      // copied as a plain byte, and scanning resumes at the next byte.
      size_t window = std::min(text->size(), index + kLongestReference);
      const void* found = memchr(text->data() + index + 1, ';', window - index - 1);
      if (found != nullptr) end = static_cast<size_t>(static_cast<const char*>(found) - text->data());
    }
    if (end == std::string::npos) {
      decoded.push_back(byte);
      ++index;
      continue;
    }
    std::string_view body(text->data() + index + 1, end - index - 1);
    const char* replacement = nullptr;
    if (body == "amp") replacement = "&";
    else if (body == "lt") replacement = "<";
    else if (body == "gt") replacement = ">";
    else if (body == "quot") replacement = "\"";
    else if (body == "apos") replacement = "'";
    // Room for the UTF-8 form of any code point CharacterReference allows.
    char encoded[8];
    int32_t count = 0;
    int64_t codePoint = CharacterReference(body);
    if (replacement != nullptr) {
      decoded.append(replacement);
    } else if (codePoint > 0 &&
               CharUtf64_CopyToUtf8(static_cast<uint64_t>(codePoint), encoded, sizeof(encoded), &count) && count > 0) {
      decoded.append(encoded, static_cast<size_t>(count));
    } else {
      // An unknown name or an invalid reference is copied whole, '&' through ';'.
      decoded.append(*text, index, end - index + 1);
    }
    index = end + 1;
  }
  text->swap(decoded);
}

// Trims the reader's whitespace bytes at both ends. The string is reassigned only when something
// was trimmed, and an all-whitespace text becomes empty.
void TrimSpace(std::string* text) {
  size_t end = text->size();
  while (end > 0 && IsSpace(static_cast<uint8_t>((*text)[end - 1]))) --end;
  size_t start = 0;
  while (start < end && IsSpace(static_cast<uint8_t>((*text)[start]))) ++start;
  if (start > 0 || end < text->size()) *text = text->substr(start, end - start);
}

bool Overflowed(const XMLStruct* self) { return self->overflow > 0; }

XMLLevel& Below(XMLStruct* self) { return self->levels[static_cast<size_t>(self->top - 1)]; }

// The token (1 to 318 bytes, less a trailing '/') becomes the key of level top - 1; other lengths
// leave the key as it is. The text buffer is emptied.
void SetKey(XMLStruct* self, bool attribute) {
  // Example: the token "br/" gives the key "br", and "id" read as an attribute gives "-id". A
  // token longer than kXMLMaxKeyLength is dropped, not cut.
  std::string_view token = self->text;
  if (!token.empty() && token.size() <= static_cast<size_t>(kXMLMaxKeyLength)) {
    if (token.back() == '/') token.remove_suffix(1);
  } else {
    token = std::string_view();
  }
  if (!token.empty()) {
    char* key = Below(self).key;
    size_t offset = 0;
    if (attribute) key[offset++] = '-';
    memcpy(key + offset, token.data(), token.size());
    key[offset + token.size()] = 0;
  }
  self->text.clear();
}

// Joins the keys of levels 0 to top - 1 with kDocumentPathSeparator. The path is cut at
// kDocumentMaxPath bytes, and deeper levels are left out.
void BuildPath(XMLStruct* self) {
  self->path.clear();
  for (int32_t level = 0; level < self->top; ++level) {
    if (level > 0) self->path.push_back(kDocumentPathSeparator);
    self->path.append(self->levels[static_cast<size_t>(level)].key);
    if (self->path.size() > static_cast<size_t>(kDocumentMaxPath)) {
      self->path.resize(kDocumentMaxPath);
      break;
    }
  }
}

// The nearest container at or below level top - 1. With none set, items go into the document's
// root Dictionary.
void* RaiseTarget(XMLStruct* self) {
  for (int32_t level = self->top - 1; level >= 0; --level) {
    void* container = self->levels[static_cast<size_t>(level)].container;
    if (container != nullptr) return container;
  }
  return self->frame.dictionary;
}

// Clearing both levels makes later items fall back to a container further down the stack.
void ClearContainers(XMLStruct* self) {
  self->levels[static_cast<size_t>(self->top)].container = nullptr;
  Below(self).container = nullptr;
}

// The closing tag of the element whose Dictionary is target: a text-only element becomes a
// String; a text-only element closed under another name gives its text to its parent instead.
void CloseTarget(void* target, const char* closingName) {
  // Example: "<b>x</b>" inside a leaves a's item "b" as the String "x". For "<b>x</c>" the text
  // becomes a keyless String of a, and the "b" item is removed. An element with attributes,
  // children or no text stays a Dictionary.
  void* textItem = OnlyTextItem(target);
  void* parent = nullptr;
  void* holder = nullptr;
  if (textItem == nullptr || !Dictionary_GetParent(target, &parent, &holder) || parent == nullptr ||
      holder == nullptr) {
    return;
  }
  // The text is copied out first because the view points into target, which belongs to holder, and
  // holder is changed or removed next.
  std::string text(ItemText(target, textItem));
  const char* name = nullptr;
  Dictionary_ItemGetKeyPtr(parent, holder, &name);
  if (name != nullptr && strcmp(name, closingName) == 0) {
    Dictionary_ItemSetType(parent, holder, kDictionaryTypeString);
    Dictionary_ItemSetBuffer(parent, holder, text.data(), static_cast<int32_t>(text.size()));
    return;
  }
  void* loose = nullptr;
  Dictionary_Add(parent, nullptr, &loose);
  Dictionary_ItemSetType(parent, loose, kDictionaryTypeString);
  Dictionary_ItemSetBuffer(parent, loose, text.data(), static_cast<int32_t>(text.size()));
  Dictionary_Remove(parent, &holder);
}

// Empty attributes and declaration ends become Null items, which the writer emits as bare words.
DictionaryType ItemTypeOf(XMLType type) {
  switch (type) {
    case XMLType::kString: return kDictionaryTypeString;
    case XMLType::kElement: return kDictionaryTypeDictionary;
    default: return kDictionaryTypeNull;
  }
}

// Adds one item: the callback hears of it first; the key is level top - 1's.
void Raise(XMLStruct* self, XMLType type, const std::string& text) {
  // While overflowed nothing is reported or stored, so the levels past the stack leave no trace.
  if (Overflowed(self)) return;
  bool element = type == XMLType::kElement;
  int32_t length = element ? 0 : static_cast<int32_t>(text.size());
  // Elements report where the scan of the token that ended them began; other values report where
  // their text began.
  int64_t position = element ? self->streamPosition : self->textStart;
  int32_t nodePosition = length;
  int32_t nodeSize = length;
  if (self->reportValues) {
    BuildPath(self);
    if (self->tracing) {
      XML_Log(self, "Path %s Depth %d Type %d Buf %s BufSize %d StreamPos %lld NodePos %d NodeSize %d",
              self->path.c_str(), self->top, static_cast<int32_t>(type), text.c_str(), length,
              static_cast<long long>(position), element ? static_cast<int32_t>(self->streamPosition) : nodePosition,
              element ? 0 : nodeSize);
    }
    void* user = nullptr;
    DocumentValueCallback callback = nullptr;
    if (CallbackBase_Get(&self->frame.valueCallback, &user, &callback)) {
      callback(self, user, self->path.c_str(), static_cast<int32_t>(type), text.c_str(), length, position,
               element ? static_cast<int32_t>(self->streamPosition) : nodePosition, element ? 0 : nodeSize, nullptr);
    }
  }
  // Without an attached Dictionary the reader only reports values through the callback.
  if (self->frame.dictionary == nullptr) return;
  void* target = RaiseTarget(self);
  const char* key = Below(self).key;
  // A level without a key adds nothing to the Dictionary.
  if (key[0] == 0) return;
  // A "/name" key is a closing tag. It ends the element whose Dictionary is target, and the
  // containers of the two top levels are cleared so later items go further down.
  if (key[0] == '/') {
    CloseTarget(target, key + 1);
    ClearContainers(self);
    return;
  }
  void* item = nullptr;
  Dictionary_Add(target, key, &item);
  Dictionary_ItemSetType(target, item, ItemTypeOf(type));
  if (element) {
    void* child = nullptr;
    Dictionary_ItemGetDictionaryHandle(target, item, &child);
    // The new element's Dictionary becomes the container of level top, where its attributes and
    // content will be raised.
    self->levels[static_cast<size_t>(self->top)].container = child;
  } else if (type == XMLType::kString) {
    Dictionary_ItemSetBuffer(target, item, text.data(), static_cast<int32_t>(text.size()));
  }
  // A declaration's closing item ends it, so nothing after it goes into the declaration's
  // Dictionary.
  if (type == XMLType::kDeclaration) ClearContainers(self);
}

// With a key waiting at level top - 1 the text is raised under it and the key cleared; otherwise
// the text becomes that key.
void CompleteValue(XMLStruct* self, XMLType type) {
  // Example: after "<a" level top - 1 holds no key, so "a" becomes the key. After "x=" it holds
  // "-x", so the value "1" is raised as the String "-x" and the key is cleared for the next
  // attribute.
  XMLLevel& below = Below(self);
  if (below.key[0] != 0) {
    self->levels[static_cast<size_t>(self->top)].type = type;
    Raise(self, type, self->text);
    below.key[0] = 0;
    self->text.clear();
    return;
  }
  SetKey(self, false);
}

void Push(XMLStruct* self) {
  // At the last level the push is only counted, so levels never indexes past kXMLLevelCount - 1.
  if (self->top + 1 >= kXMLLevelCount) {
    self->overflow++;
    return;
  }
  self->top++;
  XMLLevel& level = self->levels[static_cast<size_t>(self->top)];
  level.type = XMLType::kString;
  level.key[0] = 0;
}

// Leaves the top level: the keys of the level left and of the level reached are cleared.
void Pop(XMLStruct* self) {
  // Overflowed levels are left first, since they were never opened on the stack.
  if (self->overflow > 0) {
    self->overflow--;
    return;
  }
  if (self->top <= 0) return;
  self->levels[static_cast<size_t>(self->top)].key[0] = 0;
  self->top--;
  self->levels[static_cast<size_t>(self->top)].key[0] = 0;
}

// Ends the element opened at level top - 1 from inside its tag or content: back to the level the
// element was opened at, its name cleared.
void CloseOpenElement(XMLStruct* self) {
  // Containers are cleared only when the element was really stored. The two pops and one push put
  // top back where it was before the tag name's push, with the keys of that level and the one
  // below cleared.
  if (!Overflowed(self)) ClearContainers(self);
  Pop(self);
  Pop(self);
  Push(self);
}

// The tag name ended with terminator.
void EndTagName(XMLStruct* self, uint8_t terminator) {
  // Copied because CompleteValue empties text.
  std::string name = self->text;
  bool closing = !name.empty() && name[0] == '/';
  self->declaration = !name.empty() && (name[0] == '?' || name[0] == '!');
  // The name becomes the key at level top - 1 and is raised as an element. That adds it to the
  // Dictionary, or closes the element for "/name".
  CompleteValue(self, XMLType::kElement);
  self->text.clear();
  Raise(self, XMLType::kElement, self->text);
  // Example: "<a><b>" leaves top at 3. "</b>" pops twice and pushes once, so top is 2 again, the
  // level inside a. A self-closing "<br/>" pops once and pushes once, leaving top unchanged with
  // nothing opened for content.
  if (closing) {
    Pop(self);
    Pop(self);
  } else if (!name.empty() && name.back() == '/') {
    Pop(self);
  }
  Push(self);
  // A blank ends the name with attributes still to follow; '>' opens the content.
  if (terminator != '>') {
    self->state = kAttributes;
  } else if (self->declaration && !closing) {
    // A declaration whose name runs up to '>' ("<!--x-->") has no content either.
    CloseOpenElement(self);
    self->state = kBetweenTags;
  } else {
    self->state = kContent;
  }
}

// Example: in <?xml version="1.0"?> the last token "?" ends at '>'. It becomes the key "-?" and is
// raised as a Null item, the declaration is closed, and scanning resumes between tags.
void EndAttributeToken(XMLStruct* self, uint8_t terminator) {
  // Captured before SetKey empties text.
  bool loneSlash = self->text == "/";
  bool empty = self->text.empty();
  SetKey(self, true);
  if (terminator == '=') {
    self->state = kAttributeValue;
  } else if (terminator != '>') {
    // A blank (or the end of a quoted word): an attribute without a value.
    CompleteValue(self, XMLType::kEmptyAttribute);
  } else if (self->declaration) {
    CompleteValue(self, XMLType::kDeclaration);
    CloseOpenElement(self);
    self->state = kBetweenTags;
  } else {
    // In "<a />" the lone "/" ends the element the tag opened, and scanning moves on to the
    // content of the element around it.
    if (loneSlash) {
      CloseOpenElement(self);
    } else if (!empty) {
      // An attribute written right before '>', as in "<a x>", is raised as the Null item "-x".
      CompleteValue(self, XMLType::kEmptyAttribute);
    }
    self->state = kContent;
  }
}

void EndAttributeValue(XMLStruct* self, uint8_t terminator) {
  // References in attribute values are resolved before the value is stored. The value ends at its
  // quote, or, when unquoted, at a blank, '=' or '>'.
  DecodeReferences(&self->text);
  CompleteValue(self, XMLType::kString);
  self->state = terminator == '>' ? kBetweenTags : kAttributes;
}

// Called once per token with the byte that ended it. Resetting the token state makes the next scan
// skip leading whitespace again.
void EndToken(XMLStruct* self, uint8_t terminator) {
  self->tokenState = kTokenNone;
  switch (self->state) {
    case kTagName: EndTagName(self, terminator); break;
    case kAttributes: EndAttributeToken(self, terminator); break;
    case kAttributeValue: EndAttributeValue(self, terminator); break;
    default: break;
  }
}

// Runs the token rule over the bytes from index; returns the index after what it consumed.
size_t ScanToken(XMLStruct* self, const uint8_t* data, size_t index, size_t size, int64_t base) {
  // Returns right after each token so Scan can act on the new state. A token cut off by the
  // chunk's end stays in text with its token state and is continued by the next chunk.
  while (index < size) {
    uint8_t byte = data[index];
    if (self->tokenState == kTokenNone) {
      if (IsSpace(byte)) {
        ++index;
        continue;
      }
      ++index;
      if (byte == '"') {
        self->tokenState = kTokenQuoted;
        // A quoted token starts at the byte after its quote.
        self->textStart = base + static_cast<int64_t>(index);
        continue;
      }
      // '>' or '=' as the first byte ends an empty token, as with the '>' after a quoted attribute
      // value.
      if (byte == '>' || byte == '=') {
        EndToken(self, byte);
        return index;
      }
      self->tokenState = kTokenUnquoted;
      self->textStart = base + static_cast<int64_t>(index) - 1;
      self->text.push_back(static_cast<char>(byte));
      continue;
    }
    if (self->tokenState == kTokenQuoted) {
      // A quoted token takes every byte up to the next '"', blanks, '=' and '>' included.
      const void* quote = memchr(data + index, '"', size - index);
      size_t end = quote != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(quote) - data) : size;
      self->text.append(reinterpret_cast<const char*>(data + index), end - index);
      index = end;
      if (index < size) {
        ++index;
        EndToken(self, '"');
        return index;
      }
      continue;
    }
    // Only a blank, '=' or '>' ends an unquoted token.
    size_t start = index;
    while (index < size && data[index] != ' ' && data[index] != '=' && data[index] != '>') ++index;
    self->text.append(reinterpret_cast<const char*>(data + start), index - start);
    if (index < size) {
      uint8_t terminator = data[index++];
      EndToken(self, terminator);
      return index;
    }
  }
  return index;
}

// Trimming before decoding lets the edge references the writer emits, such as "&#32;", survive as
// whitespace.
void EndContent(XMLStruct* self) {
  TrimSpace(&self->text);
  if (!self->text.empty()) {
    DecodeReferences(&self->text);
    // Writes "#text" with its terminator as the waiting key, so CompleteValue raises the text
    // under it.
    memcpy(Below(self).key, "#text", 6);
    CompleteValue(self, XMLType::kString);
  }
  self->text.clear();
  self->state = kBetweenTags;
}

void Scan(XMLStruct* self, const uint8_t* data, size_t size) {
  // base is the stream offset of data[0]; every reported offset is base plus an index.
  const int64_t base = self->streamPosition;
  size_t index = 0;
  while (index < size) {
    switch (self->state) {
      case kBetweenTags: {
        // Bytes between tags, including text after a closing tag, are skipped.
        const void* open = memchr(data + index, '<', size - index);
        if (open == nullptr) {
          index = size;
          break;
        }
        index = static_cast<size_t>(static_cast<const uint8_t*>(open) - data) + 1;
        self->streamPosition = base + static_cast<int64_t>(index) - 1;
        // The level about to take the new tag is reset, except while the stack is overflowed.
        if (!Overflowed(self)) {
          XMLLevel& level = self->levels[static_cast<size_t>(self->top)];
          level.type = XMLType::kElement;
          level.key[0] = 0;
        }
        self->text.clear();
        self->tokenState = kTokenNone;
        self->state = kTagName;
        break;
      }
      case kTagName:
      case kAttributes:
      case kAttributeValue:
        // Set again for every token scan, so it is the offset where the current scan began.
        self->streamPosition = base + static_cast<int64_t>(index);
        index = ScanToken(self, data, index, size, base);
        break;
      case kContent: {
        // Leading whitespace is skipped only at the start of the text, and textStart marks its
        // first other byte. Content with no '<' before the chunk ends stays in text for the next
        // chunk.
        if (self->text.empty()) {
          while (index < size && IsSpace(data[index])) ++index;
          if (index == size) break;
          self->textStart = base + static_cast<int64_t>(index);
        }
        const void* open = memchr(data + index, '<', size - index);
        size_t end = open != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(open) - data) : size;
        self->text.append(reinterpret_cast<const char*>(data + index), end - index);
        index = end;
        // The '<' is left for the next state.
        if (index < size) EndContent(self);
        break;
      }
      default:
        index = size;
        break;
    }
  }
  // The next chunk's base continues from this one.
  self->streamPosition = base + static_cast<int64_t>(size);
}

// Clears every level and returns the scanner to its start state. It does not touch the attached
// Dictionary.
void ResetReader(XMLStruct* self) {
  for (XMLLevel& level : self->levels) {
    level.type = XMLType::kString;
    level.key[0] = 0;
    level.container = nullptr;
  }
  self->top = 1;
  self->overflow = 0;
  self->text.clear();
  self->tokenState = kTokenNone;
  self->state = kBetweenTags;
  self->streamPosition = 0;
  self->textStart = 0;
  self->declaration = false;
  // LoadStream succeeds only while this value is still set.
  self->frame.lastError = kXMLErrorUnknown;
}

// ---------------------------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------------------------

bool IsNameStart(uint8_t byte) {
  // Bytes from 0x80 up are accepted, so a UTF-8 encoded name passes byte by byte. Digits, '.' and
  // '-' may only follow the first byte.
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || byte == '_' || byte == ':' || byte >= 0x80;
}

bool IsNameByte(uint8_t byte) {
  return IsNameStart(byte) || (byte >= '0' && byte <= '9') || byte == '.' || byte == '-';
}

// True for a non-empty word that starts with a name-start byte and has only name bytes after it.
bool IsXmlName(std::string_view word) {
  if (word.empty() || !IsNameStart(static_cast<uint8_t>(word[0]))) return false;
  return std::all_of(word.begin(), word.end(), [](char byte) { return IsNameByte(static_cast<uint8_t>(byte)); });
}

// Collects output in a string and writes it to the stream in blocks. Once a write fails, every
// later Flush is skipped and reports failure.
class Writer {
 public:
  // Reserved above the flush threshold because one append can take the buffer past it before the
  // check runs.
  Writer(XMLStruct* self, Stream* stream) : self_(self), stream_(stream) { buffer_.reserve(kWriteChunkSize + 1024); }

  bool failed() const { return failed_; }
  bool minify() const { return self_->minify; }

  // Flushes as soon as the threshold is reached, which keeps the buffer near one chunk.
  void Append(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= static_cast<size_t>(kWriteChunkSize)) Flush();
  }
  void Append(char character) {
    buffer_.push_back(character);
    if (buffer_.size() >= static_cast<size_t>(kWriteChunkSize)) Flush();
  }
  void Indent(int32_t depth) {
    // Four blanks per level, and only when not minified.
    if (!self_->minify && depth > 0) buffer_.append(static_cast<size_t>(depth) * 4, ' ');
  }
  void LineEnd() {
    if (!self_->minify) Append('\n');
  }

  // Character data: markup characters as entities, and the whitespace at either end (which the
  // reader trims) and carriage returns (which parsers fold) as character references.
  void AppendText(std::string_view text) {
    // Example: "  a b " gives first 2 and last 5, so it is written "&#32;&#32;a b&#32;". Text of
    // whitespace only has first equal to last, so all of it goes as references, which the reader's
    // trim then cannot drop.
    size_t first = 0;
    while (first < text.size() && IsSpace(static_cast<uint8_t>(text[first]))) ++first;
    size_t last = text.size();
    while (last > first && IsSpace(static_cast<uint8_t>(text[last - 1]))) --last;
    for (size_t index = 0; index < text.size(); ++index) {
      char byte = text[index];
      bool edge = index < first || index >= last;
      switch (byte) {
        case '&': buffer_.append("&amp;"); break;
        case '<': buffer_.append("&lt;"); break;
        case '>': buffer_.append("&gt;"); break;
        case '\r': buffer_.append("&#13;"); break;
        case ' ': buffer_.append(edge ? "&#32;" : " "); break;
        case '\t': buffer_.append(edge ? "&#9;" : "\t"); break;
        case '\n': buffer_.append(edge ? "&#10;" : "\n"); break;
        default: buffer_.push_back(byte); break;
      }
    }
    if (buffer_.size() >= static_cast<size_t>(kWriteChunkSize)) Flush();
  }

  // An attribute value between double quotes: parsers fold tabs and line breaks to blanks there,
  // so they go as references too.
  void AppendAttributeValue(std::string_view text) {
    // Among quotes only '"' is escaped, since the value is always written between double quotes.
    for (char byte : text) {
      switch (byte) {
        case '&': buffer_.append("&amp;"); break;
        case '<': buffer_.append("&lt;"); break;
        case '>': buffer_.append("&gt;"); break;
        case '"': buffer_.append("&quot;"); break;
        case '\t': buffer_.append("&#9;"); break;
        case '\n': buffer_.append("&#10;"); break;
        case '\r': buffer_.append("&#13;"); break;
        default: buffer_.push_back(byte); break;
      }
    }
    if (buffer_.size() >= static_cast<size_t>(kWriteChunkSize)) Flush();
  }

  // A short write counts as failure. The buffer is emptied either way, so a failed writer holds no
  // pending bytes.
  bool Flush() {
    if (failed_ || buffer_.empty()) return !failed_;
    int32_t length = static_cast<int32_t>(buffer_.size());
    int32_t written = 0;
    if (!Stream_Write(stream_, buffer_.data(), length, &written) || written != length) failed_ = true;
    buffer_.clear();
    return !failed_;
  }

 private:
  XMLStruct* self_;
  Stream* stream_;
  std::string buffer_;
  bool failed_ = false;
};

void WriteDictionary(Writer& writer, void* dictionary, int32_t depth, const char* listKey);

// The attributes of an element: String items as name="value", Null items as bare words (the
// closing '?' of the XML declaration without a blank; in a document type declaration a word that
// is not a name is an identifier and goes in quotes).
void WriteAttributes(Writer& writer, void* element, bool docType) {
  // Only items whose key starts with '-' are attributes; items of other types under such keys are
  // skipped.
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(element, &item); more; more = Dictionary_ItemGetNext(element, item, &item)) {
    const char* key = nullptr;
    if (!Dictionary_ItemGetKeyPtr(element, item, &key) || key[0] != '-') continue;
    const char* name = key + 1;
    DictionaryType type = kDictionaryTypeUnknown;
    Dictionary_ItemGetType(element, item, &type);
    if (type == kDictionaryTypeString) {
      writer.Append(' ');
      writer.Append(name);
      writer.Append("=\"");
      writer.AppendAttributeValue(ItemText(element, item));
      writer.Append('"');
    } else if (type == kDictionaryTypeNull) {
      // "-?" writes '?' with no blank before it, so <?xml version="1.0"?> comes out intact.
      if (strcmp(name, "?") == 0) {
        writer.Append('?');
        continue;
      }
      writer.Append(' ');
      // Example: in a document type declaration the word html is written as it is, while //x goes
      // out as "//x". A word already starting with '"' is left as written.
      bool quote = docType && name[0] != '"' && !IsXmlName(name);
      if (quote) writer.Append('"');
      writer.Append(name);
      if (quote) writer.Append('"');
    }
  }
}

// Writes "<name attributes>", then either the one text inline or a line end and the children one
// level deeper, then the closing tag.
void WriteElement(Writer& writer, const char* name, void* element, int32_t depth) {
  writer.Indent(depth);
  writer.Append('<');
  writer.Append(name);
  if (element != nullptr) WriteAttributes(writer, element, String_CompareWithoutCase(name, "!DOCTYPE"));
  writer.Append('>');
  // A text-only element stays on one line, as "<b>x</b>".
  void* textItem = element != nullptr ? OnlyTextItem(element) : nullptr;
  if (textItem != nullptr) {
    writer.AppendText(ItemText(element, textItem));
  } else {
    writer.LineEnd();
    if (element != nullptr) WriteDictionary(writer, element, depth + 1, nullptr);
  }
  // Names starting with '?' or '!' get no closing tag.
  if (name[0] == '?' || name[0] == '!') return;
  if (textItem == nullptr) writer.Indent(depth);
  writer.Append("</");
  writer.Append(name);
  writer.Append('>');
  writer.LineEnd();
}

// Writes one item as XML. listKey is set while the entries of a List are written, and each entry
// then takes the List's key as its name.
void WriteItem(Writer& writer, void* dictionary, void* item, int32_t depth, const char* listKey) {
  const char* key = nullptr;
  Dictionary_ItemGetKeyPtr(dictionary, item, &key);
  // Attributes are written by WriteAttributes inside their element's tag, not here.
  if (key != nullptr && key[0] == '-') return;
  const char* name = listKey != nullptr ? listKey : key;
  DictionaryType type = kDictionaryTypeUnknown;
  Dictionary_ItemGetType(dictionary, item, &type);
  void* child = nullptr;
  switch (type) {
    case kDictionaryTypeDictionary:
      Dictionary_ItemGetDictionaryHandle(dictionary, item, &child);
      // A keyless Dictionary has its items written at the same depth, with no tag of its own.
      if (name == nullptr) {
        if (child != nullptr) WriteDictionary(writer, child, depth, nullptr);
      } else {
        WriteElement(writer, name, child, depth);
      }
      return;
    case kDictionaryTypeString:
      writer.Indent(depth);
      // Keyless Strings, and "#text" outside a list, are bare character data; other Strings get
      // their name as tag.
      if (name == nullptr || (listKey == nullptr && IsTextItem(dictionary, item))) {
        writer.AppendText(ItemText(dictionary, item));
      } else {
        writer.Append('<');
        writer.Append(name);
        writer.Append('>');
        writer.AppendText(ItemText(dictionary, item));
        writer.Append("</");
        writer.Append(name);
        writer.Append('>');
      }
      writer.LineEnd();
      return;
    case kDictionaryTypeList:
      Dictionary_ItemGetDictionaryHandle(dictionary, item, &child);
      // Each List entry is written under the List's key; a keyless List is skipped.
      if (child != nullptr && key != nullptr) WriteDictionary(writer, child, depth, key);
      return;
    // Null and other types outside attributes produce no output.
    default:
      return;
  }
}

void WriteDictionary(Writer& writer, void* dictionary, int32_t depth, const char* listKey) {
  void* item = nullptr;
  // The walk stops at the first failed write.
  for (bool more = Dictionary_ItemGetFirst(dictionary, &item); more && !writer.failed();
       more = Dictionary_ItemGetNext(dictionary, item, &item)) {
    WriteItem(writer, dictionary, item, depth, listKey);
  }
}

// ---------------------------------------------------------------------------------------------
// Builders
// ---------------------------------------------------------------------------------------------

bool FindKeyed(void* dictionary, const char* key, DictionaryType type, void** item) {
  *item = nullptr;
  void* start = nullptr;
  void* found = nullptr;
  // Searches from start onward. An item of another type moves start past it, so the result is the
  // first item with both the key and the type. kDictionaryTypeUnknown accepts any type.
  while (Dictionary_ItemFindByKey(dictionary, key, start, &found)) {
    if (type == kDictionaryTypeUnknown || Dictionary_ItemCompareType(dictionary, found, type)) {
      *item = found;
      return true;
    }
    if (!Dictionary_ItemGetNext(dictionary, found, &start)) return false;
  }
  return false;
}

bool ChildOf(void* dictionary, void* item, void** out) {
  void* child = nullptr;
  Dictionary_ItemGetDictionaryHandle(dictionary, item, &child);
  if (out != nullptr) *out = child;
  // False when the item holds no Dictionary, as for a String.
  return child != nullptr;
}

// Sets the String item key (first match, else appended).
bool EnsureString(void* dictionary, const char* key, const char* text) {
  void* item = nullptr;
  // An existing item of any type under key is turned into a String. Only when none exists is a new
  // one appended.
  if (!FindKeyed(dictionary, key, kDictionaryTypeUnknown, &item)) Dictionary_Add(dictionary, key, &item);
  Dictionary_ItemSetType(dictionary, item, kDictionaryTypeString);
  return Dictionary_ItemSetString(dictionary, item, text);
}

std::string AttributeKey(const char* name) {
  std::string key = std::string("-") + name;
  // Cut to the '-' plus kXMLMaxKeyLength bytes, the longest key the reader stores.
  if (key.size() > static_cast<size_t>(kXMLMaxKeyLength) + 1) key.resize(static_cast<size_t>(kXMLMaxKeyLength) + 1);
  return key;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life cycle
// ---------------------------------------------------------------------------------------------

bool XML_Create(void** handle) {
  Debug_CheckPointer(handle);
  XMLStruct* self = Class_Create(XMLStruct, kXMLTag, XML_Delete, kClassCreatePlain);
  ClassPrint_Setup(&self->print, self, "XML", __FILE__, __LINE__);
  *handle = self;
  return true;
}

bool XML_Delete(void** handle) {
  Debug_CheckPointer(handle);
  XMLStruct* self = XML_Self(*handle);
  // The value callback is released before the object is destroyed.
  CallbackBase_ResetReal(&self->frame.valueCallback);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

bool XML_Reset(void* handle) {
  XMLStruct* self = XML_Self(handle);
  ResetReader(self);
  // Also empties the attached Dictionary, so each load starts from an empty document.
  if (self->frame.dictionary != nullptr) Dictionary_Reset(self->frame.dictionary);
  return true;
}

int32_t XML_SizeOf() { return static_cast<int32_t>(sizeof(XMLStruct)); }

DOCUMENT_DEFINE_FRAME(XML, XML_Self, frame, kXMLDocumentOperations);
DOCUMENT_DEFINE_OBJECT(XML, XML_Self);

// ---------------------------------------------------------------------------------------------
// Reading and writing
// ---------------------------------------------------------------------------------------------

bool XML_LoadStream(void* handle, Stream* stream) {
  XMLStruct* self = XML_Self(handle);
  Debug_CheckPointer(stream);
  // Reset empties the attached Dictionary, so a load replaces its content rather than adding to
  // it.
  XML_Reset(self);
  self->tracing = XML_IsVerboseLevel(self, kVerboseLevel);
  // Decided once per load; tracing and the callback cannot be switched on partway through.
  self->reportValues = self->tracing || Document_HasValueCallback(&self->frame);
  // Level 0 has no container, so the first items go into the document's root Dictionary.
  self->levels[0].container = nullptr;
  std::string chunk(static_cast<size_t>(kReadChunkSize), '\0');
  bool sawInput = false;
  for (;;) {
    int32_t got = 0;
    Stream_Read(stream, chunk.data(), kReadChunkSize, &got);
    // Only a read that returns no bytes ends the load; a chunk shorter than the buffer does not.
    if (got <= 0) break;
    sawInput = true;
    // min guards against a stream that reports more bytes than were asked for.
    Scan(self, reinterpret_cast<const uint8_t*>(chunk.data()), static_cast<size_t>(std::min(got, kReadChunkSize)));
  }
  // A stream with no bytes fails with kXMLErrorZeroLength, set on both the object and the stream.
  if (!sawInput) {
    self->frame.lastError = kXMLErrorZeroLength;
    Stream_SetLastError(stream, kXMLErrorZeroLength);
    return false;
  }
  // Success needs the error still at kXMLErrorUnknown and no error on the stream.
  return self->frame.lastError == kXMLErrorUnknown && !Stream_HasError(stream);
}

bool XML_SaveStream(void* handle, Stream* stream) {
  XMLStruct* self = XML_Self(handle);
  Debug_CheckPointer(stream);
  // Without an attached Dictionary there is nothing to write.
  if (self->frame.dictionary == nullptr) return false;
  Writer writer(self, stream);
  WriteDictionary(writer, self->frame.dictionary, 0, nullptr);
  // The final flush reports whether every block reached the stream.
  return writer.Flush();
}

bool XML_IsName(const char* word) {
  Debug_CheckPointer(word);
  return IsXmlName(word);
}

const char* XML_TranslateError(int32_t code) {
  if (code < 0 || code >= static_cast<int32_t>(std::size(XML_ErrorStringTable))) return XML_ErrorStringTable[0];
  return XML_ErrorStringTable[code];
}

bool XML_SetMinify(void* handle, bool minify) {
  XML_Self(handle)->minify = minify;
  return true;
}

bool XML_GetMinify(void* handle, bool* minify) {
  XMLStruct* self = XML_Self(handle);
  Debug_CheckPointer(minify);
  *minify = self->minify;
  return true;
}

bool XML_Merge(void* target, void* source, uint32_t flags) {
  XMLStruct* into = XML_Self(target);
  XMLStruct* from = XML_Self(source);
  // The first item of a root when it is a container; null otherwise.
  auto firstContainer = [](void* dictionary) -> void* {
    void* item = nullptr;
    void* child = nullptr;
    if (dictionary == nullptr || !Dictionary_ItemGetFirst(dictionary, &item) ||
        !Dictionary_ItemIsContainer(dictionary, item)) {
      return nullptr;
    }
    Dictionary_ItemGetDictionaryHandle(dictionary, item, &child);
    return child;
  };
  void* destination = firstContainer(into->frame.dictionary);
  void* origin = firstContainer(from->frame.dictionary);
  // Nothing is merged when either document is empty or starts with an item that is not a
  // container.
  if (destination == nullptr || origin == nullptr) return false;
  return Dictionary_Merge(destination, origin, flags);
}

// ---------------------------------------------------------------------------------------------
// Builders
// ---------------------------------------------------------------------------------------------

bool XML_EnsureRoot(void* dictionary, const char* version, const char* encoding, void** out) {
  Debug_CheckPointer(dictionary);
  if (out != nullptr) *out = nullptr;
  void* item = nullptr;
  // An existing "?xml" item of any type is reused and turned into a Dictionary.
  if (!FindKeyed(dictionary, "?xml", kDictionaryTypeUnknown, &item)) {
    Dictionary_Insert(dictionary, nullptr, "?xml", &item);
  }
  Dictionary_ItemSetType(dictionary, item, kDictionaryTypeDictionary);
  void* root = nullptr;
  if (!ChildOf(dictionary, item, &root)) return false;
  // A null version or encoding removes every item under that key. Otherwise the first such item is
  // set, or one is appended.
  const std::pair<const char*, const char*> attributes[] = {{"-version", version}, {"-encoding", encoding}};
  for (const auto& [key, text] : attributes) {
    if (text != nullptr) {
      EnsureString(root, key, text);
    } else {
      while (Dictionary_RemoveByKey(root, key)) {
      }
    }
  }
  // Exactly one closing "-?", at the end.
  while (Dictionary_RemoveByKey(root, "-?")) {
  }
  void* closing = nullptr;
  // The Null "-?" is written as a bare '?' just before '>', which closes the declaration as "?>".
  Dictionary_AddNull(root, "-?", &closing);
  if (out != nullptr) *out = root;
  return true;
}

bool XML_EnsureDocType(void* dictionary, const char* name, const char* word, const char* publicId,
                       const char* systemId, void** out) {
  Debug_CheckPointer(dictionary);
  Debug_CheckPointer(name);
  Debug_CheckPointer(word);
  Debug_CheckPointer(publicId);
  Debug_CheckPointer(systemId);
  if (out != nullptr) *out = nullptr;
  void* item = nullptr;
  // An existing "!DOCTYPE" item of any type is reused. Otherwise one is inserted with the "?xml"
  // item as the position, which is null when there is none.
  if (!FindKeyed(dictionary, "!DOCTYPE", kDictionaryTypeUnknown, &item)) {
    void* declaration = nullptr;
    FindKeyed(dictionary, "?xml", kDictionaryTypeUnknown, &declaration);
    Dictionary_Insert(dictionary, declaration, "!DOCTYPE", &item);
  }
  Dictionary_ItemSetType(dictionary, item, kDictionaryTypeDictionary);
  void* docType = nullptr;
  if (!ChildOf(dictionary, item, &docType)) return false;
  // Earlier words are cleared, so the declaration holds only the words given here.
  Dictionary_Reset(docType);
  for (const char* text : {name, word, publicId, systemId}) {
    void* added = nullptr;
    // Each word becomes a Null attribute "-word", which WriteAttributes writes bare or quoted.
    Dictionary_AddNull(docType, AttributeKey(text).c_str(), &added);
  }
  if (out != nullptr) *out = docType;
  return true;
}

bool XML_AddElement(void* dictionary, const char* name, void** out) {
  Debug_CheckPointer(dictionary);
  Debug_CheckPointer(name);
  void* child = nullptr;
  void* item = nullptr;
  // Always appends, even when an item of that name exists, and *out receives the child even on
  // failure.
  bool added = Dictionary_AddDictionary(dictionary, name, &child, &item);
  if (out != nullptr) *out = child;
  // Success needs both the add and a child handle.
  return added && child != nullptr;
}

bool XML_EnsureElement(void* dictionary, const char* name, void** out) {
  Debug_CheckPointer(dictionary);
  Debug_CheckPointer(name);
  void* item = nullptr;
  // Only a Dictionary item counts: a String of that name is passed over, and a new element is
  // added beside it.
  if (FindKeyed(dictionary, name, kDictionaryTypeDictionary, &item)) return ChildOf(dictionary, item, out);
  return XML_AddElement(dictionary, name, out);
}

bool XML_AddStringElement(void* dictionary, const char* name, const char* text, void** item) {
  Debug_CheckPointer(dictionary);
  Debug_CheckPointer(name);
  Debug_CheckPointer(text);
  void* added = nullptr;
  // *item receives whatever was added, null included.
  bool result = Dictionary_AddString(dictionary, name, text, &added);
  if (item != nullptr) *item = added;
  return result;
}

bool XML_EnsureStringElement(void* dictionary, const char* name, const char* text) {
  Debug_CheckPointer(dictionary);
  Debug_CheckPointer(name);
  Debug_CheckPointer(text);
  // Reuses the first item of that name of any type, even an element, and turns it into a String.
  return EnsureString(dictionary, name, text);
}

bool XML_AddAttribute(void* dictionary, const char* name, const char* text, void** item) {
  Debug_CheckPointer(name);
  // Stored under "-name", which WriteAttributes writes as name="text".
  return XML_AddStringElement(dictionary, AttributeKey(name).c_str(), text, item);
}

bool XML_EnsureAttribute(void* dictionary, const char* name, const char* text) {
  Debug_CheckPointer(name);
  // Reuses the first "-name" item of any type, or appends one.
  return XML_EnsureStringElement(dictionary, AttributeKey(name).c_str(), text);
}
