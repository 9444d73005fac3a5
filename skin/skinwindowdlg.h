// The modal dialogs a page asks for through its skin window: a message box, an open-file chooser
// and a choose-folder chooser. Each answer goes back as a SkinWindow.*Response notification from
// the window, which turns it into the page's callback.
//
// Requests run at once on the calling thread (the skin windows' configuration), or, with
// useThread, wait in a queue that a worker thread of the dialog object takes one at a time. The
// native interface of this platform runs on the main thread only, so the worker hands each request
// to the main thread's queue and waits until it has run before it takes the next: the dialogs still
// run one after another, and the caller never waits for one.
#pragma once

#include <cstdint>

#include "core/core-class.h"

constexpr ClassTag kSkinWindowDialogTag = 0x9bd062b2;
constexpr uint32_t kSkinWindowDialogRequestMagic = 0x8fcb4386;

enum SkinWindowDialogKind : int32_t {
  kSkinWindowDialogChooseFolder = 1,
  kSkinWindowDialogOpenFile = 2,
  kSkinWindowDialogMessageBox = 3,
};

// Capacities of a request's texts (the last byte holds the terminator).
constexpr int32_t kSkinWindowDialogTextSize = 512;
constexpr int32_t kSkinWindowDialogCaptionSize = 512;
constexpr int32_t kSkinWindowDialogPathSize = 1024;
constexpr int32_t kSkinWindowDialogFileTypeSize = 320;

// The messageBox "type" bits and the result bits of the answer.
enum SkinWindowDialogTypeBits : int32_t {
  kSkinWindowDialogOk = 1,
  kSkinWindowDialogCancel = 2,
  kSkinWindowDialogYes = 4,
  kSkinWindowDialogNo = 8,
  kSkinWindowDialogQuestionIcon = 16,
  kSkinWindowDialogWarningIcon = 32,
  kSkinWindowDialogErrorIcon = 64,
};

bool SkinWindowDialog_Create(void** dialog);
void* SkinWindowDialog_AddRef(void* dialog);
int32_t SkinWindowDialog_Release(void** dialog);
// Stops and joins the worker thread (without a limit), frees the requests still queued, the lock
// and the record, and clears the handle.
bool SkinWindowDialog_Delete(void** dialog);
bool SkinWindowDialog_GetInstanceId(void* dialog, char* buffer, int32_t size);

bool SkinWindowDialog_SetUseThread(void* dialog, bool useThread);
bool SkinWindowDialog_SetUseNativeHandle(void* dialog, bool useNativeHandle);
// The window the answers come from. A handle that is not a skin window is refused (false, logged)
// and the dialog keeps no window: its answers then come from no sender.
bool SkinWindowDialog_SetSkinWindowHandle(void* dialog, void* window);

// Each builds a request of its kind and hands it over; true. Null texts abort ("Pointer is NULL").
bool SkinWindowDialog_MessageBox(void* dialog, const char* text, const char* caption, int32_t type);
bool SkinWindowDialog_BrowseForFile(void* dialog, const char* text, const char* fileTypeDesc, const char* fileTypeExt,
                                    const char* startPath, const char* startFile);
bool SkinWindowDialog_BrowseForFolder(void* dialog, const char* text, const char* startPath);

// The requests waiting for the worker thread.
int32_t SkinWindowDialog_GetQueuedCount(void* dialog);

// The native message-box style for the type bits, and the result bits for the button pressed.
uint32_t SkinWindowDialog_MessageBoxStyle(int32_t type);
int32_t SkinWindowDialog_MessageBoxResult(int32_t button);
