// Pieces of the storage copy shared with its tests.
#pragma once

#include <cstdint>

// Puts one piece copy's duration (seconds) into the ring of recent piece times, as a piece that was
// copied (not skipped) does when it completes. Tests feed known durations through it.
bool StorageCopy_RecordPieceTime(void* copy, double seconds);

// The average of the samples as the remaining-time estimate takes it: the plain mean below 70
// samples, from 70 on the mean without the 25 shortest and the 25 longest.
double StorageCopy_AveragePieceTime(const double* samples, int32_t count);
