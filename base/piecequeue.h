// The piece queue: the scheduler of one copy run over the pieces of a metafile. It hands out the
// lowest-numbered piece that is neither complete nor handed out and whose resume time has come,
// inside a storage request borrowed from its owner, and keeps per-piece error counts and resume times.
//
// States: created (no metafile) → (PieceQueue_SetMetaFileHandle, PieceQueue_Configure) ready →
// (PieceQueue_Process) one piece handed out per call → each handed-out piece ends with
// PieceQueue_PieceComplete or PieceQueue_PieceReturn → every piece complete: the next
// PieceQueue_Process reports completion once → (PieceQueue_Configure) ready again.
// Not thread-safe: every call comes from the thread that runs the owner's process step.
#pragma once

#include <cstdint>

#include "core/core-class.h"

constexpr ClassTag kPieceQueueTag = 0x51E0C7A3;

// After a scan that found no piece to hand out, the queue does not scan again for this long.
constexpr double kPieceQueueIdleSeconds = 1.0;

// Lend a free storage request; false when none is free now.
typedef bool (*PieceQueueRequestAcquireCallback)(void* queue, void* user, void** request);
// Take a lent request back; the callee clears *request.
typedef void (*PieceQueueRequestReleaseCallback)(void* queue, void* user, void** request);
// Start working on the piece the request describes.
typedef void (*PieceQueuePieceBeginCallback)(void* queue, void* user, void* request);
// The handed-out piece has ended (complete or returned); the request is released right after.
typedef void (*PieceQueuePieceEndCallback)(void* queue, void* user, void* request);
// Every piece is complete.
typedef void (*PieceQueueCompleteCallback)(void* queue, void* user);

bool PieceQueue_Create(void** queue);
bool PieceQueue_Delete(void** queue);
void* PieceQueue_AddRef(void* queue);
int32_t PieceQueue_Release(void** queue);
bool PieceQueue_GetInstanceId(void* queue, char* text, int32_t capacity);
CLASS_PRINT_DECLARE_FAMILY(PieceQueue);
bool PieceQueue_GetVerbose(void* queue);
bool PieceQueue_VerboseLog(void* queue, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Each setter takes (queue, user, function); user pointers must be even (see CallbackBase).
bool PieceQueue_SetRequestAcquireCallback(void* queue, void* user, PieceQueueRequestAcquireCallback function);
bool PieceQueue_SetRequestReleaseCallback(void* queue, void* user, PieceQueueRequestReleaseCallback function);
bool PieceQueue_SetPieceBeginCallback(void* queue, void* user, PieceQueuePieceBeginCallback function);
bool PieceQueue_SetPieceEndCallback(void* queue, void* user, PieceQueuePieceEndCallback function);
bool PieceQueue_SetCompleteCallback(void* queue, void* user, PieceQueueCompleteCallback function);

// The metafile is borrowed; without one the queue counts as not configured.
bool PieceQueue_SetMetaFileHandle(void* queue, void* metafile);
void* PieceQueue_GetMetaFileHandle(void* queue);
// Sizes the queue to the metafile's pieces, every piece neither complete nor handed out, error
// counts and resume times 0. Pieces set in excluded (may be null; same size as the piece total,
// another size aborts) count as complete and are never handed out. allowDelta lets a piece's first
// attempt be fetched as a delta.
bool PieceQueue_Configure(void* queue, void* excluded, bool allowDelta);
// Frees the per-piece counts and times; the bit fields and the metafile stay.
bool PieceQueue_Reset(void* queue);
// One scheduling step: hands out at most one piece.
bool PieceQueue_Process(void* queue);
// The piece whose first index the request holds is complete; its handed-out mark stays. Calls the
// PieceEnd callback, then the RequestRelease callback.
bool PieceQueue_PieceComplete(void* queue, void* request);
// The piece goes back to the queue; it is handed out again once its resume time has come.
bool PieceQueue_PieceReturn(void* queue, void* request);

// Per-piece failure records; an index outside [0, piece total) aborts.
bool PieceQueue_ErrorCountGet(void* queue, int32_t index, int32_t* count);
bool PieceQueue_ErrorCountIncrement(void* queue, int32_t index);
bool PieceQueue_ResumeTimeGet(void* queue, int32_t index, double* time);
bool PieceQueue_ResumeTimeSet(void* queue, int32_t index, double time);

bool PieceQueue_IndexIsComplete(void* queue, int32_t index);
// True when a metafile is set and every piece of the range (cut at the end) is complete.
bool PieceQueue_IndexIsRangeComplete(void* queue, int32_t first, int32_t count);
// The lowest incomplete piece at or after start; -1 and false when every piece from start on is
// complete or no metafile is set. Owners that wait for pieces in index order keep their place with
// it instead of testing whole ranges again.
bool PieceQueue_GetNextIncomplete(void* queue, int32_t start, int32_t* index);
bool PieceQueue_IsComplete(void* queue);
bool PieceQueue_GetPiecesTotal(void* queue, int32_t* count);
// Complete pieces, less those set in leaveOut (may be null); false without a metafile.
bool PieceQueue_GetPiecesComplete(void* queue, void* leaveOut, int32_t* count);
// The lowest incomplete piece; -1 and false when all are complete.
bool PieceQueue_GetFirstEmpty(void* queue, int32_t* index);
