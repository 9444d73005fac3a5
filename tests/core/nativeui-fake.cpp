// The recording back end of the native user interface tests.
#include "tests/core/nativeui-fake.h"

#include <cstdio>
#include <cstring>

namespace nativeuitest {

namespace {

// Treats the opaque handle as a FakeWindow without checking its tag, so every window slot below
// expects a window handle rather than a view.
FakeWindow* Window(NativeWindowHandle handle) {
  return static_cast<FakeWindow*>(handle);
}

// Frees the submenus depth first and then the menu itself, adding one to menusDeleted for each. A
// menu holding one submenu therefore adds 2, which tests can compare with menusCreated. The
// submenus' own reference counts are not consulted.
void DeleteMenu(FakeMenu* menu) {
  for (FakeMenuItem& item : menu->items) {
    if (item.submenu != nullptr) DeleteMenu(item.submenu);
  }
  Fake().menusDeleted++;
  delete menu;
}

// Appends the items comma-separated, a separator as "-", a checked item with "*" and a submenu's
// items inside brackets by recursion. For example, items Open, a separator and More holding a
// checked A give "Open,-,More[A*]".
void DescribeInto(const FakeMenu* menu, std::string* text) {
  bool first = true;
  for (const FakeMenuItem& item : menu->items) {
    if (!first) *text += ",";
    first = false;
    *text += item.kind == kNativeMenuItemSeparator ? "-" : item.text;
    if (item.checked) *text += "*";
    if (item.submenu != nullptr) {
      *text += "[";
      DescribeInto(item.submenu, text);
      *text += "]";
    }
  }
}

// ---- The back end's slots -------------------------------------------------------------------

bool Fake_Init() {
  // Counts the call and reports whether a display exists, so a fixture that sets displayAvailable
  // to false sees NativeUI_Init fail.
  Fake().initCount++;
  return Fake().displayAvailable;
}

void Fake_Remove() {
  Fake().removeCount++;
}

NativeWindowHandle Fake_ResolveWindow(NativeWindowHandle handle) {
  // Reads the first 32-bit word as a tag. Both FakeWindow and FakeView start with their tag field,
  // so a view resolves to its window and any other handle is returned unchanged.
  if (*static_cast<uint32_t*>(handle) == kFakeViewTag) return static_cast<FakeView*>(handle)->window;
  return handle;
}

bool Fake_GetTitle(NativeWindowHandle window, std::string* title) {
  *title = Window(window)->title;
  return true;
}

bool Fake_SetTitle(NativeWindowHandle window, const char* title) {
  Window(window)->title = title;
  return true;
}

bool Fake_GetFrame(NativeWindowHandle window, NativeRect* frame) {
  *frame = Window(window)->frame;
  return true;
}

bool Fake_GetContentSize(NativeWindowHandle window, int32_t* width, int32_t* height) {
  FakeWindow* self = Window(window);
  // Without content this fails and leaves both outputs untouched. Otherwise the title bar comes
  // off the height: the default titled 400 x 322 frame gives 400 x 300, and without the titled
  // style it stays 400 x 322.
  if (!self->hasContent) return false;
  *width = self->frame.width;
  *height = self->frame.height - self->TitleBar();
  return true;
}

bool Fake_GetScreenSize(NativeWindowHandle window, int32_t* width, int32_t* height) {
  FakeWindow* self = Window(window);
  // A window off screen fails and leaves the outputs untouched, so callers must cope with a
  // missing screen size.
  if (!self->onScreen) return false;
  *width = self->screenWidth;
  *height = self->screenHeight;
  return true;
}

bool Fake_SetFrameOrigin(NativeWindowHandle window, int32_t x, int32_t y) {
  Window(window)->frame.x = x;
  Window(window)->frame.y = y;
  return true;
}

bool Fake_SetFrame(NativeWindowHandle window, const NativeRect* frame) {
  Window(window)->frame = *frame;
  return true;
}

bool Fake_CenterOnScreen(NativeWindowHandle window) {
  // Only counts the request and leaves the frame as it is, so tests check centring through
  // centerCount.
  Window(window)->centerCount++;
  return true;
}

// The window is ignored and only the style mask decides the answer. A titled mask gives a height
// delta of kFakeTitleBarHeight (22), any other mask gives 0, and the width delta is always 0.
bool Fake_GetFrameInsets(NativeWindowHandle, uint32_t styleMask, int32_t* widthDelta, int32_t* heightDelta) {
  *widthDelta = 0;
  *heightDelta = (styleMask & kNativeStyleTitled) != 0 ? kFakeTitleBarHeight : 0;
  return true;
}

bool Fake_HasTitleBar(NativeWindowHandle window) {
  return (Window(window)->styleMask & kNativeStyleTitled) != 0;
}

bool Fake_GetMinimumSize(NativeWindowHandle window, int32_t* width, int32_t* height) {
  *width = Window(window)->minimumWidth;
  *height = Window(window)->minimumHeight;
  return true;
}

bool Fake_SetMinimumSize(NativeWindowHandle window, int32_t width, int32_t height) {
  Window(window)->minimumWidth = width;
  Window(window)->minimumHeight = height;
  return true;
}

uint32_t Fake_GetStyleMask(NativeWindowHandle window) {
  return Window(window)->styleMask;
}

// Counts every call, including one that sets the same mask again.
bool Fake_SetStyleMask(NativeWindowHandle window, uint32_t mask) {
  Window(window)->styleMask = mask;
  Window(window)->styleMaskChanges++;
  return true;
}

bool Fake_SetClearBackground(NativeWindowHandle window, bool clear) {
  Window(window)->clearBackground = clear;
  return true;
}

bool Fake_Show(NativeWindowHandle window) {
  Window(window)->visible = true;
  return true;
}

bool Fake_Hide(NativeWindowHandle window) {
  Window(window)->visible = false;
  return true;
}

// Hides the window and counts the close. The FakeWindow stays alive because the test owns it.
bool Fake_Close(NativeWindowHandle window) {
  Window(window)->visible = false;
  Window(window)->closeCount++;
  return true;
}

bool Fake_Minimize(NativeWindowHandle window) {
  // Leaves visible unchanged, so a minimized window still reports itself visible.
  Window(window)->minimized = true;
  return true;
}

bool Fake_IsMinimized(NativeWindowHandle window) {
  return Window(window)->minimized;
}

bool Fake_Restore(NativeWindowHandle window) {
  Window(window)->minimized = false;
  return true;
}

bool Fake_Zoom(NativeWindowHandle window) {
  // Toggles rather than sets, so two Zoom calls return the window to its unzoomed state.
  Window(window)->zoomed = !Window(window)->zoomed;
  return true;
}

bool Fake_IsZoomed(NativeWindowHandle window) {
  return Window(window)->zoomed;
}

bool Fake_IsVisible(NativeWindowHandle window) {
  return Window(window)->visible;
}

NativeImage Fake_RetainImage(NativeImage image) {
  // Only adjusts the counter. A FakeImage starts at 1, and Release never frees it, so tests read
  // references to check balance.
  static_cast<FakeImage*>(image)->references++;
  return image;
}

void Fake_ReleaseImage(NativeImage image) {
  static_cast<FakeImage*>(image)->references--;
}

bool Fake_SetApplicationIcon(NativeImage image) {
  // Stores the handle without retaining it.
  Fake().applicationIcon = image;
  return true;
}

bool Fake_SetSystemCursor(const char* name) {
  // System cursors succeed unless their name is listed as missing, while image cursors fail unless
  // their path is listed as loadable. Only the successes reach cursorLog.
  if (Fake().missingSystemCursors.count(name) != 0) return false;
  Fake().cursorLog.push_back(std::string("system:") + name);
  return true;
}

bool Fake_SetImageCursor(const char* path) {
  if (Fake().cursorImages.count(path) == 0) return false;
  Fake().cursorLog.push_back(std::string("image:") + path);
  return true;
}

int32_t Fake_RunAlert(const NativeAlertRequest* request) {
  // Copies the texts and the first buttonCount button titles into the record, so the request may
  // go away after the call.
  RecordedAlert alert{request->style, request->messageText, request->informativeText, {}};
  for (int32_t index = 0; index < request->buttonCount; index++) alert.buttons.emplace_back(request->buttons[index]);
  if (Fake().echoAlerts) {
    fprintf(stderr, "fake alert style %d [%s] [%s]\n", request->style, request->messageText, request->informativeText);
    fflush(stderr);
  }
  Fake().alerts.push_back(alert);
  // With no scripted answers every alert picks the first button. Otherwise the answers are used up
  // one per alert, in order.
  if (Fake().alertResponses.empty()) return kNativeAlertFirstButton;
  int32_t response = Fake().alertResponses.front();
  Fake().alertResponses.pop_front();
  return response;
}

NativeMenu Fake_MenuCreate(const char* title) {
  // A new menu starts with one reference, and menusCreated minus menusDeleted gives the number of
  // menus still alive.
  Fake().menusCreated++;
  auto* menu = new FakeMenu();
  menu->title = title;
  return menu;
}

void Fake_MenuRelease(NativeMenu menu) {
  auto* self = static_cast<FakeMenu*>(menu);
  // Reaching zero frees the menu together with all its submenus through DeleteMenu.
  if (--self->references == 0) DeleteMenu(self);
}

bool Fake_MenuAddItem(NativeMenu menu, const NativeMenuItemRequest* request) {
  // The item takes over the submenu pointer, which DeleteMenu or MenuRemoveItem later frees along
  // with it.
  static_cast<FakeMenu*>(menu)->items.push_back({request->kind, request->text, request->tag, request->target,
                                                 request->checked, static_cast<FakeMenu*>(request->submenu)});
  return true;
}

int32_t Fake_MenuGetItemCount(NativeMenu menu) {
  return static_cast<int32_t>(static_cast<FakeMenu*>(menu)->items.size());
}

bool Fake_MenuGetItem(NativeMenu menu, int32_t index, NativeMenuItemInfo* info) {
  auto* self = static_cast<FakeMenu*>(menu);
  // An out-of-range index fails and leaves info untouched.
  if (index < 0 || index >= static_cast<int32_t>(self->items.size())) return false;
  const FakeMenuItem& item = self->items[static_cast<size_t>(index)];
  *info = {item.tag, item.target, item.submenu};
  return true;
}

bool Fake_MenuSetItemState(NativeMenu menu, int32_t index, bool on) {
  static_cast<FakeMenu*>(menu)->items[static_cast<size_t>(index)].checked = on;
  return true;
}

bool Fake_MenuRemoveItem(NativeMenu menu, int32_t index) {
  auto* self = static_cast<FakeMenu*>(menu);
  FakeMenuItem& item = self->items[static_cast<size_t>(index)];
  // Frees the submenu before erasing, because erase destroys the item and with it the only pointer
  // to the submenu.
  if (item.submenu != nullptr) DeleteMenu(item.submenu);
  self->items.erase(self->items.begin() + index);
  return true;
}

bool Fake_TileGetSize(int32_t* width, int32_t* height) {
  *width = 128;
  *height = 128;
  return true;
}

bool Fake_TileDisplay(NativeDockTileView* view, NativeImage applicationIcon) {
  Fake().tileDisplays++;
  // Stores the view's progress before drawing, and clearing first keeps only the operations of the
  // most recent display.
  Fake().lastTileProgress = view->Progress;
  Fake().lastTileDrawing.clear();
  // Draws through kRecordingPainter with lastTileDrawing as the context, so each painter call
  // becomes one DrawOperation.
  NativeDockTileView_DrawRect(view, applicationIcon, &kRecordingPainter, &Fake().lastTileDrawing);
  return true;
}

bool Fake_RunFilePanel(const NativeFilePanelRequest* request, std::string* chosen) {
  // Copies the request's strings so the record stays valid after the call.
  RecordedPanel panel{request->kind,
                      request->parent,
                      request->title,
                      request->directory,
                      request->name,
                      request->canChooseFiles,
                      request->canChooseDirectories,
                      request->allowsMultipleSelection,
                      request->canCreateDirectories,
                      request->resolvesAliases};
  Fake().panels.push_back(panel);
  // The hook runs after the record is stored but before the answer is read. It can therefore
  // inspect the filesystem while the panel is open, create folders or change panelAnswer.
  if (Fake().onPanel) Fake().onPanel(panel);
  // Without an answer this counts as a cancel, and chosen is left as it was.
  if (!Fake().panelAnswer) return false;
  *chosen = *Fake().panelAnswer;
  return true;
}

bool Fake_NotifyAvailable() {
  return Fake().notifyAvailable;
}

int32_t Fake_NotifyAuthorizationStatus() {
  return Fake().notifyAuthorization;
}

bool Fake_NotifyRequestAuthorization(bool* granted, int64_t* error) {
  // Always succeeds and hands over the scripted grant and error, counting each request.
  Fake().authorizationRequests++;
  *granted = Fake().authorizationGranted;
  *error = Fake().authorizationError;
  return true;
}

int32_t Fake_NotifyShow(const NativeNotifyContent* content, uint32_t replacesId, uint32_t* shownId, int64_t* error) {
  FakeUI& fake = Fake();
  // Records every replacesId, even when an outcome is forced.
  fake.replacesIds.push_back(replacesId);
  *shownId = 0;
  *error = 0;
  // A forced outcome stores nothing, leaves shownId at 0 and reports notifyError.
  if (fake.notifyOutcome) {
    *error = fake.notifyError;
    return *fake.notifyOutcome;
  }
  // Like a desktop notification server: a known replacesId keeps its id, anything else is new.
  uint32_t id = replacesId != 0 && fake.notifications.count(replacesId) != 0 ? replacesId : fake.nextNotificationId++;
  // A null subtitle or category is stored as "", which is why ShownNotification uses "" for none.
  fake.notifications[id] = {content->identifier,
                            content->type,
                            content->title,
                            content->subtitle != nullptr ? content->subtitle : "",
                            content->body,
                            content->category != nullptr ? content->category : "",
                            content->sound,
                            content->relevance,
                            content->active};
  *shownId = id;
  return kNativeNotifyShown;
}

bool Fake_NotifyClose(uint32_t shownId) {
  // Erase returns how many entries went, so an unknown or already closed id fails.
  return Fake().notifications.erase(shownId) != 0;
}

void* Fake_ProgressCreate(const char* title, const char* text, const NativeProgressLayout* layout) {
  // FakeUI owns the object through progressWindows, which Reset and the destructor delete.
  auto* progress = new FakeProgress{title, text, *layout, {}, false};
  Fake().progressWindows.push_back(progress);
  return progress;
}

bool Fake_ProgressSetFraction(void* progress, double fraction) {
  static_cast<FakeProgress*>(progress)->fractions.push_back(fraction);
  return true;
}

void Fake_ProgressDestroy(void* progress) {
  // Only marks the window as destroyed, so tests can still read its record after
  // ProgressWindow_Delete.
  static_cast<FakeProgress*>(progress)->destroyed = true;
}

bool Fake_PumpOneEvent() {
  Fake().pumpedEvents++;
  return true;
}

// ---- The recording painter ------------------------------------------------------------------

std::vector<DrawOperation>* Operations(void* context) {
  // The context is the DrawOperation vector handed to the painter by Fake_TileDisplay.
  return static_cast<std::vector<DrawOperation>*>(context);
}

void Record_SaveState(void* context) {
  // The fields are kind, rect, points, color and image, and unused ones stay zeroed.
  Operations(context)->push_back({"save", {}, {}, {}, nullptr});
}

void Record_RestoreState(void* context) {
  Operations(context)->push_back({"restore", {}, {}, {}, nullptr});
}

void Record_ClipToRect(void* context, const NativeDockRect* rect) {
  Operations(context)->push_back({"clip", *rect, {}, {}, nullptr});
}

void Record_FillRects(void* context, const NativeDockRect* rects, const NativeDockColor* colors, int32_t count) {
  for (int32_t index = 0; index < count; index++) {
    // Pairs rects[index] with colors[index], giving one "fill" operation per rectangle.
    Operations(context)->push_back({"fill", rects[index], {}, colors[index], nullptr});
  }
}

void Record_FillPath(void* context, const NativeDockPoint* points, int32_t count, const NativeDockColor* color) {
  Operations(context)->push_back({"path", {}, std::vector<NativeDockPoint>(points, points + count), *color, nullptr});
}

void Record_DrawImage(void* context, NativeImage image, const NativeDockRect* rect) {
  Operations(context)->push_back({"image", *rect, {}, {}, image});
}

}  // namespace

// Each slot records its call instead of drawing.
const NativeDockPainterVptr kRecordingPainter = {
    .SaveState = Record_SaveState,
    .RestoreState = Record_RestoreState,
    .ClipToRect = Record_ClipToRect,
    .FillRects = Record_FillRects,
    .FillPath = Record_FillPath,
    .DrawImage = Record_DrawImage,
};

// The fixture installs this table through NativeUI_SetBackend before NativeUI_Init.
const NativeUIBackend kFakeBackend = {
    .Name = "fake",
    .Init = Fake_Init,
    .Remove = Fake_Remove,
    .ResolveWindow = Fake_ResolveWindow,
    .GetTitle = Fake_GetTitle,
    .SetTitle = Fake_SetTitle,
    .GetFrame = Fake_GetFrame,
    .GetContentSize = Fake_GetContentSize,
    .GetScreenSize = Fake_GetScreenSize,
    .SetFrameOrigin = Fake_SetFrameOrigin,
    .SetFrame = Fake_SetFrame,
    .CenterOnScreen = Fake_CenterOnScreen,
    .GetFrameInsets = Fake_GetFrameInsets,
    .HasTitleBar = Fake_HasTitleBar,
    .GetMinimumSize = Fake_GetMinimumSize,
    .SetMinimumSize = Fake_SetMinimumSize,
    .GetStyleMask = Fake_GetStyleMask,
    .SetStyleMask = Fake_SetStyleMask,
    .SetClearBackground = Fake_SetClearBackground,
    .Show = Fake_Show,
    .Hide = Fake_Hide,
    .Close = Fake_Close,
    .Minimize = Fake_Minimize,
    .IsMinimized = Fake_IsMinimized,
    .Restore = Fake_Restore,
    .Zoom = Fake_Zoom,
    .IsZoomed = Fake_IsZoomed,
    .IsVisible = Fake_IsVisible,
    .RetainImage = Fake_RetainImage,
    .ReleaseImage = Fake_ReleaseImage,
    .SetApplicationIcon = Fake_SetApplicationIcon,
    .SetSystemCursor = Fake_SetSystemCursor,
    .SetImageCursor = Fake_SetImageCursor,
    .RunAlert = Fake_RunAlert,
    .MenuCreate = Fake_MenuCreate,
    .MenuRelease = Fake_MenuRelease,
    .MenuAddItem = Fake_MenuAddItem,
    .MenuGetItemCount = Fake_MenuGetItemCount,
    .MenuGetItem = Fake_MenuGetItem,
    .MenuSetItemState = Fake_MenuSetItemState,
    .MenuRemoveItem = Fake_MenuRemoveItem,
    .TileGetSize = Fake_TileGetSize,
    .TileDisplay = Fake_TileDisplay,
    .RunFilePanel = Fake_RunFilePanel,
    .NotifyAvailable = Fake_NotifyAvailable,
    .NotifyAuthorizationStatus = Fake_NotifyAuthorizationStatus,
    .NotifyRequestAuthorization = Fake_NotifyRequestAuthorization,
    .NotifyShow = Fake_NotifyShow,
    .NotifyClose = Fake_NotifyClose,
    .ProgressCreate = Fake_ProgressCreate,
    .ProgressSetFraction = Fake_ProgressSetFraction,
    .ProgressDestroy = Fake_ProgressDestroy,
    .PumpOneEvent = Fake_PumpOneEvent,
};

// A single instance is shared by every test in the process, created on the first call, which is
// why the fixture resets it in SetUp.
FakeUI& Fake() {
  static FakeUI fake;
  return fake;
}

void FakeUI::Reset() {
  // The progress windows are deleted first because the assignment below drops the only pointers to
  // them, and then every field returns to its default.
  for (FakeProgress* progress : progressWindows) delete progress;
  *this = FakeUI();
}

FakeUI::~FakeUI() {
  // Clearing afterwards leaves the vector empty rather than full of freed pointers.
  for (FakeProgress* progress : progressWindows) delete progress;
  progressWindows.clear();
}

std::string DescribeMenu(NativeMenu menu) {
  std::string text;
  DescribeInto(static_cast<const FakeMenu*>(menu), &text);
  return text;
}

}  // namespace nativeuitest
