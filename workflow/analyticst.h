// The Analytics task type (also "AnalyticsTask"): adds properties to the analytics values of the
// running workflow (sent with its per-task events) or, with "global", of the application (every event).
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "engine/tasktypelist.h"

constexpr ClassTag kAnalyticsTaskTag = 0x72C05A4F;
// The error of a task that targets the application's values while no analytics service runs.
constexpr const char* kAnalyticsTaskErrorNotAvailable = "Analytics_Error_NotAvailable";

bool AnalyticsTask_Create(void** out, void* task);
void* AnalyticsTask_AddRef(void* module);
int32_t AnalyticsTask_Release(void** module);

extern const TaskInterface Analytics_INTERFACE;
extern const TaskInterface AnalyticsTask_INTERFACE;
