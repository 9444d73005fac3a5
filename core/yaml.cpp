// The YAML object: a one-pass, byte-at-a-time scanner over a stack of indentation levels that
// raises every node into the attached Dictionary, and a writer of block-style YAML that quotes
// whatever its own reader would otherwise read as another type.
//
// Reader states (the top level's YAMLType) and the step that leaves each:
//   kLineStart  -> kMapKey | kSequence | kComment | kDocumentEnd     (StepLineStart)
//   kValue      -> kScalar | kMapKey | quotes | kAnchor | kAlias | kComment, or pushes a flow
//                  level / pops one at its closing bracket            (StepValue)
//   kSequence   -> pushes a block sequence entry, or kDocumentStart  (StepSequence)
//   kMapKey     -> pushes a block mapping entry at ": ", or kScalar at the end of the line
//   any node    -> kValue when it completes (CompleteNode); a consumed line feed outside quotes and
//                  flow collections -> kLineStart                     (RunByte)
// Levels below the top hold the open containers; a key waits on its mapping's level until its
// value is raised or its nested container closes.
#include "core/yaml.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/str.h"
#include "core/strw.h"

namespace {

// Bytes asked of the stream at a time; only what the scanner used is then consumed, so nothing
// after the end of the document is taken from the stream.
constexpr int32_t kReadChunkSize = 64 * 1024;
// Output is gathered and written in blocks of this size.
constexpr int32_t kWriteChunkSize = 64 * 1024;
constexpr int32_t kTraceLevel = 9;
// A byte that is not consumed is stepped again in the state it led to; no byte needs more steps.
constexpr int32_t kMaxStepsPerByte = 8;

// Escape states inside double quotes.
constexpr int32_t kEscapeNone = 0;
constexpr int32_t kEscapeBackslash = 16;
constexpr int32_t kEscapeHex2 = 32;
constexpr int32_t kEscapeHex4 = 64;
constexpr int32_t kEscapeHex8 = 128;

// Token states of kMapKey; kScalar uses kTokenPlain and kTokenComment; the document markers
// count their characters in it.
constexpr int32_t kTokenPlain = 0;
constexpr int32_t kTokenSingleQuoted = 1;
constexpr int32_t kTokenDoubleQuoted = 2;
constexpr int32_t kTokenAfterColon = 3;
constexpr int32_t kTokenComment = 3;
// A comment on a document marker line.
constexpr int32_t kTokenMarkerComment = 3;

using Type = YAMLType;

struct YAMLLevel {
  int32_t indent = 0;  // column of the level's node minus 1
  Type type = Type::kValue;
  void* container = nullptr;  // receives this level's items (borrowed)
  std::string key;            // mapping levels: the key of the entry being read
  std::string anchor;         // an anchor name waiting for the level's next value
  bool keyPresent = false;
};

struct AnchorTarget {
  void* dictionary;
  void* item;
};

struct Step {
  bool consumed = true;
  bool closed = false;
};

constexpr bool IsWhitespace(uint8_t byte) {
  return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' || byte == '\r';
}

bool IsMapping(Type type) { return type == Type::kMapKey || type == Type::kFlowMap; }
bool IsSequence(Type type) { return type == Type::kSequence || type == Type::kFlowSequence; }
bool IsFlow(Type type) { return type == Type::kFlowSequence || type == Type::kFlowMap; }
bool IsBlockContainer(Type type) { return type == Type::kSequence || type == Type::kMapKey; }

// Cuts trailing tab, carriage return, line feed and space, never below keep bytes.
void TrimRight(std::string* text, size_t keep = 0) {
  size_t length = text->size();
  while (length > keep) {
    char last = (*text)[length - 1];
    if (last != ' ' && last != '\t' && last != '\r' && last != '\n') break;
    --length;
  }
  text->resize(length);
}

}  // namespace

struct YAMLStruct {
  ClassHeader header;
  ClassPrint print;
  DocumentFrame frame;
  int64_t position = 0;  // bytes consumed since the load began
  int32_t line = 1;
  int32_t column = 1;  // in bytes; a tab counts as one
  // Where the load met its first error; line 0 while there was none.
  int32_t errorLine = 0;
  int32_t errorColumn = 0;
  int64_t nodeStart = 0;
  int32_t tokenState = 0;
  bool afterWhitespace = false;  // plain scalars: the previous character was whitespace
  int32_t escape = kEscapeNone;
  std::array<YAMLLevel, kYAMLMaxLevels> levels;
  int32_t top = 0;
  std::string value;
  std::string key;
  std::unordered_map<std::string, AnchorTarget> anchors;
  char escapeDigits[8] = {};
  int32_t escapeCount = 0;
  int32_t content = 0;  // 0 before the document has content, 1 after, 2 at a second document
  bool trim = false;     // trailing whitespace is cut when the node completes
  bool pending = false;  // a plain scalar waits to be raised
  bool privateKeys = true;
  // After a line break inside quotes or a flow scalar: the next line's leading whitespace is
  // skipped (the break already became one space).
  bool folding = false;
  // A single quote was read inside single quotes: a second one is a literal quote.
  bool quoteClosing = false;
  // The key buffer began with a quoted scalar of keyQuotedLength bytes; it stays a String (never
  // typed or cut) if the line turns out to be a value.
  bool keyQuoted = false;
  size_t keyQuotedLength = 0;
  bool valueQuoted = false;  // the value buffer holds a quoted scalar
  bool done = false;
  bool lastWasLineFeed = false;
  bool tracing = false;
  int64_t directNodes = 0;  // items the document itself holds
  int64_t aliasNodes = 0;   // items copied by aliases
  std::string path;
};

namespace {

YAMLStruct* YAML_Self(void* handle) { return Class_CheckTagAs<YAMLStruct>(handle, kYAMLTag, __FILE__, __LINE__); }

}  // namespace

CLASS_PRINT_DEFINE_FAMILY(YAML, YAML_Self, print, "YAML");

namespace {

constexpr DocumentOperations kYAMLDocumentOperations = {
    .LoadStream = YAML_LoadStream,
    .SaveStream = YAML_SaveStream,
    .Log = YAML_Log,
};

// ---------------------------------------------------------------------------------------------
// Reader: levels
// ---------------------------------------------------------------------------------------------

YAMLLevel& Top(YAMLStruct* self) { return self->levels[static_cast<size_t>(self->top)]; }

YAMLLevel* Parent(YAMLStruct* self) {
  return self->top > 0 ? &self->levels[static_cast<size_t>(self->top - 1)] : nullptr;
}

bool ParentIsFlow(YAMLStruct* self) {
  YAMLLevel* parent = Parent(self);
  return parent != nullptr && IsFlow(parent->type);
}

// The first error's position is the one a reader of the document needs.
void MarkErrorPosition(YAMLStruct* self) {
  if (self->errorLine != 0) return;
  self->errorLine = self->line;
  self->errorColumn = self->column;
}

bool Fail(YAMLStruct* self, int32_t code) {
  self->frame.lastError = code;
  MarkErrorPosition(self);
  self->done = true;
  return false;
}

// The top level takes a new node type; leaving kLineStart or kValue starts a node here.
void Enter(YAMLStruct* self, Type type) {
  YAMLLevel& top = Top(self);
  if (top.type == Type::kLineStart || top.type == Type::kValue) {
    top.indent = self->column - 1;
    self->nodeStart = self->position;
  }
  top.type = type;
  self->tokenState = 0;
}

void MarkContent(YAMLStruct* self) {
  if (self->content == 0) self->content = 1;
}

// ---------------------------------------------------------------------------------------------
// Reader: raising items
// ---------------------------------------------------------------------------------------------

bool MatchesWord(std::string_view text, std::string_view word, bool exact) {
  if (text.size() != word.size()) return false;
  if (exact) return text == word;
  for (size_t index = 0; index < text.size(); ++index) {
    if (tolower(static_cast<uint8_t>(text[index])) != word[index]) return false;
  }
  return true;
}

bool IsDigit(char character) { return character >= '0' && character <= '9'; }

// Digits and dots, at most one dot, then an optional exponent with at least one digit.
bool IsDecimal(std::string_view text) {
  size_t index = 0;
  int32_t dots = 0;
  while (index < text.size() && (IsDigit(text[index]) || text[index] == '.')) {
    if (text[index] == '.' && ++dots > 1) return false;
    ++index;
  }
  if (index == 0) return false;
  if (index == text.size()) return true;
  if (text[index] != 'e' && text[index] != 'E') return false;
  ++index;
  if (index < text.size() && (text[index] == '+' || text[index] == '-')) ++index;
  if (index == text.size()) return false;
  for (; index < text.size(); ++index) {
    if (!IsDigit(text[index])) return false;
  }
  return true;
}

bool IsNumber(std::string_view text, bool inFlow) {
  if (inFlow) {
    if (!text.empty() && text[0] == '-') text.remove_prefix(1);
    return IsDecimal(text);
  }
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o')) {
    bool hex = text[1] == 'x';
    for (char digit : text.substr(2)) {
      bool valid = hex ? isxdigit(static_cast<uint8_t>(digit)) != 0 : digit >= '0' && digit <= '7';
      if (!valid) return false;
    }
    return true;
  }
  return IsDecimal(text);
}

// The type of a plain scalar's text.
DictionaryType TypeOfPlain(std::string_view text, bool inFlow) {
  if (MatchesWord(text, "null", inFlow)) return kDictionaryTypeNull;
  if (MatchesWord(text, "true", inFlow) || MatchesWord(text, "false", inFlow)) return kDictionaryTypeBoolean;
  if (IsNumber(text, inFlow)) return kDictionaryTypeFloat64;
  return kDictionaryTypeString;
}

bool VerboseLog(YAMLStruct* self, int32_t level, const char* format, ...) {
  if (!YAML_IsVerboseLevel(self, level)) return false;
  va_list arguments;
  va_start(arguments, format);
  bool result = ClassPrint_VLog(YAML_PrintRecord(self), 0, format, arguments);
  va_end(arguments);
  return result;
}

void Trace(YAMLStruct* self, std::string_view text, Type type) {
  std::string& path = self->path;
  path.clear();
  for (int32_t level = 0; level < self->top; ++level) {
    if (!path.empty()) path.push_back(kDocumentPathSeparator);
    path.append(self->levels[static_cast<size_t>(level)].key);
    if (path.size() > static_cast<size_t>(kDocumentMaxPath)) {
      path.resize(kDocumentMaxPath);
      break;
    }
  }
  std::string buffer(text);
  int32_t length = static_cast<int32_t>(text.size());
  VerboseLog(self, kTraceLevel, "Path %s Type %d Buf %s BufSize %d StreamPos %lld NodePos %d NodeSize %d",
             path.c_str(), static_cast<int32_t>(type), buffer.c_str(), length, static_cast<long long>(self->nodeStart),
             length, length);
}

void EnterAnchor(YAMLStruct* self, void* dictionary, void* item) {
  YAMLLevel& top = Top(self);
  if (top.anchor.empty()) return;
  self->anchors.insert_or_assign(top.anchor, AnchorTarget{dictionary, item});
  top.anchor.clear();
}

struct Extent {
  int64_t items = 0;  // nested items included
  int32_t depth = 0;  // levels of containers, the measured one included
};

// The items under dictionary and how deep its containers nest; counting stops past limit.
Extent Measure(void* dictionary, int64_t limit) {
  Extent extent{0, 1};
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(dictionary, &item); more && extent.items <= limit;
       more = Dictionary_ItemGetNext(dictionary, item, &item)) {
    ++extent.items;
    void* child = nullptr;
    if (!Dictionary_ItemGetDictionaryHandle(dictionary, item, &child)) continue;
    Extent inner = Measure(child, limit - extent.items);
    extent.items += inner.items;
    extent.depth = std::max(extent.depth, inner.depth + 1);
  }
  return extent;
}

// How many containers hold dictionary; -1 when container is one of them or dictionary itself.
int32_t DepthWithin(void* dictionary, void* container) {
  int32_t depth = 0;
  for (void* walk = dictionary; walk != nullptr; ++depth) {
    if (walk == container) return -1;
    void* parent = nullptr;
    void* holder = nullptr;
    if (!Dictionary_GetParent(walk, &parent, &holder)) break;
    walk = parent;
  }
  return depth;
}

// An alias appends a copy of what its anchor names.
bool RaiseAlias(YAMLStruct* self, void* target, const char* key) {
  auto found = self->anchors.find(self->value);
  if (found == self->anchors.end()) {
    YAML_Log(self, "Unknown alias [%s @ %d:%d]", self->value.c_str(), self->line, self->column);
    // Reading goes on; the load fails at its end.
    self->frame.lastError = kYAMLErrorNode;
    MarkErrorPosition(self);
    return true;
  }
  AnchorTarget anchored = found->second;
  DictionaryType type = kDictionaryTypeUnknown;
  Dictionary_ItemGetType(anchored.dictionary, anchored.item, &type);
  void* source = nullptr;
  Dictionary_ItemGetDictionaryHandle(anchored.dictionary, anchored.item, &source);
  int32_t depth = source != nullptr ? DepthWithin(target, source) : 0;
  if (depth < 0) {
    // A container cannot hold a copy of itself.
    YAML_Log(self, "Alias inside its own anchor [%s @ %d:%d]", self->value.c_str(), self->line, self->column);
    return Fail(self, kYAMLErrorNode);
  }
  int64_t allowed = std::max(kYAMLAliasNodeFloor, kYAMLAliasNodeFactor * self->directNodes) - self->aliasNodes;
  Extent copy = source != nullptr ? Measure(source, allowed) : Extent{};
  if (copy.items + 1 > allowed) {
    YAML_Log(self, "Alias expansion exceeds the node limit [%s @ %d:%d]", self->value.c_str(), self->line,
             self->column);
    return Fail(self, kYAMLErrorNode);
  }
  if (depth + copy.depth > kYAMLAliasMaxDepth) {
    YAML_Log(self, "Alias expansion nests too deep [%s @ %d:%d]", self->value.c_str(), self->line, self->column);
    return Fail(self, kYAMLErrorNode);
  }
  self->aliasNodes += copy.items + 1;
  void* item = nullptr;
  Dictionary_Add(target, key, &item);
  Dictionary_ItemSetType(target, item, type);
  if (source != nullptr) {
    void* copy = nullptr;
    Dictionary_ItemGetDictionaryHandle(target, item, &copy);
    Dictionary_Merge(copy, source, kDictionaryMergeKeepLists);
  } else {
    const char* text = nullptr;
    int32_t length = 0;
    if (Dictionary_ItemGetBufferPtr(anchored.dictionary, anchored.item, &text, &length) && length > 0 &&
        type != kDictionaryTypeNull) {
      Dictionary_ItemSetBuffer(target, item, text, length);
    }
  }
  // An anchor on the alias names the anchored item itself.
  EnterAnchor(self, anchored.dictionary, anchored.item);
  return true;
}

// Adds one item for the top level: a container for the push types, else the scalar in text.
// *child receives a container's Dictionary.
bool Raise(YAMLStruct* self, std::string_view text, Type type, void** child = nullptr) {
  if (child != nullptr) *child = nullptr;
  if (self->tracing) Trace(self, text, type);
  YAMLLevel& top = Top(self);
  void* target = top.container;
  if (target == nullptr) return true;
  YAMLLevel* parent = Parent(self);
  const char* key = parent != nullptr && IsMapping(parent->type) && parent->keyPresent ? parent->key.c_str() : nullptr;
  if (type == Type::kAlias) return RaiseAlias(self, target, key);
  DictionaryType itemType = kDictionaryTypeString;
  if (IsSequence(type)) {
    itemType = kDictionaryTypeList;
  } else if (IsMapping(type)) {
    itemType = kDictionaryTypeDictionary;
  } else if (type == Type::kDoubleQuoted || type == Type::kSingleQuoted || self->valueQuoted) {
    itemType = kDictionaryTypeString;
  } else if (text.empty()) {
    itemType = kDictionaryTypeNull;
  } else {
    itemType = TypeOfPlain(text, ParentIsFlow(self));
  }
  void* item = nullptr;
  Dictionary_Add(target, key, &item);
  Dictionary_ItemSetType(target, item, itemType);
  if (itemType == kDictionaryTypeList || itemType == kDictionaryTypeDictionary) {
    if (child != nullptr) Dictionary_ItemGetDictionaryHandle(target, item, child);
  } else if (!text.empty() && itemType != kDictionaryTypeNull) {
    Dictionary_ItemSetBuffer(target, item, text.data(), static_cast<int32_t>(text.size()));
  }
  ++self->directNodes;
  EnterAnchor(self, target, item);
  return true;
}

void StoreAnchor(YAMLStruct* self) {
  if (self->value.size() > static_cast<size_t>(kYAMLMaxAnchorLength)) {
    YAML_Log(self, "Anchor is too long %32s...", self->value.c_str());
    return;
  }
  Top(self).anchor = self->value;
}

void ClearNodeText(YAMLStruct* self) {
  self->value.clear();
  self->valueQuoted = false;
  self->trim = false;
  self->pending = false;
}

// The end of a scalar, anchor or alias at the top level.
bool CompleteNode(YAMLStruct* self) {
  YAMLLevel& top = Top(self);
  Type node = top.type;
  YAMLLevel* parent = Parent(self);
  bool ok = true;
  bool quoted = self->valueQuoted || node == Type::kDoubleQuoted || node == Type::kSingleQuoted;
  if (self->trim && !quoted) TrimRight(&self->value);
  if (parent != nullptr && IsMapping(parent->type) && parent->keyPresent) {
    if (node == Type::kAnchor) {
      StoreAnchor(self);
    } else {
      ok = Raise(self, self->value, node);
      parent->key.clear();
      parent->keyPresent = false;
    }
  } else if (parent != nullptr && IsMapping(parent->type)) {
    if (node == Type::kDoubleQuoted || node == Type::kSingleQuoted) {
      // A quoted key of a flow mapping: its text is in the value buffer.
      self->key = self->value;
      self->keyQuoted = true;
      self->keyQuotedLength = self->key.size();
    }
    if (parent->type == Type::kFlowMap && node == Type::kScalar && self->key.empty() && !self->value.empty()) {
      // A flow mapping entry without a colon is a key with a null value.
      if (self->trim) TrimRight(&self->value);
      parent->key = self->value;
      parent->keyPresent = true;
      ClearNodeText(self);
      ok = Raise(self, {}, Type::kValue);
      parent->key.clear();
      parent->keyPresent = false;
    } else {
      if (self->trim) TrimRight(&self->key, self->keyQuoted ? self->keyQuotedLength : 0);
      if (self->key.size() > static_cast<size_t>(kYAMLMaxKeyLength)) {
        YAML_Log(self, "Map key exceeded length limit [%s @ %d:%d]", self->key.c_str(), self->line, self->column);
        return Fail(self, kYAMLErrorFieldType);
      }
      parent->keyPresent = !self->key.empty() || node == Type::kScalar || self->keyQuoted;
      parent->key.swap(self->key);
      self->key.clear();
      self->keyQuoted = false;
    }
  } else if (node == Type::kAnchor) {
    StoreAnchor(self);
  } else {
    ok = Raise(self, self->value, node);
  }
  ClearNodeText(self);
  top.type = Type::kValue;
  return ok && !self->done;
}

// Raises the plain scalar that waited for the end of its lines.
bool RaisePending(YAMLStruct* self, bool forced) {
  if (!self->pending) return true;
  self->pending = false;
  if (self->trim && !self->valueQuoted) TrimRight(&self->value);
  YAMLLevel* parent = Parent(self);
  bool keyWaits = parent == nullptr || !IsMapping(parent->type) || parent->keyPresent;
  if (self->value.empty() && !self->valueQuoted) {
    if (!forced || !keyWaits) return true;
  } else if (!keyWaits) {
    // Text where a mapping expects a key: it would otherwise take the next line's key.
    YAML_Log(self, "Value without a key [%s @ %d:%d]", self->value.c_str(), self->line, self->column);
    return Fail(self, kYAMLErrorFieldType);
  }
  Top(self).type = Type::kScalar;
  return CompleteNode(self);
}

// The level becomes the top again: its container closed.
void PopLevel(YAMLStruct* self) {
  self->top--;
  YAMLLevel& level = Top(self);
  level.key.clear();
  level.keyPresent = false;
  YAMLLevel* parent = Parent(self);
  if (parent != nullptr && IsMapping(parent->type)) {
    parent->key.clear();
    parent->keyPresent = false;
  }
  level.type = Type::kValue;
}

// A key whose value never started gets a Null item.
bool RaiseNullForWaitingKey(YAMLStruct* self) {
  YAMLLevel* parent = Parent(self);
  if (parent == nullptr || !IsMapping(parent->type) || !parent->keyPresent) return true;
  ClearNodeText(self);
  bool ok = Raise(self, {}, Type::kValue);
  parent->key.clear();
  parent->keyPresent = false;
  return ok;
}

enum class FoldFor : uint8_t { kMapKey, kSequence, kDocumentMarker };

// Closes the block levels a node of the given indent ends, and cuts the stack back to the
// container it continues.
bool FoldLevels(YAMLStruct* self, FoldFor node, int32_t indent) {
  while (self->top > 0) {
    int32_t below = self->top - 1;
    YAMLLevel& level = self->levels[static_cast<size_t>(below)];
    if (!IsBlockContainer(level.type)) break;
    bool closes = level.indent > indent ||
                  (node == FoldFor::kMapKey && level.type == Type::kSequence && level.indent == indent);
    if (closes) {
      if (!RaiseNullForWaitingKey(self)) return false;
      PopLevel(self);
      continue;
    }
    if (level.indent == indent) {
      if (node == FoldFor::kSequence && level.type != Type::kSequence) break;
      self->top = below + 1;
      Top(self).type = Type::kValue;
      if (node != FoldFor::kSequence && !RaiseNullForWaitingKey(self)) return false;
    }
    break;
  }
  return true;
}

bool RefusePush(YAMLStruct* self, uint8_t byte) {
  YAML_Log(self, "Unknown field type [%c @ %d:%d]", byte, self->line, self->column);
  return Fail(self, kYAMLErrorFieldType);
}

// Pushes a container level for a node of the given type at the top level: a block sequence
// entry, a block mapping key, or a flow collection. byte is the character that pushed.
bool PushLevel(YAMLStruct* self, Type type, uint8_t byte) {
  self->tokenState = 0;
  self->afterWhitespace = false;
  YAMLLevel* parent = Parent(self);
  bool forced = parent != nullptr && Top(self).indent < parent->indent;
  if (!RaisePending(self, forced)) return false;
  Top(self).type = type;
  int32_t indent = Top(self).indent;
  bool block = IsBlockContainer(type);
  if (block) {
    MarkContent(self);
    for (int32_t level = self->top - 1; level >= 0; --level) {
      const YAMLLevel& candidate = self->levels[static_cast<size_t>(level)];
      if (candidate.indent > indent) continue;
      if (candidate.indent == indent && type == Type::kMapKey && candidate.type == Type::kSequence) continue;
      if (candidate.indent == indent && candidate.type == type) {
        // The node continues that container.
        return FoldLevels(self, type == Type::kMapKey ? FoldFor::kMapKey : FoldFor::kSequence, indent);
      }
      break;
    }
  }
  if (self->top + 1 >= kYAMLMaxLevels) {
    if (!block) return RefusePush(self, byte);
    return RefusePush(self, type == Type::kSequence ? '-' : ':');
  }
  void* child = nullptr;
  if (!Raise(self, {}, type, &child)) return false;
  if (block && !FoldLevels(self, type == Type::kMapKey ? FoldFor::kMapKey : FoldFor::kSequence, indent)) {
    return false;
  }
  YAMLLevel& container = Top(self);
  container.type = type;
  container.indent = indent;
  self->top++;
  YAMLLevel& pushed = Top(self);
  pushed.type = Type::kValue;
  pushed.indent = self->column - 1;
  pushed.container = child;
  pushed.key.clear();
  pushed.keyPresent = false;
  pushed.anchor.clear();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Reader: the steps of each state
// ---------------------------------------------------------------------------------------------

int32_t HexValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

bool FinishHexEscape(YAMLStruct* self, std::string* out) {
  char padded[8];
  int32_t zeros = 8 - self->escapeCount;
  memset(padded, '0', static_cast<size_t>(zeros));
  memcpy(padded + zeros, self->escapeDigits, static_cast<size_t>(self->escapeCount));
  uint32_t codePoint = 0;
  for (char digit : padded) {
    int32_t value = HexValue(digit);
    if (value < 0) {
      YAML_Log(self, "Unexpected Unicode hex characters [%.4s @ %d:%d]", padded, self->line, self->column);
      return Fail(self, kYAMLErrorString);
    }
    codePoint = (codePoint << 4) | static_cast<uint32_t>(value);
  }
  char encoded[8];
  int32_t count = 0;
  if (!CharUtf64_CopyToUtf8(codePoint, encoded, sizeof(encoded), &count) || count == 0) {
    YAML_Log(self, "Unexpected Unicode character value [\\u%0x @ %d:%d]", codePoint, self->line, self->column);
    return Fail(self, kYAMLErrorString);
  }
  out->append(encoded, static_cast<size_t>(count));
  self->escape = kEscapeNone;
  return true;
}

// The byte after a backslash, or a digit of a hexadecimal escape.
bool StepEscape(YAMLStruct* self, uint8_t byte, std::string* out) {
  if (self->escape != kEscapeBackslash) {
    self->escapeDigits[self->escapeCount++] = static_cast<char>(byte);
    int32_t needed = self->escape == kEscapeHex2 ? 2 : self->escape == kEscapeHex4 ? 4 : 8;
    if (self->escapeCount < needed) return true;
    return FinishHexEscape(self, out);
  }
  self->escape = kEscapeNone;
  switch (byte) {
    case '\\': case '"': case '/': case ' ': out->push_back(static_cast<char>(byte)); return true;
    case 'a': out->push_back('\a'); return true;
    case 'b': out->push_back('\b'); return true;
    case 'e': out->push_back('\x1B'); return true;
    case 'f': out->push_back('\f'); return true;
    case 'n': out->push_back('\n'); return true;
    case 'r': out->push_back('\r'); return true;
    case 't': out->push_back('\t'); return true;
    case 'v': out->push_back('\v'); return true;
    case '0': out->push_back('\0'); return true;
    case '_': out->push_back('\xA0'); return true;
    case 'N': out->push_back('\x85'); return true;
    case 'L': out->append("\xE2\x80\xA8"); return true;
    case 'P': out->append("\xE2\x80\xA9"); return true;
    case 'x': self->escape = kEscapeHex2; self->escapeCount = 0; return true;
    case 'u': self->escape = kEscapeHex4; self->escapeCount = 0; return true;
    case 'U': self->escape = kEscapeHex8; self->escapeCount = 0; return true;
    default:
      YAML_Log(self, "Unexpected escape character in string [%c @ %d:%d]", byte, self->line, self->column);
      return Fail(self, kYAMLErrorString);
  }
}

// A line break inside quotes (or inside a flow collection's plain scalar) becomes one space.
void FoldLineBreak(YAMLStruct* self, std::string* out, size_t keep) {
  if (!self->folding) {
    TrimRight(out, keep);
    out->push_back(' ');
    self->folding = true;
  }
}

// One byte of quoted text into out; *closed when the closing quote was read (the byte after a
// single quote is then read again: *consumed false).
void StepQuoted(YAMLStruct* self, uint8_t byte, bool doubleQuoted, std::string* out, size_t keep, bool* closed,
                bool* consumed) {
  *closed = false;
  *consumed = true;
  if (doubleQuoted && self->escape != kEscapeNone) {
    StepEscape(self, byte, out);
    return;
  }
  if (!doubleQuoted && self->quoteClosing) {
    self->quoteClosing = false;
    if (byte == '\'') {
      out->push_back('\'');
      return;
    }
    *closed = true;
    *consumed = false;
    return;
  }
  if (self->folding) {
    if (IsWhitespace(byte)) return;
    self->folding = false;
  }
  if (byte == '\n') {
    FoldLineBreak(self, out, keep);
  } else if (doubleQuoted && byte == '"') {
    *closed = true;
  } else if (doubleQuoted && byte == '\\') {
    self->escape = kEscapeBackslash;
  } else if (!doubleQuoted && byte == '\'') {
    self->quoteClosing = true;
  } else {
    out->push_back(static_cast<char>(byte));
  }
}

Step StepLineStart(YAMLStruct* self, uint8_t byte) {
  if (byte == '.' && self->column == 1) {
    Enter(self, Type::kDocumentEnd);
  } else if (byte == '#') {
    Enter(self, Type::kComment);
  } else if (byte == '-') {
    Enter(self, Type::kSequence);
  } else if (!IsWhitespace(byte)) {
    Enter(self, Type::kMapKey);
    self->afterWhitespace = false;
    return {.consumed = false};
  }
  return {};
}

Step StepValue(YAMLStruct* self, uint8_t byte) {
  bool flowParent = ParentIsFlow(self);
  if (self->column == 1 && !flowParent) {
    Top(self).type = Type::kLineStart;
    self->tokenState = 0;
    return {.consumed = false};
  }
  YAMLLevel* parent = Parent(self);
  // Where a line's node may be a mapping key (a sequence entry), the key scanner reads a quoted
  // scalar: a quoted key when a colon follows, else a quoted value.
  bool keyPlace = parent == nullptr || parent->type == Type::kSequence;
  switch (byte) {
    case '"':
      if (keyPlace) break;
      Enter(self, Type::kDoubleQuoted);
      self->escape = kEscapeNone;
      self->folding = false;
      return {};
    case '\'':
      if (keyPlace) break;
      Enter(self, Type::kSingleQuoted);
      self->quoteClosing = false;
      self->folding = false;
      return {};
    case '&':
      Enter(self, Type::kAnchor);
      return {};
    case '*':
      Enter(self, Type::kAlias);
      return {};
    case '#':
      Enter(self, Type::kComment);
      // A key whose value is only a comment still gets a Null item.
      if (parent != nullptr && IsMapping(parent->type) && parent->keyPresent) self->pending = true;
      return {};
    case '[':
    case '{':
      PushLevel(self, byte == '[' ? Type::kFlowSequence : Type::kFlowMap, byte);
      return {};
    case ']':
    case '}':
      if (parent != nullptr && parent->type == (byte == ']' ? Type::kFlowSequence : Type::kFlowMap)) {
        self->pending = false;
        if (byte == '}' && !RaiseNullForWaitingKey(self)) return {};
        PopLevel(self);
        if (self->top == 0) self->done = true;
        return {};
      }
      break;
    case ',':
      if (parent != nullptr && IsSequence(parent->type)) return {};
      // A mapping's key before an empty value: it gets a Null item.
      CompleteNode(self);
      return {};
    case ':':
      // The colon after a quoted key of a flow mapping.
      if (parent != nullptr && parent->type == Type::kFlowMap && parent->keyPresent) return {};
      break;
    case '@':
    case '`':
      YAML_Log(self, " Invalid use of Reserved Indicator [%c @ %d:%d]", byte, self->line, self->column);
      return {};
    default:
      if (IsWhitespace(byte)) return {};
      break;
  }
  if (parent != nullptr && (parent->type == Type::kFlowSequence || IsMapping(parent->type))) {
    Enter(self, Type::kScalar);
    self->pending = true;
  } else {
    Enter(self, Type::kMapKey);
  }
  self->afterWhitespace = false;
  self->folding = false;
  return {.consumed = false};
}

Step StepSequence(YAMLStruct* self, uint8_t byte) {
  if (IsWhitespace(byte)) {
    PushLevel(self, Type::kSequence, byte);
    return {};
  }
  if (byte == '-') {
    if (Top(self).indent != 0) {
      // "--text" indented: a plain scalar that starts with a dash.
      Top(self).type = Type::kScalar;
      self->pending = true;
      self->value.push_back('-');
      self->afterWhitespace = false;
      return {.consumed = false};
    }
    Top(self).type = Type::kDocumentStart;
    self->tokenState = 0;
    return {};
  }
  YAML_Log(self, "Unexpected character parsing block sequence [%c @ %d:%d]", byte, self->line, self->column);
  Fail(self, kYAMLErrorFieldType);
  return {};
}

Step StepMapKey(YAMLStruct* self, uint8_t byte) {
  MarkContent(self);
  switch (self->tokenState) {
    case kTokenSingleQuoted:
    case kTokenDoubleQuoted: {
      bool closed = false;
      bool consumed = true;
      StepQuoted(self, byte, self->tokenState == kTokenDoubleQuoted, &self->key, 0, &closed, &consumed);
      if (closed) {
        self->tokenState = kTokenPlain;
        self->keyQuoted = true;
        self->keyQuotedLength = self->key.size();
        self->afterWhitespace = false;
      }
      return {.consumed = consumed};
    }
    case kTokenAfterColon:
      if (IsWhitespace(byte)) {
        PushLevel(self, Type::kMapKey, byte);
        self->trim = true;
        return {.closed = !self->done};
      }
      self->key.push_back(':');
      self->tokenState = kTokenPlain;
      self->afterWhitespace = false;
      return {.consumed = false};
    default:
      break;
  }
  if (self->key.empty() && !self->keyQuoted) {
    switch (byte) {
      case '"':
        self->tokenState = kTokenDoubleQuoted;
        self->escape = kEscapeNone;
        self->folding = false;
        return {};
      case '\'':
        self->tokenState = kTokenSingleQuoted;
        self->quoteClosing = false;
        self->folding = false;
        return {};
      case '[':
      case '{':
        YAML_Log(self, "Flow collection at the start of a line [%c @ %d:%d]", byte, self->line, self->column);
        Fail(self, kYAMLErrorNode);
        return {};
      default:
        break;
    }
  }
  if ((byte == '#' && (self->afterWhitespace || self->key.empty())) || byte == '\n') {
    Top(self).type = Type::kScalar;
    self->pending = true;
    self->afterWhitespace = self->afterWhitespace || self->key.empty();
    return {.consumed = false};
  }
  if (byte == ':') {
    self->tokenState = kTokenAfterColon;
    return {};
  }
  self->key.push_back(static_cast<char>(byte));
  self->afterWhitespace = IsWhitespace(byte);
  return {};
}

// The line's text so far (read as a possible key) joins the plain scalar.
void JoinLine(YAMLStruct* self) {
  if (self->keyQuoted) {
    std::string_view rest(self->key);
    rest.remove_prefix(self->keyQuotedLength);
    bool onlyQuoted = rest.find_first_not_of(" \t\r") == std::string_view::npos;
    if (onlyQuoted && self->value.empty() && !self->valueQuoted) {
      // A quoted scalar alone on its line stays exactly as quoted.
      self->value.assign(self->key, 0, self->keyQuotedLength);
      self->valueQuoted = true;
      self->key.clear();
      self->keyQuoted = false;
      return;
    }
  }
  // Text continues a quoted scalar, or follows its closing quote: it is all plain text.
  self->valueQuoted = false;
  self->keyQuoted = false;
  self->value.append(self->key);
  self->key.clear();
  TrimRight(&self->value);
  self->value.push_back(' ');
}

Step StepScalar(YAMLStruct* self, uint8_t byte) {
  bool inFlow = ParentIsFlow(self);
  if (byte == '\n') {
    self->trim = true;
    self->pending = true;
    JoinLine(self);
    self->tokenState = kTokenPlain;
    self->afterWhitespace = true;
    if (inFlow) self->folding = true;
    return {};
  }
  if (self->tokenState == kTokenComment) return {};
  if (self->folding) {
    if (IsWhitespace(byte)) return {};
    self->folding = false;
  }
  YAMLLevel* parent = Parent(self);
  if (byte == '#' && self->afterWhitespace) {
    self->tokenState = kTokenComment;
    return {};
  }
  if (parent != nullptr && ((byte == ']' && parent->type == Type::kFlowSequence) ||
                            (byte == '}' && parent->type == Type::kFlowMap))) {
    self->trim = true;
    return {.consumed = false, .closed = true};
  }
  if (byte == ':' && parent != nullptr && parent->type == Type::kFlowMap && !parent->keyPresent) {
    self->key.swap(self->value);
    self->value.clear();
    self->trim = true;
    return {.closed = true};
  }
  if (byte == ',' && inFlow) {
    self->trim = true;
    return {.closed = true};
  }
  self->value.push_back(static_cast<char>(byte));
  self->afterWhitespace = IsWhitespace(byte);
  return {};
}

Step StepAnchorOrAlias(YAMLStruct* self, uint8_t byte, bool alias) {
  if (byte == '[' || byte == ']' || byte == '{' || byte == '}' || byte == ',') {
    YAML_Log(self, alias ? "Unexpected char in alias [%c]" : "Unexpected char in anchor [%c]", byte);
    Fail(self, kYAMLErrorFieldType);
    return {};
  }
  if (IsWhitespace(byte)) return {.consumed = false, .closed = true};
  self->value.push_back(static_cast<char>(byte));
  return {};
}

// The marker line "---" ended: a second document ends the load.
void DocumentStartLineEnd(YAMLStruct* self) {
  self->content++;
  if (self->content < 2) return;
  if (!RaisePending(self, true) || !FoldLevels(self, FoldFor::kDocumentMarker, 0)) return;
  Fail(self, kYAMLErrorDocumentMarker);
}

void DocumentEndLineEnd(YAMLStruct* self) {
  if (!RaisePending(self, true) || !FoldLevels(self, FoldFor::kDocumentMarker, 0)) return;
  Fail(self, kYAMLErrorDocumentMarker);
}

// The rest of a "---" or "..." line once the marker is complete: a comment or blanks, then the
// line end. Content on the marker line is not read: the load ends with what came before.
Step StepMarkerLineRest(YAMLStruct* self, uint8_t byte, void (*lineEnd)(YAMLStruct*)) {
  if (byte == '\n') {
    lineEnd(self);
  } else if (self->tokenState == kTokenMarkerComment) {
    return {};
  } else if (byte == '#') {
    self->tokenState = kTokenMarkerComment;
  } else if (!IsWhitespace(byte)) {
    self->done = true;
  }
  return {};
}

Step StepDocumentStart(YAMLStruct* self, uint8_t byte) {
  if (self->tokenState == 0) {
    if (byte == '-') {
      self->tokenState = 1;
      return {};
    }
    YAML_Log(self, "Unexpected character in document directive [%a @ %d:%d]", byte, self->line, self->column);
    Fail(self, kYAMLErrorFieldType);
    return {};
  }
  return StepMarkerLineRest(self, byte, DocumentStartLineEnd);
}

Step StepDocumentEnd(YAMLStruct* self, uint8_t byte) {
  if (self->tokenState < 2) {
    if (byte == '.') {
      self->tokenState++;
      return {};
    }
    // One or two dots begin an ordinary key.
    self->key.assign(static_cast<size_t>(self->tokenState + 1), '.');
    Top(self).type = Type::kMapKey;
    self->tokenState = kTokenPlain;
    self->afterWhitespace = false;
    return {.consumed = false};
  }
  return StepMarkerLineRest(self, byte, DocumentEndLineEnd);
}

Step StepByte(YAMLStruct* self, uint8_t byte) {
  switch (Top(self).type) {
    case Type::kLineStart: return StepLineStart(self, byte);
    case Type::kValue: return StepValue(self, byte);
    case Type::kSequence: return StepSequence(self, byte);
    case Type::kMapKey: return StepMapKey(self, byte);
    case Type::kScalar: return StepScalar(self, byte);
    case Type::kDoubleQuoted:
    case Type::kSingleQuoted: {
      Step step;
      StepQuoted(self, byte, Top(self).type == Type::kDoubleQuoted, &self->value, 0, &step.closed, &step.consumed);
      return step;
    }
    case Type::kAnchor: return StepAnchorOrAlias(self, byte, false);
    case Type::kAlias: return StepAnchorOrAlias(self, byte, true);
    case Type::kComment:
      if (byte == '\n') Top(self).type = Type::kValue;
      return {};
    case Type::kDocumentStart: return StepDocumentStart(self, byte);
    case Type::kDocumentEnd: return StepDocumentEnd(self, byte);
    default:
      YAML_Log(self, "Unknown field type [%c @ %d:%d]", byte, self->line, self->column);
      Fail(self, kYAMLErrorFieldType);
      return {};
  }
}

bool InQuotes(YAMLStruct* self, Type type) {
  return type == Type::kDoubleQuoted || type == Type::kSingleQuoted ||
         (type == Type::kMapKey &&
          (self->tokenState == kTokenSingleQuoted || self->tokenState == kTokenDoubleQuoted));
}

// Steps one byte until a step consumes it, then moves the position.
void RunByte(YAMLStruct* self, uint8_t byte) {
  for (int32_t attempt = 0; attempt < kMaxStepsPerByte; ++attempt) {
    bool quoted = InQuotes(self, Top(self).type);
    Step step = StepByte(self, byte);
    if (self->done) return;
    if (step.consumed) {
      self->column++;
      self->position++;
    }
    if (step.closed && (!CompleteNode(self) || self->top == 0)) {
      self->done = true;
      return;
    }
    if (!step.consumed) continue;
    self->lastWasLineFeed = byte == '\n';
    if (byte == '\n') {
      self->column = 1;
      self->line++;
      if (!quoted && !ParentIsFlow(self)) {
        Top(self).type = Type::kLineStart;
        self->tokenState = 0;
      }
    }
    return;
  }
  YAML_Log(self, "Unknown field type [%c @ %d:%d]", byte, self->line, self->column);
  Fail(self, kYAMLErrorFieldType);
}

bool UnexpectedEnd(YAMLStruct* self) {
  YAML_Log(self, "Unexpected end of stream [%d:%d]", self->line, self->column);
  return Fail(self, kYAMLErrorEndOfStream);
}

// The input ended (the stream's end or a NUL byte).
void EndOfInput(YAMLStruct* self) {
  for (int32_t level = 0; level < self->top; ++level) {
    if (IsFlow(self->levels[static_cast<size_t>(level)].type)) {
      UnexpectedEnd(self);
      return;
    }
  }
  Type type = Top(self).type;
  if (type == Type::kSingleQuoted && self->quoteClosing) {
    // The closing quote was the last byte.
    self->quoteClosing = false;
    if (!CompleteNode(self) || self->top == 0) {
      self->done = true;
      return;
    }
  } else if (InQuotes(self, type) || type == Type::kSequence || type == Type::kDocumentEnd ||
             (type == Type::kDocumentStart && self->tokenState == 0)) {
    UnexpectedEnd(self);
    return;
  }
  // A last line without a line feed is read like any other line.
  if (!self->lastWasLineFeed && self->position > 0) {
    RunByte(self, '\n');
    if (self->done) return;
  }
  YAMLLevel* parent = Parent(self);
  switch (Top(self).type) {
    case Type::kLineStart:
      if (parent != nullptr && parent->type == Type::kMapKey) self->pending = true;
      RaisePending(self, true);
      break;
    case Type::kValue:
      if (self->pending) {
        RaisePending(self, true);
      } else {
        CompleteNode(self);
      }
      break;
    default:
      UnexpectedEnd(self);
      break;
  }
  self->done = true;
}

// ---------------------------------------------------------------------------------------------
// Reader: runs of bytes that only add text, taken whole
// ---------------------------------------------------------------------------------------------

using ByteSet = std::array<bool, 256>;

constexpr ByteSet MakeByteSet(std::string_view members) {
  ByteSet set{};
  set[0] = true;  // a NUL ends the input
  for (char member : members) set[static_cast<uint8_t>(member)] = true;
  return set;
}

constexpr ByteSet kBlockScalarStops = MakeByteSet("\n#");
constexpr ByteSet kFlowScalarStops = MakeByteSet("\n#,]}:");
constexpr ByteSet kMapKeyStops = MakeByteSet("\n#:");
constexpr ByteSet kCommentStops = MakeByteSet("\n");
constexpr ByteSet kDoubleQuotedStops = MakeByteSet("\n\"\\");
constexpr ByteSet kSingleQuotedStops = MakeByteSet("\n'");

size_t RunLength(const uint8_t* data, size_t size, const ByteSet& stops) {
  size_t index = 0;
  while (index + 4 <= size && !stops[data[index]] && !stops[data[index + 1]] && !stops[data[index + 2]] &&
         !stops[data[index + 3]]) {
    index += 4;
  }
  while (index < size && !stops[data[index]]) ++index;
  return index;
}

// Where the state only gathers text, the run up to the next byte that matters is taken at once;
// returns the bytes taken (0: step the next byte on its own).
size_t TakeRun(YAMLStruct* self, const uint8_t* data, size_t size) {
  std::string* out = nullptr;
  const ByteSet* stops = nullptr;
  bool plain = false;
  switch (Top(self).type) {
    case Type::kScalar:
      if (self->tokenState != kTokenPlain || self->folding) return 0;
      out = &self->value;
      stops = ParentIsFlow(self) ? &kFlowScalarStops : &kBlockScalarStops;
      plain = true;
      break;
    case Type::kMapKey:
      if (self->tokenState == kTokenPlain) {
        if (self->key.empty() && !self->keyQuoted) return 0;
        out = &self->key;
        stops = &kMapKeyStops;
        plain = true;
      } else if (self->tokenState == kTokenDoubleQuoted || self->tokenState == kTokenSingleQuoted) {
        if (self->escape != kEscapeNone || self->quoteClosing || self->folding) return 0;
        out = &self->key;
        stops = self->tokenState == kTokenDoubleQuoted ? &kDoubleQuotedStops : &kSingleQuotedStops;
      } else {
        return 0;
      }
      break;
    case Type::kDoubleQuoted:
      if (self->escape != kEscapeNone || self->folding) return 0;
      out = &self->value;
      stops = &kDoubleQuotedStops;
      break;
    case Type::kSingleQuoted:
      if (self->quoteClosing || self->folding) return 0;
      out = &self->value;
      stops = &kSingleQuotedStops;
      break;
    case Type::kComment:
      stops = &kCommentStops;
      break;
    case Type::kLineStart:
    case Type::kValue: {
      // Column 1 of a value level is a line start: leave it to the step.
      if (Top(self).type == Type::kValue && self->column == 1) return 0;
      size_t spaces = 0;
      while (spaces < size && data[spaces] == ' ') ++spaces;
      self->column += static_cast<int32_t>(spaces);
      self->position += static_cast<int64_t>(spaces);
      if (spaces > 0) self->lastWasLineFeed = false;
      return spaces;
    }
    default:
      return 0;
  }
  size_t run = RunLength(data, size, *stops);
  if (run == 0) return 0;
  if (out != nullptr) out->append(reinterpret_cast<const char*>(data), run);
  if (plain) self->afterWhitespace = IsWhitespace(data[run - 1]);
  self->column += static_cast<int32_t>(run);
  self->position += static_cast<int64_t>(run);
  self->lastWasLineFeed = false;
  return run;
}

// Scans bytes that start at the current stream position; *used receives how many were consumed.
// *ended is set at a NUL byte.
void Scan(YAMLStruct* self, const uint8_t* data, int32_t size, int32_t* used, bool* ended) {
  size_t index = 0;
  size_t total = static_cast<size_t>(size);
  while (index < total && !self->done) {
    size_t run = TakeRun(self, data + index, total - index);
    if (run > 0) {
      index += run;
      continue;
    }
    uint8_t byte = data[index];
    ++index;
    if (byte == 0) {
      *ended = true;
      break;
    }
    RunByte(self, byte);
  }
  *used = static_cast<int32_t>(index);
}

// Scans the stream. With Peek the bytes are looked at first and only the used ones consumed;
// without it the stream is read one byte at a time.
bool ScanStream(YAMLStruct* self, Stream* stream, bool* sawInput) {
  std::string chunk(static_cast<size_t>(kReadChunkSize), '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(chunk.data());
  bool canPeek = Stream_CanPeek(stream);
  *sawInput = false;
  while (!self->done) {
    int32_t available = 0;
    bool peeked = false;
    if (canPeek) {
      Stream_Peek(stream, bytes, kReadChunkSize, &available);
      available = std::clamp(available, 0, kReadChunkSize);
      peeked = available > 0;
    }
    if (!peeked) {
      Stream_Read(stream, bytes, 1, &available);
      available = std::clamp(available, 0, 1);
      if (available == 0) break;
    }
    *sawInput = true;
    int32_t used = 0;
    bool ended = false;
    Scan(self, bytes, available, &used, &ended);
    if (peeked && used > 0) {
      int32_t consumed = 0;
      Stream_Read(stream, bytes, used, &consumed);
    }
    if (ended) break;
  }
  if (*sawInput && !self->done) EndOfInput(self);
  return self->frame.lastError == kYAMLErrorNone;
}

void ResetReader(YAMLStruct* self) {
  for (YAMLLevel& level : self->levels) {
    level.type = Type::kValue;
    level.indent = 0;
    level.container = nullptr;
    level.key.clear();
    level.anchor.clear();
    level.keyPresent = false;
  }
  self->levels[0].type = Type::kLineStart;
  self->levels[0].container = self->frame.dictionary;
  self->top = 0;
  self->content = 0;
  self->frame.lastError = kYAMLErrorNone;
  self->position = 0;
  self->line = 1;
  self->column = 1;
  self->errorLine = 0;
  self->errorColumn = 0;
  self->nodeStart = 0;
  self->tokenState = 0;
  self->afterWhitespace = false;
  self->escape = kEscapeNone;
  self->escapeCount = 0;
  self->trim = false;
  self->pending = false;
  self->folding = false;
  self->quoteClosing = false;
  self->keyQuoted = false;
  self->keyQuotedLength = 0;
  self->valueQuoted = false;
  self->done = false;
  self->lastWasLineFeed = false;
  self->directNodes = 0;
  self->aliasNodes = 0;
  self->value.clear();
  self->key.clear();
  self->anchors.clear();
}

// ---------------------------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------------------------

// Where a text stands decides what else it could be read as.
enum class Place : uint8_t { kValue, kKey, kRoot };

// A character YAML does not allow unescaped, or reads as a line break: the C1 controls (next
// line among them), the line and paragraph separators, a byte-order mark, U+FFFE and U+FFFF.
// Returns its code point and *length its UTF-8 bytes, or 0.
uint32_t UnicodeToEscape(std::string_view text, size_t index, size_t* length) {
  auto at = [&](size_t offset) {
    return index + offset < text.size() ? static_cast<uint8_t>(text[index + offset]) : uint8_t{0};
  };
  uint8_t lead = at(0);
  if (lead == 0xC2 && at(1) >= 0x80 && at(1) <= 0x9F) {
    *length = 2;
    return at(1);
  }
  bool separator = lead == 0xE2 && at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9);
  // U+FFFE and U+FFFF end in 0xBE and 0xBF; a byte above those is no continuation byte, and the
  // bytes are no character at all (they go out as they are).
  bool nonCharacter = at(1) == 0xBF && (at(2) == 0xBE || at(2) == 0xBF);
  bool special = lead == 0xEF && ((at(1) == 0xBB && at(2) == 0xBF) || nonCharacter);
  if (separator || special) {
    *length = 3;
    return ((lead & 0x0Fu) << 12) | ((at(1) & 0x3Fu) << 6) | (at(2) & 0x3Fu);
  }
  return 0;
}

// Characters that only a double-quoted scalar carries, as escapes.
bool NeedsEscapes(std::string_view text) {
  for (size_t index = 0; index < text.size(); ++index) {
    auto byte = static_cast<uint8_t>(text[index]);
    size_t length = 0;
    if (byte < 0x20 || byte == 0x7F || (byte >= 0xC2 && UnicodeToEscape(text, index, &length) != 0)) return true;
  }
  return false;
}

bool ReadsAsAnotherType(std::string_view text) {
  if (TypeOfPlain(text, false) != kDictionaryTypeString) return true;
  // Words other readers take for Null, Boolean, an infinity, or a merge or value key.
  for (std::string_view word : {"~", "yes", "no", "on", "off", "<<", "=", ".inf", "-.inf", "+.inf", ".nan"}) {
    if (MatchesWord(text, word, false)) return true;
  }
  // Numbers in other readers' forms (1_000, 0b1, 1:30, .inf, dates) all begin like this.
  char first = text[0];
  char second = text.size() > 1 ? text[1] : '\0';
  return IsDigit(first) || ((first == '+' || first == '-' || first == '.') && (IsDigit(second) || second == '.'));
}

// Whether the text must be quoted to be read back as this String.
bool NeedsQuotes(std::string_view text, Place place) {
  if (text.empty()) return true;
  auto first = static_cast<uint8_t>(text.front());
  auto last = static_cast<uint8_t>(text.back());
  // 0xFE 0xFF or 0xFF 0xFE at the start of a document read as a UTF-16 byte-order mark, which the
  // reader refuses; a text beginning with either byte (never UTF-8) is quoted wherever it stands.
  if (first == 0xFE || first == 0xFF) return true;
  if (IsWhitespace(first) || IsWhitespace(last) || last == ':') return true;
  constexpr std::string_view kIndicators = "?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(static_cast<char>(first)) != std::string_view::npos) return true;
  if (first == '-' && (place != Place::kValue || text.size() == 1 || IsWhitespace(static_cast<uint8_t>(text[1])))) {
    return true;
  }
  if (first == '.' && (place == Place::kRoot || (place == Place::kKey && text.size() > 1 && text[1] == '.'))) {
    return true;
  }
  for (std::string_view pair : {": ", ":\t", " #", "\t#"}) {
    if (text.find(pair) != std::string_view::npos) return true;
  }
  return NeedsEscapes(text) || ReadsAsAnotherType(text);
}

class Writer {
 public:
  Writer(YAMLStruct* self, Stream* stream) : self_(self), stream_(stream) { buffer_.reserve(kWriteChunkSize + 1024); }

  bool failed() const { return failed_; }
  bool privateKeys() const { return self_->privateKeys; }

  void Append(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= static_cast<size_t>(kWriteChunkSize)) Flush();
  }
  void Append(char character) {
    buffer_.push_back(character);
    if (buffer_.size() >= static_cast<size_t>(kWriteChunkSize)) Flush();
  }
  void Indent(int32_t depth) { buffer_.append(static_cast<size_t>(depth) * 2, ' '); }

  // The text in double quotes, with an escape for every character a plain line cannot hold.
  void AppendDoubleQuoted(std::string_view text, std::string_view prefix = {}) {
    buffer_.push_back('"');
    buffer_.append(prefix);
    for (size_t index = 0; index < text.size(); ++index) {
      auto byte = static_cast<uint8_t>(text[index]);
      size_t length = 0;
      if (uint32_t codePoint = byte >= 0xC2 ? UnicodeToEscape(text, index, &length) : 0; codePoint != 0) {
        char escaped[8];
        String_Print(escaped, sizeof(escaped), "\\u%04x", codePoint);
        buffer_.append(escaped);
        index += length - 1;
        continue;
      }
      const char* escape = nullptr;
      switch (byte) {
        case '"': escape = "\\\""; break;
        case '\\': escape = "\\\\"; break;
        case '\0': escape = "\\0"; break;
        case '\a': escape = "\\a"; break;
        case '\b': escape = "\\b"; break;
        case '\t': escape = "\\t"; break;
        case '\n': escape = "\\n"; break;
        case '\v': escape = "\\v"; break;
        case '\f': escape = "\\f"; break;
        case '\r': escape = "\\r"; break;
        case 0x1B: escape = "\\e"; break;
        default: break;
      }
      if (escape != nullptr) {
        buffer_.append(escape);
      } else if (byte < 0x20 || byte == 0x7F) {
        char escaped[8];
        String_Print(escaped, sizeof(escaped), "\\x%02x", byte);
        buffer_.append(escaped);
      } else {
        buffer_.push_back(static_cast<char>(byte));
      }
    }
    buffer_.push_back('"');
    if (buffer_.size() >= static_cast<size_t>(kWriteChunkSize)) Flush();
  }

  void AppendSingleQuoted(std::string_view text) {
    buffer_.push_back('\'');
    for (char character : text) {
      if (character == '\'') buffer_.push_back('\'');
      buffer_.push_back(character);
    }
    buffer_.push_back('\'');
    if (buffer_.size() >= static_cast<size_t>(kWriteChunkSize)) Flush();
  }

  // A String as plain text when nothing else would be read from it, else quoted: in double quotes
  // when it needs escapes or ends in whitespace, in single quotes otherwise.
  void AppendString(std::string_view text, Place place) {
    if (!NeedsQuotes(text, place)) {
      Append(text);
    } else if (text.empty() || NeedsEscapes(text) || IsWhitespace(static_cast<uint8_t>(text.back()))) {
      AppendDoubleQuoted(text);
    } else {
      AppendSingleQuoted(text);
    }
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
  YAMLStruct* self_;
  Stream* stream_;
  std::string buffer_;
  bool failed_ = false;
};

std::string_view ItemText(void* dictionary, void* item) {
  const char* text = nullptr;
  int32_t length = 0;
  if (!Dictionary_ItemGetBufferPtr(dictionary, item, &text, &length) || text == nullptr || length <= 0) return {};
  return std::string_view(text, static_cast<size_t>(length));
}

void WriteScalar(Writer& writer, void* dictionary, void* item, DictionaryType type, Place place) {
  std::string_view text = ItemText(dictionary, item);
  switch (type) {
    case kDictionaryTypeString:
      writer.AppendString(text, place);
      return;
    case kDictionaryTypeNull:
    case kDictionaryTypeBoolean:
      writer.Append(text);
      return;
    case kDictionaryTypeInt64:
    case kDictionaryTypeFloat64:
      // Only text the reader types as a number goes out bare.
      if (text.empty()) {
        writer.Append("null");
      } else if (IsNumber(text, false)) {
        writer.Append(text);
      } else {
        writer.AppendString(text, place);
      }
      return;
    default:
      if (text.empty()) {
        writer.Append("null");
      } else {
        writer.AppendString(text, place);
      }
      return;
  }
}

void WriteItems(Writer& writer, void* dictionary, DictionaryType containerType, int32_t depth);

// What follows a key's colon or an entry's dash: a nested container on the next lines, an empty
// one in flow form, or a scalar on the same line.
void WriteEntryValue(Writer& writer, void* dictionary, void* item, int32_t depth) {
  DictionaryType type = kDictionaryTypeUnknown;
  Dictionary_ItemGetType(dictionary, item, &type);
  if (type == kDictionaryTypeList || type == kDictionaryTypeDictionary) {
    void* child = nullptr;
    int32_t count = 0;
    if (Dictionary_ItemGetDictionaryHandle(dictionary, item, &child)) Dictionary_ItemGetCount(child, &count);
    if (count == 0) {
      writer.Append(type == kDictionaryTypeList ? " []\n" : " {}\n");
      return;
    }
    writer.Append('\n');
    WriteItems(writer, child, type, depth + 1);
    return;
  }
  writer.Append(' ');
  WriteScalar(writer, dictionary, item, type, Place::kValue);
  writer.Append('\n');
}

void WriteKey(Writer& writer, void* dictionary, void* item) {
  const char* key = nullptr;
  Dictionary_ItemGetKeyPtr(dictionary, item, &key);
  std::string_view text = key != nullptr ? key : "";
  bool isPrivate = writer.privateKeys() && Dictionary_ItemGetPrivate(dictionary, item, nullptr);
  if (NeedsQuotes(text, Place::kKey)) {
    // The private mark goes inside the quotes, where the reader sees it as the key's first byte.
    writer.AppendDoubleQuoted(text, isPrivate ? "." : "");
  } else {
    if (isPrivate) writer.Append('.');
    writer.Append(text);
  }
  writer.Append(':');
}

// Inside a Dictionary every member has a key (a keyless one gets the empty key); inside a List
// none has.
void WriteItems(Writer& writer, void* dictionary, DictionaryType containerType, int32_t depth) {
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(dictionary, &item); more && !writer.failed();
       more = Dictionary_ItemGetNext(dictionary, item, &item)) {
    writer.Indent(depth);
    if (containerType == kDictionaryTypeList) {
      writer.Append('-');
    } else {
      WriteKey(writer, dictionary, item);
    }
    WriteEntryValue(writer, dictionary, item, depth);
  }
}

// A root holding one keyless item is that item's document; any other root is written as a
// mapping when some item has a key, else as a sequence.
bool WriteRoot(Writer& writer, void* root) {
  int32_t count = 0;
  Dictionary_ItemGetCount(root, &count);
  if (count == 0) return false;
  void* first = nullptr;
  Dictionary_ItemGetFirst(root, &first);
  const char* key = nullptr;
  if (count == 1 && !Dictionary_ItemGetKeyPtr(root, first, &key)) {
    DictionaryType type = kDictionaryTypeUnknown;
    Dictionary_ItemGetType(root, first, &type);
    if (type == kDictionaryTypeList || type == kDictionaryTypeDictionary) {
      void* child = nullptr;
      int32_t members = 0;
      if (Dictionary_ItemGetDictionaryHandle(root, first, &child)) Dictionary_ItemGetCount(child, &members);
      // A document cannot begin with a bracket or a brace: an empty root container has no form.
      if (members == 0) return false;
      WriteItems(writer, child, type, 0);
      return true;
    }
    WriteScalar(writer, root, first, type, Place::kRoot);
    writer.Append('\n');
    return true;
  }
  bool anyKey = false;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(root, &item); more && !anyKey;
       more = Dictionary_ItemGetNext(root, item, &item)) {
    anyKey = Dictionary_ItemGetKeyPtr(root, item, &key);
  }
  WriteItems(writer, root, anyKey ? kDictionaryTypeDictionary : kDictionaryTypeList, 0);
  return true;
}

// Alias copies can nest deeper than a document may: such a tree is not written at all, since its
// document could never be loaded again. A root of one keyless item is that item's document; any
// other root is a mapping or sequence of its own, one more level.
bool FitsReader(YAMLStruct* self, void* root) {
  int32_t count = 0;
  Dictionary_ItemGetCount(root, &count);
  void* first = nullptr;
  const char* key = nullptr;
  bool document = count == 1 && Dictionary_ItemGetFirst(root, &first) && !Dictionary_ItemGetKeyPtr(root, first, &key);
  return Document_FitsReader(self, kYAMLDocumentOperations, root, document ? 0 : 1, kYAMLMaxContainers);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life cycle
// ---------------------------------------------------------------------------------------------

bool YAML_Create(void** handle) {
  Debug_CheckPointer(handle);
  YAMLStruct* self = Class_Create(YAMLStruct, kYAMLTag, YAML_Delete, kClassCreatePlain);
  ClassPrint_Setup(&self->print, self, "YAML", __FILE__, __LINE__);
  self->value.reserve(320);
  self->key.reserve(320);
  *handle = self;
  return true;
}

bool YAML_Delete(void** handle) {
  Debug_CheckPointer(handle);
  YAMLStruct* self = YAML_Self(*handle);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

DOCUMENT_DEFINE_OBJECT(YAML, YAML_Self);
DOCUMENT_DEFINE_DICTIONARY_HANDLE(YAML, YAML_Self, frame);
DOCUMENT_DEFINE_GET_LAST_ERROR(YAML, YAML_Self, frame);

bool YAML_SetPrivateKeys(void* handle, bool privateKeys) {
  YAML_Self(handle)->privateKeys = privateKeys;
  return true;
}

bool YAML_GetPrivateKeys(void* handle, bool* privateKeys) {
  YAMLStruct* self = YAML_Self(handle);
  Debug_CheckPointer(privateKeys);
  *privateKeys = self->privateKeys;
  return true;
}

bool YAML_GetLastErrorPosition(void* handle, int32_t* line, int32_t* column) {
  YAMLStruct* self = YAML_Self(handle);
  Debug_CheckPointer(line);
  Debug_CheckPointer(column);
  bool failed = self->frame.lastError != kYAMLErrorNone && self->errorLine != 0;
  *line = failed ? self->errorLine : 0;
  *column = failed ? self->errorColumn : 0;
  return failed;
}

bool YAML_Reset(void* handle) {
  YAMLStruct* self = YAML_Self(handle);
  ResetReader(self);
  if (self->frame.dictionary != nullptr) Dictionary_Reset(self->frame.dictionary);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Loading and saving
// ---------------------------------------------------------------------------------------------

DOCUMENT_DEFINE_LOADS(YAML, YAML_Self, frame, kYAMLDocumentOperations);
DOCUMENT_DEFINE_SAVE_BUFFERS(YAML, YAML_Self, kYAMLDocumentOperations);

bool YAML_LoadStream(void* handle, Stream* stream) {
  YAMLStruct* self = YAML_Self(handle);
  Debug_CheckPointer(stream);
  YAML_Reset(self);
  int32_t encoding = 0;
  int32_t markLength = 0;
  if (Stream_ReadBOM(stream, &encoding, &markLength) && encoding != STREAM_BOM_UTF8) {
    self->frame.lastError = kYAMLErrorFieldType;
    MarkErrorPosition(self);
    Stream_SetLastError(stream, kYAMLErrorFieldType);
    return false;
  }
  self->tracing = YAML_IsVerboseLevel(self, kTraceLevel);
  bool sawInput = false;
  bool scanned = ScanStream(self, stream, &sawInput);
  if (!sawInput && markLength == 0) {
    self->frame.lastError = kYAMLErrorZeroLength;
    scanned = false;
  }
  if (self->frame.lastError != kYAMLErrorNone) MarkErrorPosition(self);
  if (Stream_HasError(stream)) return false;
  if (scanned && self->frame.lastError == kYAMLErrorNone) return true;
  if (self->frame.lastError != kYAMLErrorNone) Stream_SetLastError(stream, self->frame.lastError);
  return false;
}

bool YAML_SaveStream(void* handle, Stream* stream) {
  YAMLStruct* self = YAML_Self(handle);
  Debug_CheckPointer(stream);
  void* root = self->frame.dictionary;
  if (root == nullptr || !FitsReader(self, root)) return false;
  Writer writer(self, stream);
  if (!WriteRoot(writer, root)) return false;
  return writer.Flush();
}
