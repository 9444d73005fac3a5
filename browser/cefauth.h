// HTTP and proxy log-in prompts of the browser engine: each prompt is parked under a prompt id of
// its own and asked of the credential challenge broker; the user's answer goes back to the engine.
//
// A prompt belongs to the browser it came from, so that closing one window gives up only that
// window's prompts; prompts of other windows keep waiting for their answers.
#pragma once

#include <cstdint>

#include "browser/engine-standin/cef-api.h"

// The browser id of prompts that belong to no browser (a load the host started on its own).
constexpr int32_t kCEFAuthNoBrowser = 0;

// Parks the engine's callback (a reference of its own is taken), observes "Challenge"/"Response"
// for a new prompt id and sends the challenge request {"filter", "type", "host", "realm"}. True:
// the engine waits for the callback. Must run on the engine's IO thread (aborts otherwise).
bool GetAuthCredentials(int32_t browserId, bool isProxy, const char* host, int32_t port, const char* realm,
                        cef_auth_callback_t* callback);
// Cancels the pending prompts of one browser (its window closes); the number cancelled.
int32_t CancelAuthCredentialsOfBrowser(int32_t browserId);
// Cancels every pending prompt (the engine stops). True.
bool CancelAllAuthCredentials();
// The prompts still waiting for an answer (diagnostics and tests).
int32_t GetPendingAuthCredentialsCount();
