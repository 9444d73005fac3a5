// The instruction code table of VCDIFF deltas: for each of the 256 opcodes the pair of instructions
// it stands for, filled with RFC 3284's default table.
#pragma once

#include <cstdint>

#include "core/core-class.h"

constexpr ClassTag kCodeTableTag = 0x5C3D1E27;

// Instruction types.
enum CodeTableInstructionType : uint8_t {
  kCodeTableNoop = 0,
  kCodeTableAdd = 1,
  kCodeTableRun = 2,
  kCodeTableCopy = 3,
};

constexpr int32_t kCodeTableOpcodeCount = 256;

// One half of an opcode. A size of 0 means the size follows the opcode in the instructions
// section; mode is the address mode of a COPY.
struct CodeTableInstruction {
  uint8_t type;
  int16_t size;
  int16_t mode;
};

// Life cycle: a new table is empty (size 0) until filled.
bool CodeTable_Create(void** table);
bool CodeTable_Delete(void** table);
void* CodeTable_AddRef(void* table);
int32_t CodeTable_Release(void** table);
bool CodeTable_GetInstanceId(void* table, char* text, int32_t capacity);

// Fills RFC 3284's default table (section 5.6).
bool CodeTable_InitDefault(void* table);
// The number of opcodes the table holds: 0 or 256.
bool CodeTable_GetSize(void* table, int32_t* count);
// Instruction which (0 or 1) of an opcode; false when the table is empty, which is neither 0 nor 1
// or the opcode is not below the table size.
bool CodeTable_GetEntry(void* table, int32_t opcode, int32_t which, CodeTableInstruction* instruction);
