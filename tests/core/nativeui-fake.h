// A recording back end for the native user interface tests: windows with frames and title bars,
// alerts answered from a script, menus with reference counts, the tile drawn into a list of
// operations, file panels answered from a script, a notification server and progress windows.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/linux/nativeui-backend.h"

namespace nativeuitest {

constexpr uint32_t kFakeWindowTag = 0x57494E44;
constexpr uint32_t kFakeViewTag = 0x56494557;
constexpr int32_t kFakeTitleBarHeight = 22;

// A window: its frame from the top left, a title bar of 22 points when titled.
struct FakeWindow {
  uint32_t tag = kFakeWindowTag;
  NativeRect frame = {0, 0, 400, 322};
  bool hasContent = true;
  bool onScreen = true;
  int32_t screenWidth = 1440;
  int32_t screenHeight = 900;
  uint32_t styleMask = kNativeStyleTitled | kNativeStyleClosable | kNativeStyleMiniaturizable | kNativeStyleResizable;
  int32_t styleMaskChanges = 0;
  bool clearBackground = false;
  std::string title;
  int32_t minimumWidth = 0;
  int32_t minimumHeight = 0;
  bool visible = false;
  bool minimized = false;
  bool zoomed = false;
  int32_t closeCount = 0;
  int32_t centerCount = 0;

  int32_t TitleBar() const { return (styleMask & kNativeStyleTitled) != 0 ? kFakeTitleBarHeight : 0; }
  // The content's top edge in screen points.
  int32_t ContentTop() const { return frame.y + TitleBar(); }
  // Places the window so its content is width x height at the frame's current top left.
  void SetContent(int32_t x, int32_t y, int32_t width, int32_t height) {
    frame = {x, y, width, height + TitleBar()};
  }
};

// A widget inside a window: operations on it work on its window.
struct FakeView {
  uint32_t tag = kFakeViewTag;
  FakeWindow* window = nullptr;
};

struct FakeImage {
  std::string name;
  int32_t references = 1;
};

struct FakeMenu;

struct FakeMenuItem {
  NativeMenuItemKind kind;
  std::string text;
  int64_t tag;
  NativeWindowHandle target;
  bool checked;
  FakeMenu* submenu;  // owned by the item
};

struct FakeMenu {
  std::string title;
  int32_t references = 1;
  std::vector<FakeMenuItem> items;
};

struct RecordedAlert {
  NativeAlertStyle style;
  std::string message;
  std::string informativeText;
  std::vector<std::string> buttons;
};

// One drawing operation of the tile: "fill", "path", "image", "clip", "save" or "restore".
struct DrawOperation {
  std::string kind;
  NativeDockRect rect{};
  std::vector<NativeDockPoint> points;
  NativeDockColor color{};
  NativeImage image = nullptr;
};

struct RecordedPanel {
  NativeFilePanelKind kind;
  NativeWindowHandle parent;
  std::string title;
  std::string directory;
  std::string name;
  bool canChooseFiles;
  bool canChooseDirectories;
  bool allowsMultipleSelection;
  bool canCreateDirectories;
  bool resolvesAliases;
};

struct ShownNotification {
  std::string identifier;
  int32_t type;
  std::string title;
  std::string subtitle;  // "" for none
  std::string body;
  std::string category;  // "" for none
  NativeNotifySound sound;
  double relevance;
  bool active;
};

struct FakeProgress {
  std::string title;
  std::string text;
  NativeProgressLayout layout;
  std::vector<double> fractions;
  bool destroyed = false;
};

struct FakeUI {
  bool displayAvailable = true;
  int32_t initCount = 0;
  int32_t removeCount = 0;

  std::vector<RecordedAlert> alerts;
  std::deque<int32_t> alertResponses;  // answers in order; 1000 (the first button) when empty
  bool echoAlerts = false;             // also write each alert to standard error

  NativeImage applicationIcon = nullptr;
  std::set<std::string> missingSystemCursors;
  std::set<std::string> cursorImages;  // image paths that load
  std::vector<std::string> cursorLog;  // "system:<name>" or "image:<path>"

  int32_t menusCreated = 0;
  int32_t menusDeleted = 0;

  int32_t tileDisplays = 0;
  std::vector<DrawOperation> lastTileDrawing;
  int32_t lastTileProgress = -3;

  std::vector<RecordedPanel> panels;
  std::optional<std::string> panelAnswer;  // the chosen path; none cancels
  std::function<void(const RecordedPanel&)> onPanel;

  bool notifyAvailable = true;
  int32_t notifyAuthorization = kNativeNotifyAuthorized;
  bool authorizationGranted = true;
  int64_t authorizationError = 0;
  int32_t authorizationRequests = 0;
  std::optional<int32_t> notifyOutcome;  // forces an outcome of NotifyShow
  int64_t notifyError = 0;
  std::map<uint32_t, ShownNotification> notifications;  // by the server's id
  std::vector<uint32_t> replacesIds;                    // the replacesId of each NotifyShow
  uint32_t nextNotificationId = 1;

  std::vector<FakeProgress*> progressWindows;
  int32_t pumpedEvents = 0;

  void Reset();
  ~FakeUI();
};

FakeUI& Fake();
extern const NativeUIBackend kFakeBackend;

// The menu's item texts in order, submenus in brackets, checked items with '*', separators "-":
// "Open,-,More[A*]".
std::string DescribeMenu(NativeMenu menu);

// Records the drawing operations of the views.
extern const NativeDockPainterVptr kRecordingPainter;

}  // namespace nativeuitest
