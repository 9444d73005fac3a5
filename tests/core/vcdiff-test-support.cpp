// Builders and the RFC 3284 re-framer of the VCDIFF tests.
#include "tests/core/vcdiff-test-support.h"

#include <algorithm>
#include <iterator>
#include <random>

#include "core/vcdiff-internal.h"
#include "core/vcdiffaddrcache.h"
#include "core/vcdiffcodetable.h"

namespace {

// Window indicator bits: source segment, earlier-target segment and a 4-byte checksum.
constexpr uint8_t kRfcSource = 0x01;
constexpr uint8_t kRfcTarget = 0x02;
constexpr uint8_t kRfcChecksum = 0x04;
// Header indicator bits: compressor id, custom code table and application header.
constexpr uint8_t kRfcDecompress = 0x01;
constexpr uint8_t kRfcCodeTable = 0x02;
constexpr uint8_t kRfcAppHeader = 0x04;

// A cursor over the file with the failure reason kept.
struct Reader {
  // The section holds the whole file, and its position advances with every read.
  VCDiffSection section;
  std::string* error;

  // Stores the reason and returns false, so every reader step can end with `return
  // reader.Fail(...)` or be chained with `&&`.
  bool Fail(const char* what) {
    *error = what;
    return false;
  }
  // Fail runs only when the read itself fails, so a reader step returns true or records why it did
  // not.
  bool Byte(uint8_t* value, const char* what) { return VCDiffSection_ReadByte(&section, value) || Fail(what); }
  bool Integer(uint64_t* value, const char* what) {
    return VCDiffSection_ReadInteger64(&section, value) || Fail(what);
  }
  bool Bytes(uint64_t length, std::string_view* bytes, const char* what) {
    // The 64-bit length is checked against what remains before the cast to uint32_t, so an
    // oversized length fails instead of wrapping. The resulting view points into the file without
    // copying it.
    if (length > section.Remaining()) return Fail(what);
    *bytes = std::string_view(reinterpret_cast<const char*>(section.data + section.position), length);
    section.position += static_cast<uint32_t>(length);
    return true;
  }
};

// Walks the RFC instructions with the default table: RUN bytes come out of the data section and
// follow their instruction; ADD bytes stay in the data section in order.
bool MoveRunBytes(std::string_view rfcData, std::string_view rfcInstructions, std::string* data,
                  std::string* instructions, std::string* error) {
  void* table = nullptr;
  CodeTable_Create(&table);
  CodeTable_InitDefault(table);
  VCDiffSection cursor = {reinterpret_cast<const uint8_t*>(rfcInstructions.data()),
                          static_cast<uint32_t>(rfcInstructions.size()), 0};
  size_t dataPosition = 0;
  bool ok = true;
  // Each opcode is copied unchanged. Only the placement of RUN bytes differs from the RFC layout.
  while (ok && cursor.position < cursor.length) {
    uint8_t opcode = cursor.data[cursor.position++];
    instructions->push_back(static_cast<char>(opcode));
    // An opcode of the default table can hold up to two instructions. NOOP halves are skipped.
    for (int32_t which = 0; ok && which < 2; ++which) {
      CodeTableInstruction instruction = {};
      CodeTable_GetEntry(table, opcode, which, &instruction);
      if (instruction.type == kCodeTableNoop) continue;
      uint64_t size = static_cast<uint64_t>(instruction.size);
      // A table size of 0 means an explicit size follows in the instruction stream, and its bytes
      // are copied as they are. For example, opcode 0 with size 5 and run byte 'x' becomes
      // "\x00\x05x".
      if (size == 0) {
        uint32_t sizeStart = cursor.position;
        ok = VCDiffSection_ReadInteger64(&cursor, &size);
        instructions->append(rfcInstructions.substr(sizeStart, cursor.position - sizeStart));
      }
      if (!ok) break;
      if (instruction.type == kCodeTableRun) {
        ok = dataPosition < rfcData.size();
        if (ok) instructions->push_back(rfcData[dataPosition++]);
      } else if (instruction.type == kCodeTableAdd) {
        // dataPosition never exceeds rfcData.size(), so the subtraction cannot underflow.
        ok = size <= rfcData.size() - dataPosition;
        if (ok) data->append(rfcData.substr(dataPosition, size));
        dataPosition += ok ? size : 0;
      }
    }
  }
  CodeTable_Release(&table);
  // Data bytes left over also count as disagreement, so the data must be consumed exactly.
  if (!ok || dataPosition != rfcData.size()) *error = "instructions and data of a window do not agree";
  return ok && dataPosition == rfcData.size();
}

// Default code table opcodes with an explicit size: RUN, ADD and COPY in mode 0 (RFC 3284 5.6).
constexpr uint8_t kOpcodeRunSized = 0;
constexpr uint8_t kOpcodeAddSized = 1;
constexpr uint8_t kOpcodeCopySelfSized = 19;

// Rewrites the RFC instructions one instruction per opcode, each COPY addressed absolutely in a
// segment that starts `shift` bytes earlier (the old segment's position): the source addresses
// and the target addresses both move up by shift. Program form, as MoveRunBytes writes it.
bool RebaseInstructions(std::string_view rfcData, std::string_view rfcInstructions, std::string_view rfcAddresses,
                        uint64_t sourceLength, uint64_t shift, std::string* data, std::string* instructions,
                        std::string* addresses, std::string* error) {
  void* table = nullptr;
  CodeTable_Create(&table);
  CodeTable_InitDefault(table);
  void* cache = nullptr;
  AddressCache_Create(&cache);
  // The address cache decodes COPY addresses from the RFC address section in order.
  AddressCache_Reset(cache, rfcAddresses.data(), static_cast<int32_t>(rfcAddresses.size()));
  VCDiffSection cursor = {reinterpret_cast<const uint8_t*>(rfcInstructions.data()),
                          static_cast<uint32_t>(rfcInstructions.size()), 0};
  size_t dataPosition = 0;
  // targetPosition is the number of target bytes produced so far in the window. sourceLength plus
  // this value is the "here" position that near and same modes decode against.
  uint64_t targetPosition = 0;
  bool ok = true;
  while (ok && cursor.position < cursor.length) {
    uint8_t opcode = cursor.data[cursor.position++];
    for (int32_t which = 0; ok && which < 2; ++which) {
      CodeTableInstruction instruction = {};
      CodeTable_GetEntry(table, opcode, which, &instruction);
      if (instruction.type == kCodeTableNoop) continue;
      uint64_t size = static_cast<uint64_t>(instruction.size);
      // The explicit size is read but not copied, because every instruction is rewritten with its
      // own sized opcode.
      if (size == 0) ok = VCDiffSection_ReadInteger64(&cursor, &size);
      if (!ok) break;
      if (instruction.type == kCodeTableRun) {
        ok = dataPosition < rfcData.size();
        if (!ok) break;
        *instructions += static_cast<char>(kOpcodeRunSized) + VCDiffTest_Integer(size);
        instructions->push_back(rfcData[dataPosition++]);
      } else if (instruction.type == kCodeTableAdd) {
        ok = size <= rfcData.size() - dataPosition;
        if (!ok) break;
        *instructions += static_cast<char>(kOpcodeAddSized) + VCDiffTest_Integer(size);
        data->append(rfcData.substr(dataPosition, size));
        dataPosition += size;
      } else {
        // Whatever its mode, each COPY is written with opcode 19 and an absolute address. With
        // shift 1000 and source length 500, source address 20 becomes 1020 and target address 510
        // becomes 1510, which is 1500 + 10 in the widened segment.
        uint64_t address = 0;
        ok = AddressCache_Decode(cache, sourceLength + targetPosition, instruction.mode, &address);
        if (!ok) break;
        *instructions += static_cast<char>(kOpcodeCopySelfSized) + VCDiffTest_Integer(size);
        *addresses += VCDiffTest_Integer(address + shift);
      }
      // Each instruction of any kind advances the target position by its size.
      targetPosition += size;
    }
  }
  // Addresses left undecoded mean the sections do not agree, just as leftover data does.
  int32_t addressesLeft = 0;
  AddressCache_GetRemaining(cache, &addressesLeft);
  AddressCache_Release(&cache);
  CodeTable_Release(&table);
  ok = ok && dataPosition == rfcData.size() && addressesLeft == 0;
  if (!ok) *error = "instructions, data and addresses of a window do not agree";
  return ok;
}

}  // namespace

// Writes a big-endian base-128 integer with the high bit set on every byte but the last. The low
// group is built first and then reversed: 300 gives 0x2C, then 0x82, so the result is 0x82 0x2C.
// Zero gives a single 0x00.
std::string VCDiffTest_Integer(uint64_t value) {
  std::string reversed(1, static_cast<char>(value & 0x7F));
  for (value >>= 7; value != 0; value >>= 7) reversed.push_back(static_cast<char>(0x80 | (value & 0x7F)));
  return std::string(reversed.rbegin(), reversed.rend());
}

std::string VCDiffTest_BuildWindow(const VCDiffTestWindowFields& fields) {
  std::string window(1, static_cast<char>(fields.indicator));
  window += VCDiffTest_Integer(fields.sourceSegmentLength);
  window += VCDiffTest_Integer(fields.secondField);
  window += VCDiffTest_Integer(fields.thirdField);
  window += VCDiffTest_Integer(fields.deltaIndicator);
  // A missing length defaults to the real section size, and a set value lets a test declare a
  // length that disagrees with the bytes.
  window += VCDiffTest_Integer(fields.dataLength.value_or(fields.data.size()));
  window += VCDiffTest_Integer(fields.instructionsLength.value_or(fields.instructions.size()));
  window += VCDiffTest_Integer(fields.addressesLength.value_or(fields.addresses.size()));
  // Bit 0x08 adds a piece index and piece count after the section lengths.
  if ((fields.indicator & 0x08) != 0) {
    window += VCDiffTest_Integer(fields.pieceIndex);
    window += VCDiffTest_Integer(fields.pieceCount);
  }
  // betweenHeaderAndData and trailing are inserted raw around the sections, which follow in the
  // order data, instructions, addresses.
  return window + fields.betweenHeaderAndData + fields.data + fields.instructions + fields.addresses + fields.trailing;
}

bool VCDiffTest_Reframe(std::string_view file, const VCDiffTestReframeOptions& options, VCDiffTestFile* out,
                        std::string* error) {
  *out = {};
  Reader reader = {{reinterpret_cast<const uint8_t*>(file.data()), static_cast<uint32_t>(file.size()), 0}, error};
  std::string_view magic;
  if (!reader.Bytes(4, &magic, "file too short") || magic != std::string_view("\xD6\xC3\xC4\x00", 4))
    return reader.Fail("not an RFC 3284 file");
  if (!reader.Byte(&out->headerIndicator, "no header indicator")) return false;
  uint8_t compressor = 0;
  std::string_view skipped;
  uint64_t length = 0;
  // The compressor id is read only to step past it.
  if ((out->headerIndicator & kRfcDecompress) != 0 && !reader.Byte(&compressor, "no compressor id")) return false;
  // Custom code tables are rejected because the instruction walks decode with the default table.
  if ((out->headerIndicator & kRfcCodeTable) != 0) return reader.Fail("custom code table");
  if ((out->headerIndicator & kRfcAppHeader) != 0 &&
      !(reader.Integer(&length, "application header") && reader.Bytes(length, &skipped, "application header")))
    return false;

  while (reader.section.Remaining() > 0) {
    VCDiffTestWindow window;
    uint64_t encodingLength = 0;
    uint8_t deltaIndicator = 0;
    uint64_t dataLength = 0, instructionsLength = 0, addressesLength = 0;
    std::string_view checksum, rfcData, rfcInstructions, addresses;
    if (!reader.Byte(&window.rfcIndicator, "window indicator")) return false;
    // Windows that copy from an earlier target are rejected, so only the source bit can reach the
    // output indicator.
    if ((window.rfcIndicator & kRfcTarget) != 0) return reader.Fail("window copies from an earlier target");
    if ((window.rfcIndicator & kRfcSource) != 0 &&
        !(reader.Integer(&window.sourceLength, "segment length") &&
          reader.Integer(&window.sourcePosition, "segment position")))
      return false;
    // The encoding length is read only to advance past it. The window's sections are located by
    // their own lengths.
    if (!(reader.Integer(&encodingLength, "encoding length") && reader.Integer(&window.targetLength, "target") &&
          reader.Byte(&deltaIndicator, "delta indicator") && reader.Integer(&dataLength, "data length") &&
          reader.Integer(&instructionsLength, "instructions length") &&
          reader.Integer(&addressesLength, "addresses length")))
      return false;
    window.deltaIndicator = deltaIndicator;
    window.hasChecksum = (window.rfcIndicator & kRfcChecksum) != 0;
    if (window.hasChecksum && !reader.Bytes(4, &checksum, "checksum")) return false;
    if (!(reader.Bytes(dataLength, &rfcData, "data section") &&
          reader.Bytes(instructionsLength, &rfcInstructions, "instructions section") &&
          reader.Bytes(addressesLength, &addresses, "addresses section")))
      return false;

    VCDiffTestWindowFields fields;
    // The checksum bit is set only when the window carries a checksum and the options keep it.
    // That checksum's four bytes then sit between the header and the data.
    fields.indicator = static_cast<uint8_t>((window.rfcIndicator & (kRfcSource | kRfcTarget)) |
                                            (options.keepChecksum && window.hasChecksum ? kRfcChecksum : 0) |
                                            (options.namePieces ? 0x08 : 0));
    fields.sourceSegmentLength = window.sourceLength;
    fields.secondField = window.sourcePosition;
    fields.thirdField = window.targetLength;
    fields.deltaIndicator = deltaIndicator;
    fields.pieceIndex = options.pieceIndex;
    fields.pieceCount = options.pieceCount;
    fields.addresses = std::string(addresses);
    if (options.keepChecksum) fields.betweenHeaderAndData = std::string(checksum);
    if (deltaIndicator != 0) {
      // Compressed sections cannot be walked: they go as they are.
      fields.data = std::string(rfcData);
      fields.instructions = std::string(rfcInstructions);
    } else if (options.rebaseSource && window.sourcePosition != 0) {
      fields.sourceSegmentLength = window.sourcePosition + window.sourceLength;
      fields.secondField = 0;
      fields.addresses.clear();
      if (!RebaseInstructions(rfcData, rfcInstructions, addresses, window.sourceLength, window.sourcePosition,
                              &fields.data, &fields.instructions, &fields.addresses, error))
        return false;
    } else if (!MoveRunBytes(rfcData, rfcInstructions, &fields.data, &fields.instructions, error)) {
      return false;
    }
    window.delta = VCDiffTest_BuildWindow(fields);
    out->windows.push_back(std::move(window));
  }
  return true;
}

std::string VCDiffTest_RandomBytes(size_t length, uint32_t seed) {
  // Output depends only on the seed, and each byte is the low 8 bits of one mt19937 draw.
  std::mt19937 random(seed);
  std::string bytes(length, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

std::string VCDiffTest_TextLike(size_t length, uint32_t seed) {
  static const char* const kWords[] = {"piece", "content", "stream", "window", "source", "target", "delta",
                                       "copy", "the", "of", "and", "repository", "metafile", "storage", "\n",
                                       "{", "}", "\"name\":", "0x1F", "update"};
  std::mt19937 random(seed);
  std::string text;
  text.reserve(length + 16);
  while (text.size() < length) {
    text += kWords[random() % std::size(kWords)];
    // About one separator in seven is ", ". The text always overshoots and is truncated to the
    // exact length, and length 0 gives an empty string.
    text += random() % 7 == 0 ? ", " : " ";
  }
  text.resize(length);
  return text;
}

std::string VCDiffTest_WithRuns(size_t length, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes;
  bytes.reserve(length + 70000);
  while (bytes.size() < length) {
    if (random() % 2 == 0)
      bytes.append(100 + random() % 60000, static_cast<char>(random() % 3 == 0 ? 0 : random()));
    else
      bytes += VCDiffTest_TextLike(50 + random() % 2000, random());
  }
  bytes.resize(length);
  return bytes;
}

std::string VCDiffTest_Edit(const std::string& original, uint32_t seed) {
  std::mt19937 random(seed);
  std::string edited = original;
  // The number of edits grows with size: 100000 bytes get 4 + 5 = 9 edits. An empty input gets
  // none and is returned empty.
  size_t edits = 4 + edited.size() / 20000;
  for (size_t step = 0; step < edits && !edited.empty(); ++step) {
    size_t at = random() % edited.size();
    // The span is 1 to 300 bytes, clipped so that it never runs past the end of the string.
    size_t span = std::min<size_t>(1 + random() % 300, edited.size() - at);
    switch (random() % 4) {
      case 0: edited.replace(at, span, VCDiffTest_RandomBytes(span, random())); break;
      case 1: edited.insert(at, VCDiffTest_TextLike(1 + random() % 200, random())); break;
      case 2: edited.erase(at, span); break;
      default: edited.insert(at, std::string(200 + random() % 3000, static_cast<char>(random()))); break;
    }
  }
  // Inserts and erases change the length, so the result is truncated or padded with 'z' back to
  // the original size.
  edited.resize(original.size(), 'z');  // pieces keep their length
  return edited;
}
