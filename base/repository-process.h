// The steps of the repository's process function that live in repository-sync.cpp: the work of
// each phase, and the on-disk marks that keep an interrupted sync from passing for finished.
#pragma once

#include <cstdint>

#include "base/repository-internal.h"

// The signature rule: a document not fetched over "https", or any document when the authenticate
// setting is on, must carry a valid signature whenever checking is enabled.
bool Repository_DocumentAuthenticate(RepositoryStruct* self, const char* url);

// Work steps of the three phases, run only while active and busy.
void Repository_RefreshStep(RepositoryStruct* self, uint32_t stateFlags, double now);
void Repository_SyncStep(RepositoryStruct* self, uint32_t stateFlags, double now);
void Repository_EraseStep(RepositoryStruct* self, double now);

// Reads whether the change mark stands (the local content was left half-changed).
void Repository_ChangeMarkRead(RepositoryStruct* self);
