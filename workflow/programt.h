// Task types acting on processes of the machine: open a file, folder or URL with its default
// handler, test whether a process runs, close one (politely, then by force), and run a sub-action
// for every process that matches a filter.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "engine/task.h"
#include "engine/tasktypelist.h"

// Class tags of the four task types, one for each Create/AddRef/Release family below. The four
// values differ from one another.
constexpr ClassTag kProcessOpenTag = 0x7a0c3e51;
constexpr ClassTag kProcessIsOpenTag = 0x7a0c3e52;
constexpr ClassTag kProcessCloseTag = 0x7a0c3e53;
constexpr ClassTag kProcessListTag = 0x7a0c3e54;

// "Open", "ProgramOpen" and "ProcessOpen".
bool ProcessOpen_Create(void** out, void* task);
// AddRef and Release work on the handle that Create wrote through out. Release takes the handle's
// address, in the same form as Progress_Release, which passes that pointer on to Class_Release.
void* ProcessOpen_AddRef(void* handle);
int32_t ProcessOpen_Release(void** handle);

// "ProgramIsOpen" and "ProcessIsOpen".
bool ProcessIsOpen_Create(void** out, void* task);
// Create reports success as a bool and hands back the new handle only through out; each family
// below keeps this shape.
void* ProcessIsOpen_AddRef(void* handle);
int32_t ProcessIsOpen_Release(void** handle);

// "ProgramClose" and "ProcessClose".
bool ProcessClose_Create(void** out, void* task);
void* ProcessClose_AddRef(void* handle);
int32_t ProcessClose_Release(void** handle);

// "ProcessList".
bool ProcessList_Create(void** out, void* task);
void* ProcessList_AddRef(void* handle);
int32_t ProcessList_Release(void** handle);

// The records are constants, so the built-in table that copies them is filled before any code runs.
inline constexpr TaskInterface Open_INTERFACE = {
    .TypeName = "Open", .Create = ProcessOpen_Create, .AddRef = ProcessOpen_AddRef, .Release = ProcessOpen_Release};
// ProgramOpen and ProcessOpen point at the same three functions as Open. The three names therefore
// create the same kind of task and differ only in the TypeName a workflow uses to ask for it.
inline constexpr TaskInterface ProgramOpen_INTERFACE = {.TypeName = "ProgramOpen",
                                                        .Create = ProcessOpen_Create,
                                                        .AddRef = ProcessOpen_AddRef,
                                                        .Release = ProcessOpen_Release};
// Each record is fixed at compile time, and records that share a function share any change made to
// it.
inline constexpr TaskInterface ProcessOpen_INTERFACE = {.TypeName = "ProcessOpen",
                                                        .Create = ProcessOpen_Create,
                                                        .AddRef = ProcessOpen_AddRef,
                                                        .Release = ProcessOpen_Release};
// Both IsOpen records share one function set, so a workflow may name the test task either way.
inline constexpr TaskInterface ProgramIsOpen_INTERFACE = {.TypeName = "ProgramIsOpen",
                                                          .Create = ProcessIsOpen_Create,
                                                          .AddRef = ProcessIsOpen_AddRef,
                                                          .Release = ProcessIsOpen_Release};
inline constexpr TaskInterface ProcessIsOpen_INTERFACE = {.TypeName = "ProcessIsOpen",
                                                          .Create = ProcessIsOpen_Create,
                                                          .AddRef = ProcessIsOpen_AddRef,
                                                          .Release = ProcessIsOpen_Release};
// Likewise both close names lead to the ProcessClose functions; the polite and forced close behind
// them is one implementation.
inline constexpr TaskInterface ProgramClose_INTERFACE = {.TypeName = "ProgramClose",
                                                         .Create = ProcessClose_Create,
                                                         .AddRef = ProcessClose_AddRef,
                                                         .Release = ProcessClose_Release};
inline constexpr TaskInterface ProcessClose_INTERFACE = {.TypeName = "ProcessClose",
                                                         .Create = ProcessClose_Create,
                                                         .AddRef = ProcessClose_AddRef,
                                                         .Release = ProcessClose_Release};
// ProcessList is the only type here with a single TypeName.
inline constexpr TaskInterface ProcessList_INTERFACE = {.TypeName = "ProcessList",
                                                        .Create = ProcessList_Create,
                                                        .AddRef = ProcessList_AddRef,
                                                        .Release = ProcessList_Release};
