// A fake browser engine for the browser floor's tests: a table whose every slot records its call,
// and a view that exists from Embed until Unembed (at once, or when the test finishes the teardown).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "browser/skinwindow.h"
#include "browser/webbrowser.h"

struct FakeBrowser {
  bool embedded = false;
  bool deferTeardown = false;  // Unembed leaves the view alive until FinishTeardown
  bool deferEmbed = false;     // Embed leaves the view missing (the engine is still building it)
  std::vector<std::string> calls;  // every slot but CheckEmbed, in order
  std::string lastUrl;
  std::vector<std::string> input;  // pointer and key calls with their arguments: "MouseDown 10 20 9"

  WebBrowserViewChangeCallback viewChange = nullptr;
  void* viewChangeUser = nullptr;
  int32_t references = 1;
  void FinishTeardown() { embedded = false; }
  int Count(const std::string& name) const;
};

// The fake engine's table; each Create makes a new FakeBrowser.
const WebBrowserInterface* FakeBrowser_Interface();
// Process-wide calls (Init, Remove, pumps) in order.
std::vector<std::string>& FakeBrowser_GlobalCalls();
// Installs the fake with WebBrowser_Init (removing a table installed before).
void FakeBrowser_Install();
FakeBrowser* FakeBrowser_From(void* browser);
// Plain native windows for skin windows on the fake engine: each a recording fake window of the
// asked content size; no images, pointer or capture.
const SkinWindowNativeInterface* FakeBrowser_PlainWindows();
