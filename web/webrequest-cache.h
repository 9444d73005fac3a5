// A web request and its cache store: asking the store before a transfer, replaying a stored
// answer, and recording the network's answer as the transfer runs and completes.
#pragma once

// Run before a transfer. True when the request was answered from the store. wait is set (and the
// result true) while another transfer fills the same URL: the caller asks again later.
bool WebRequest_LoadFromCache(void* request, bool* wait);
// Answers the request from a committed item, as if the network had sent it.
bool WebRequest_ReadFromCache(void* request, void* item);
