// The credential challenge broker: modules that need a user name and password post a request
// ("Challenge"/"Request"); the broker answers it from credentials the user gave earlier or asks
// the user interface, one prompt at a time ("Challenge"/"PromptRequest" out,
// "Challenge"/"PromptResponse" back), and answers every waiting request the reply fits with
// "Challenge"/"Response" for the requester's sender id.
//
// Requests and answers are Dictionaries. Their "filter" ("webgetserver", "webgetproxy" or
// "storagedecrypt", without regard to case) says which members must be equal for an answer to fit:
// "filter", "host", "realm" and "type" for the two web filters, "filter" and "host" for storage.
// A dictionary without a known filter is a programming error and ends the process.
//
// What the broker guarantees beyond that:
// - user names and passwords are never written to the log, at any verbose level;
// - an answer is stored only for a request that still waits: a cancelled prompt, and a reply that
//   arrives after its requester withdrew (cancelled, timed out) with Challenge_RequestCancel,
//   leave no stored answer behind.
//
// The singleton lives between Challenge_Init and Challenge_Remove; its observers run on the thread
// that owns the notification center. Every access to its lists holds one recursive lock, so the
// Response observers (called under it) must not wait for another thread that uses the broker.
#pragma once

#include <cstdint>

constexpr char kChallengeNotificationType[] = "Challenge";

// Outside worker mode observes "Challenge"/"Request" and "Challenge"/"PromptResponse" from any
// sender; in worker mode the broker takes no part. True; a second Init does nothing.
bool Challenge_Init(bool workerMode);
// Removes the observers, frees waiting requests and stored answers.
bool Challenge_Remove();

// Fires "Challenge"/"Request" for the sender after a delay of 0; callable from any thread.
bool Challenge_Request(void* request, const char* sender);
// The requester gives up (its transfer was cancelled or timed out): its waiting requests leave
// without an answer. False when none was waiting.
bool Challenge_RequestCancel(const char* sender);

// The first stored answer that fits the request, merged into out (members overwritten).
bool Challenge_ResponseFind(void* request, void* out);
// The first stored answer whose "filter" is exactly filterName, merged into out.
bool Challenge_ResponseLast(const char* filterName, void* out);
// Marks the first stored answer that fits the request unusable for automatic answers.
bool Challenge_ResponseInvalidate(void* request);

// For tests and diagnostics: the number of waiting requests and stored answers.
int32_t Challenge_GetWaitingCount();
int32_t Challenge_GetStoredCount();
