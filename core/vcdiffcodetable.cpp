// RFC 3284's default instruction code table, the one table the decoder reads deltas with; deltas
// that carry a table of their own are not accepted by the window form, so no other table is built.
#include "core/vcdiffcodetable.h"

#include <array>

#include "core/core.h"
#include "core/str.h"
#include "core/vcdiff-internal.h"

namespace {

// Each opcode owns two consecutive entries: the first instruction, then the second (kNoop when the
// opcode carries only one).
struct CodeTableStruct {
  ClassHeader header;
  int32_t size;  // 0 until filled
  std::array<CodeTableInstruction, 2 * kCodeTableOpcodeCount> entries;  // opcode-major pairs
};

CodeTableStruct* CodeTable_Self(void* handle) {
  return Class_CheckTagAs<CodeTableStruct>(handle, kCodeTableTag, __FILE__, __LINE__);
}

// Fills the second half of single-instruction opcodes and is what CodeTable_GetEntry hands back on
// failure.
constexpr CodeTableInstruction kNoop = {kCodeTableNoop, 0, 0};

// The default table as RFC 3284 section 5.6 lays it out, opcode by opcode.
std::array<CodeTableInstruction, 2 * kCodeTableOpcodeCount> BuildDefaultTable() {
  std::array<CodeTableInstruction, 2 * kCodeTableOpcodeCount> entries{};
  int32_t opcode = 0;
  // Each call writes one opcode's pair and advances the counter, so the loops below must run in
  // opcode order.
  auto put = [&](CodeTableInstruction first, CodeTableInstruction second) {
    entries[2 * opcode] = first;
    entries[2 * opcode + 1] = second;
    ++opcode;
  };
  // Sizes and modes fit int16_t: sizes reach at most 18 and modes at most 8.
  auto add = [](int32_t size) { return CodeTableInstruction{kCodeTableAdd, static_cast<int16_t>(size), 0}; };
  auto copy = [](int32_t size, int32_t mode) {
    return CodeTableInstruction{kCodeTableCopy, static_cast<int16_t>(size), static_cast<int16_t>(mode)};
  };
  // Size 0, here and in the ADD and COPY entries below, means RFC 3284's size that follows
  // separately in the instructions section.
  put({kCodeTableRun, 0, 0}, kNoop);                               // 0
  // ADD sizes 0..17 take opcodes 1..18.
  for (int32_t size = 0; size <= 17; ++size) put(add(size), kNoop);  // 1..18
  // 16 opcodes per mode (size 0, then 4..18), times 9 modes gives 144 opcodes, 19..162.
  for (int32_t mode = 0; mode <= 8; ++mode) {                       // 19..162
    put(copy(0, mode), kNoop);
    for (int32_t size = 4; size <= 18; ++size) put(copy(size, mode), kNoop);
  }
  // 6 modes × 4 ADD sizes × 3 COPY sizes = 72 opcodes, 163..234.
  for (int32_t mode = 0; mode <= 5; ++mode)                         // 163..234
    for (int32_t addSize = 1; addSize <= 4; ++addSize)
      for (int32_t copySize = 4; copySize <= 6; ++copySize) put(add(addSize), copy(copySize, mode));
  // 3 same modes × 4 ADD sizes = 12 opcodes, 235..246, each with a COPY of size 4.
  for (int32_t mode = 6; mode <= 8; ++mode)                         // 235..246
    for (int32_t addSize = 1; addSize <= 4; ++addSize) put(add(addSize), copy(4, mode));
  // 9 opcodes, 247..255, bringing the total to 256.
  for (int32_t mode = 0; mode <= 8; ++mode) put(copy(4, mode), add(1));  // 247..255
  if (opcode != kCodeTableOpcodeCount) Debug_Abort("Default code table has %d opcodes", opcode);
  return entries;
}

}  // namespace

bool CodeTable_Create(void** table) {
  Debug_CheckPointer(table);
  CodeTableStruct* self = Class_Create(CodeTableStruct, kCodeTableTag, CodeTable_Delete, kClassCreateInstanceId);
  *table = self;
  return true;
}

bool CodeTable_Delete(void** table) {
  Debug_CheckPointer(table);
  CodeTableStruct* self = CodeTable_Self(*table);
  Class_Destroy(self);
  *table = nullptr;
  return true;
}

CLASS_REFCOUNT_DEFINE(CodeTable, void*, CodeTable_Self);

bool CodeTable_InitDefault(void* table) {
  // The default table is built once on first use (C++ initialises a function-local static once)
  // and copied into every table that asks for it.
  static const std::array<CodeTableInstruction, 2 * kCodeTableOpcodeCount> kDefault = BuildDefaultTable();
  CodeTableStruct* self = CodeTable_Self(table);
  self->entries = kDefault;
  // A size other than 0 marks the table as filled; before this, CodeTable_GetEntry fails and
  // CodeTable_GetEntries reports 0 entries.
  self->size = kCodeTableOpcodeCount;
  return true;
}

bool CodeTable_GetSize(void* table, int32_t* count) {
  CodeTableStruct* self = CodeTable_Self(table);
  Debug_CheckPointer(count);
  *count = self->size;
  return true;
}

bool CodeTable_GetEntry(void* table, int32_t opcode, int32_t which, CodeTableInstruction* instruction) {
  CodeTableStruct* self = CodeTable_Self(table);
  Debug_CheckPointer(instruction);
  *instruction = kNoop;
  // Every failure leaves kNoop in *instruction.
  if (self->size == 0 || (which != 0 && which != 1) || opcode < 0 || opcode >= self->size) return false;
  *instruction = self->entries[static_cast<size_t>(2 * opcode + which)];
  return true;
}

// The pointer refers into this table's own storage and stays valid only as long as the table
// object does.
const CodeTableInstruction* CodeTable_GetEntries(void* table, int32_t* count) {
  CodeTableStruct* self = CodeTable_Self(table);
  *count = self->size;
  return self->entries.data();
}
