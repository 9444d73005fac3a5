// The inspection of a download's source before anything is written into an existing file: a HEAD
// request (or a GET stopped after its headers) tells whether the file is complete, can be
// continued, or must be fetched again. It sees the download only through the callbacks table.
#pragma once

#include <cstdint>

namespace workflow {

struct DownloadCallbacks {
  const char* (*GetOutputPath)(void* download);
  int64_t (*GetFileSize)(void* download);
  void* (*GetTaskHandle)(void* download);
  bool (*InspectResult)(void* download, bool refetch);
};
extern const DownloadCallbacks callbacks;

// Prepares *request (made when null, with the URL, allowResume and HEAD when allowHead) and hands
// it to the transfer pool; false (the request keeps its error) when the pool refuses it.
bool InspectSource(void* download, void** request, const char* url, bool allowResume, bool allowHead);
// The size of the whole resource an answer describes: the end of "Content-Range" + 1, else
// "Content-Length"; -1 when neither is given.
int64_t ResponseContentSize(void* request);

}  // namespace workflow
