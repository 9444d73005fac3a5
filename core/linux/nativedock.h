// The taskbar tile: the application icon with, on request, a progress bar along its bottom edge
// (or animated stripes) and an overlay image in its upper right quarter.
//
// Progress states of the tile view, all moved by NativeDockTileView_SetProgress:
//   -2 no bar  <->  -1 stripes (animated)  <->  0..100 a bar filled that far
// Changes only mark the tile dirty; NativeDockTileView_Refresh redraws it at most once per
// 0.125 s and only when something changed. Geometry is in points from the bottom left.
#pragma once

#include <cstdint>

#include "core/linux/nativeui.h"

struct NativeDockPoint {
  double x;
  double y;
};

struct NativeDockRect {
  double x;
  double y;
  double width;
  double height;
};

struct NativeDockColor {
  double red;
  double green;
  double blue;
  double alpha;
};

// What the views draw with; the context is the back end's drawing surface.
struct NativeDockPainterVptr {
  void (*SaveState)(void* context);
  void (*RestoreState)(void* context);
  void (*ClipToRect)(void* context, const NativeDockRect* rect);
  // Fills the rectangles in order, each with its colour.
  void (*FillRects)(void* context, const NativeDockRect* rects, const NativeDockColor* colors, int32_t count);
  // Fills the closed path through the points.
  void (*FillPath)(void* context, const NativeDockPoint* points, int32_t count, const NativeDockColor* color);
  // Draws the whole image scaled into the rectangle, source over, opacity 1.0.
  void (*DrawImage)(void* context, NativeImage image, const NativeDockRect* rect);
};

// Height of the bar along the bottom of the tile, its stripe period and the animation's limits.
constexpr int32_t kNativeDockIndicatorHeight = 16;
constexpr int32_t kNativeDockStripePeriod = 20;
constexpr int32_t kNativeDockFramesPerSecond = 20;
constexpr int32_t kNativeDockMaxFramesPerRefresh = 5;
constexpr double kNativeDockRefreshInterval = 0.125;

extern const NativeDockColor kNativeDockBarColor;
extern const NativeDockColor kNativeDockControlShadowColor;
extern const NativeDockColor kNativeDockControlColor;
extern const NativeDockColor kNativeDockWhiteColor;

// The bar drawn at the bottom of the tile.
struct NativeDockProgressIndicator {
  NativeDockColor BarColor;
  int32_t AnimationFrame;  // 0 to 20
  int32_t Progress;        // 0 to 100
  uint8_t Indeterminate;
  NativeDockRect Frame;
};

struct NativeDockTileView {
  NativeDockProgressIndicator* ProgressIndicator;  // owned
  NativeImage OverlayImage;                        // one reference held
  int32_t Progress;                                // -2, -1 or 0 to 100
  uint8_t Indeterminate;
  uint8_t Dirty;
  double LastUpdateTime;  // seconds of the interface clock
  int32_t Width;
  int32_t Height;
};

// The indicator.
bool NativeDockProgressIndicator_InitWithFrame(NativeDockProgressIndicator** out, const NativeDockRect* frame);
bool NativeDockProgressIndicator_Dealloc(NativeDockProgressIndicator** indicator);
bool NativeDockProgressIndicator_SetAnimationFrame(NativeDockProgressIndicator* indicator, int32_t value);
int32_t NativeDockProgressIndicator_AnimationFrame(NativeDockProgressIndicator* indicator);
bool NativeDockProgressIndicator_SetProgress(NativeDockProgressIndicator* indicator, int32_t value);
int32_t NativeDockProgressIndicator_Progress(NativeDockProgressIndicator* indicator);
bool NativeDockProgressIndicator_SetIndeterminate(NativeDockProgressIndicator* indicator, bool flag);
bool NativeDockProgressIndicator_Indeterminate(NativeDockProgressIndicator* indicator);
bool NativeDockProgressIndicator_SetBarColor(NativeDockProgressIndicator* indicator, const NativeDockColor* color);
NativeDockColor NativeDockProgressIndicator_BarColor(NativeDockProgressIndicator* indicator);
// The bounds are the indicator's own (origin 0, 0).
NativeDockRect NativeDockProgressIndicator_Bounds(NativeDockProgressIndicator* indicator);
bool NativeDockProgressIndicator_DrawBackground(NativeDockProgressIndicator* indicator,
                                                const NativeDockPainterVptr* painter, void* context);
bool NativeDockProgressIndicator_DrawIndeterminateBlock(NativeDockProgressIndicator* indicator,
                                                        const NativeDockPainterVptr* painter, void* context,
                                                        double x);
bool NativeDockProgressIndicator_DrawRect(NativeDockProgressIndicator* indicator, const NativeDockRect* dirty,
                                          const NativeDockPainterVptr* painter, void* context);

// The tile view of a tile of the given size. It keeps its own reference to the overlay image.
bool NativeDockTileView_Init(NativeDockTileView** out, int32_t width, int32_t height);
bool NativeDockTileView_Dealloc(NativeDockTileView** view);
// False for a value outside -2 to 100; the current value changes nothing.
bool NativeDockTileView_SetProgress(NativeDockTileView* view, int32_t value);
int32_t NativeDockTileView_Progress(NativeDockTileView* view);
bool NativeDockTileView_SetIndeterminate(NativeDockTileView* view, bool flag);
bool NativeDockTileView_Indeterminate(NativeDockTileView* view);
bool NativeDockTileView_SetDirty(NativeDockTileView* view, bool dirty);
bool NativeDockTileView_Dirty(NativeDockTileView* view);
bool NativeDockTileView_SetOverlayImage(NativeDockTileView* view, NativeImage image);
NativeImage NativeDockTileView_OverlayImage(NativeDockTileView* view);
// Advances the stripes and redraws through the back end when due.
bool NativeDockTileView_Refresh(NativeDockTileView* view);
// Draws the application icon, the overlay and the bar (the back end calls it when it displays).
bool NativeDockTileView_DrawRect(NativeDockTileView* view, NativeImage applicationIcon,
                                 const NativeDockPainterVptr* painter, void* context);
