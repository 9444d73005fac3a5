// Fields of the task that its other source files keep: the certificate store list and the
// authenticate callback (engine/task-certstore.cpp) and the pending request (engine/task-request.cpp).
#pragma once

#include "core/core-class.h"
#include "engine/task.h"

// Each aborts on a null or foreign handle, like every task function.
void* Task_CheckHandle(void* task);
CallbackBase* Task_AuthenticateCallbackSlot(void* task);
// The CertStoreList, or null until first used.
void** Task_CertStoreListSlot(void* task);
TaskRequest** Task_RequestSlot(void* task);
