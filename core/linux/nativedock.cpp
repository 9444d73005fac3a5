// The taskbar tile's two views: the tile (icon, overlay, progress state and the redraw throttle)
// and the progress indicator it draws along its bottom edge (frame, bar or moving stripes).
#include "core/linux/nativedock.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "core/core-memory.h"
#include "core/core.h"
#include "core/linux/nativeui-internal.h"

// 30/256, 104/256 and 209/256: the bar's blue.
const NativeDockColor kNativeDockBarColor = {0.1171875, 0.40625, 0.81640625, 1.0};
// The three colours that DrawBackground paints from the outside in: this grey for the outer
// one-point ring, white for the next ring, and the light control grey for the interior.
const NativeDockColor kNativeDockControlShadowColor = {0.4, 0.4, 0.4, 1.0};
const NativeDockColor kNativeDockControlColor = {0.86, 0.86, 0.86, 1.0};
const NativeDockColor kNativeDockWhiteColor = {1.0, 1.0, 1.0, 1.0};

namespace {

// The bar and the stripes keep this far from the indicator's edges: the two one-point frames and
// one point of the interior.
constexpr double kBarInset = 3.0;
// Each stripe is 10 points wide along x and slants another 10. Stripes repeat every
// kNativeDockStripePeriod (20) points, so a 10-point gap of interior lies between two stripes.
constexpr double kStripeWidth = 10.0;
// The frame values that NativeDockTileView_SetProgress accepts.
constexpr int32_t kProgressNone = -2;
constexpr int32_t kProgressIndeterminate = -1;
constexpr int32_t kProgressFull = 100;

template <typename T>
T* NativeDock_New() {
  // Placement new with () value-initialises T, so a plain struct such as the indicator starts with
  // every field zero.
  void* memory = Memory_AllocZero(static_cast<int32_t>(sizeof(T)));
  return new (memory) T();
}

template <typename T>
void NativeDock_Free(T* object) {
  // Destroys the object, then frees it with the same size that NativeDock_New allocated, so only
  // objects made by NativeDock_New may be passed here.
  object->~T();
  Memory_Free(object, static_cast<int32_t>(sizeof(T)));
}

NativeDockRect NativeDock_Inset(const NativeDockRect& rect, double inset) {
  // Shrinks the rectangle by inset on all four sides: a 128x16 rect inset by 3 gives (3, 3, 122,
  // 10).
  return {rect.x + inset, rect.y + inset, rect.width - 2 * inset, rect.height - 2 * inset};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Progress indicator
// ---------------------------------------------------------------------------------------------

bool NativeDockProgressIndicator_InitWithFrame(NativeDockProgressIndicator** out, const NativeDockRect* frame) {
  Debug_CheckPointer(out);
  Debug_CheckPointer(frame);
  // Only the frame's width and height matter later: drawing uses the bounds, whose origin is
  // always 0, 0.
  NativeDockProgressIndicator* indicator = NativeDock_New<NativeDockProgressIndicator>();
  indicator->BarColor = kNativeDockBarColor;
  indicator->AnimationFrame = 0;
  indicator->Progress = 0;
  indicator->Indeterminate = 0;
  indicator->Frame = *frame;
  *out = indicator;
  return true;
}

bool NativeDockProgressIndicator_Dealloc(NativeDockProgressIndicator** indicator) {
  Debug_CheckPointer(indicator);
  // Dealloc sets the slot to null, so a second Dealloc on the same slot finds null here and
  // returns true.
  if (*indicator == nullptr) return true;
  NativeDock_Free(*indicator);
  *indicator = nullptr;
  return true;
}

// SetAnimationFrame subtracts one period from values above 20 and keeps 20 itself. Refresh adds at
// most 5 to a frame of at most 20, so 25 becomes 5 and the frame stays within 0 to 20.
bool NativeDockProgressIndicator_SetAnimationFrame(NativeDockProgressIndicator* indicator, int32_t value) {
  Debug_CheckPointer(indicator);
  // The stripe pattern repeats every 20 points, so frame 23 looks like frame 3.
  indicator->AnimationFrame = value > kNativeDockStripePeriod ? value - kNativeDockStripePeriod : value;
  return true;
}

int32_t NativeDockProgressIndicator_AnimationFrame(NativeDockProgressIndicator* indicator) {
  Debug_CheckPointer(indicator);
  return indicator->AnimationFrame;
}

// SetProgress stores the value unchecked. Only NativeDockTileView_SetProgress limits it, and
// DrawRect scales the bar by value / 100.
bool NativeDockProgressIndicator_SetProgress(NativeDockProgressIndicator* indicator, int32_t value) {
  Debug_CheckPointer(indicator);
  indicator->Progress = value;
  return true;
}

int32_t NativeDockProgressIndicator_Progress(NativeDockProgressIndicator* indicator) {
  Debug_CheckPointer(indicator);
  return indicator->Progress;
}

bool NativeDockProgressIndicator_SetIndeterminate(NativeDockProgressIndicator* indicator, bool flag) {
  Debug_CheckPointer(indicator);
  indicator->Indeterminate = flag ? 1 : 0;
  return true;
}

bool NativeDockProgressIndicator_Indeterminate(NativeDockProgressIndicator* indicator) {
  Debug_CheckPointer(indicator);
  return indicator->Indeterminate != 0;
}

bool NativeDockProgressIndicator_SetBarColor(NativeDockProgressIndicator* indicator, const NativeDockColor* color) {
  Debug_CheckPointer(indicator);
  Debug_CheckPointer(color);
  indicator->BarColor = *color;
  return true;
}

NativeDockColor NativeDockProgressIndicator_BarColor(NativeDockProgressIndicator* indicator) {
  Debug_CheckPointer(indicator);
  return indicator->BarColor;
}

// Bounds: a frame at (5, 7) of 128x16 gives (0, 0, 128, 16).
NativeDockRect NativeDockProgressIndicator_Bounds(NativeDockProgressIndicator* indicator) {
  Debug_CheckPointer(indicator);
  return {0, 0, indicator->Frame.width, indicator->Frame.height};
}

bool NativeDockProgressIndicator_DrawBackground(NativeDockProgressIndicator* indicator,
                                                const NativeDockPainterVptr* painter, void* context) {
  // Nothing is checked here; DrawRect has already checked the indicator and the painter.
  NativeDockRect bounds = NativeDockProgressIndicator_Bounds(indicator);
  // A dark frame, a white frame inside it and the control-coloured interior, one point each.
  const NativeDockRect rects[3] = {bounds, NativeDock_Inset(bounds, 1), NativeDock_Inset(bounds, 2)};
  const NativeDockColor colors[3] = {kNativeDockControlShadowColor, kNativeDockWhiteColor, kNativeDockControlColor};
  // FillRects paints in order, so each inner rect covers the one before and leaves a one-point
  // ring. For 128x16 the white rect is (1, 1, 126, 14) and the interior is (2, 2, 124, 12).
  painter->FillRects(context, rects, colors, 3);
  return true;
}

bool NativeDockProgressIndicator_DrawIndeterminateBlock(NativeDockProgressIndicator* indicator,
                                                        const NativeDockPainterVptr* painter, void* context,
                                                        double x) {
  NativeDockRect bounds = NativeDockProgressIndicator_Bounds(indicator);
  double height = bounds.height;
  // A stripe 10 points wide whose top edge lies 10 points left of its bottom edge.
  const NativeDockPoint points[4] = {{x + kStripeWidth, kBarInset},
                                     {x + 2 * kStripeWidth, kBarInset},
                                     {x + kStripeWidth, height - kBarInset},
                                     {x, height - kBarInset}};
  // The clip cuts away the parts of stripes that start left of the interior or run past its right
  // edge. The save and restore around it keep the clip from narrowing anything drawn afterwards.
  NativeDockRect interior = NativeDock_Inset(bounds, kBarInset);
  painter->SaveState(context);
  painter->ClipToRect(context, &interior);
  painter->FillPath(context, points, 4, &indicator->BarColor);
  painter->RestoreState(context);
  return true;
}

bool NativeDockProgressIndicator_DrawRect(NativeDockProgressIndicator* indicator, const NativeDockRect* dirty,
                                          const NativeDockPainterVptr* painter, void* context) {
  Debug_CheckPointer(indicator);
  Debug_CheckPointer(dirty);
  Debug_CheckPointer(painter);
  NativeDockRect bounds = NativeDockProgressIndicator_Bounds(indicator);
  // The save here pairs with the restore at the end, so the clip to dirty does not outlast this
  // call.
  painter->SaveState(context);
  painter->ClipToRect(context, dirty);
  NativeDockProgressIndicator_DrawBackground(indicator, painter, context);
  if (indicator->Indeterminate) {
    // Stripes start at minus the animation frame and step by 20 while x is below the width. With
    // frame 5 and width 128 they start at -5, 15, 35, 55, 75, 95 and 115: seven stripes.
    for (double x = -indicator->AnimationFrame; x < bounds.width; x += kNativeDockStripePeriod) {
      NativeDockProgressIndicator_DrawIndeterminateBlock(indicator, painter, context, x);
    }
  } else {
    // Progress 50 on a 128-wide indicator gives fraction 0.5 and a bar 0.5 * 122 = 61 points wide,
    // starting at x 3.
    float fraction = static_cast<float>(indicator->Progress) / 100.0f;
    NativeDockRect bar = {bounds.x + kBarInset, bounds.y + kBarInset, fraction * (bounds.width - 2 * kBarInset),
                          bounds.height - 2 * kBarInset};
    painter->FillRects(context, &bar, &indicator->BarColor, 1);
  }
  painter->RestoreState(context);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Tile view
// ---------------------------------------------------------------------------------------------

bool NativeDockTileView_Init(NativeDockTileView** out, int32_t width, int32_t height) {
  Debug_CheckPointer(out);
  NativeDockTileView* view = NativeDock_New<NativeDockTileView>();
  // The indicator spans the tile's width at the origin, and it holds progress 0 and no stripes.
  // The view itself starts in the no-bar state -2.
  NativeDockRect frame = {0, 0, static_cast<double>(width), kNativeDockIndicatorHeight};
  NativeDockProgressIndicator_InitWithFrame(&view->ProgressIndicator, &frame);
  NativeDockProgressIndicator_SetIndeterminate(view->ProgressIndicator, false);
  NativeDockProgressIndicator_SetProgress(view->ProgressIndicator, 0);
  view->OverlayImage = nullptr;
  view->Progress = kProgressNone;
  view->Indeterminate = 0;
  view->Dirty = 0;
  // Starting the clock now means the first Refresh can redraw only after 0.125 s.
  view->LastUpdateTime = NativeUI_GetCurrentTime();
  view->Width = width;
  view->Height = height;
  *out = view;
  return true;
}

bool NativeDockTileView_Dealloc(NativeDockTileView** view) {
  Debug_CheckPointer(view);
  if (*view == nullptr) return true;
  // Setting the overlay to null releases the view's reference before the view's memory is freed.
  NativeDockTileView_SetOverlayImage(*view, nullptr);
  NativeDockProgressIndicator_Dealloc(&(*view)->ProgressIndicator);
  NativeDock_Free(*view);
  *view = nullptr;
  return true;
}

bool NativeDockTileView_SetProgress(NativeDockTileView* view, int32_t value) {
  Debug_CheckPointer(view);
  if (value < kProgressNone || value > kProgressFull) return false;
  // Repeating the current value returns before Dirty is set, so it causes no redraw.
  if (value == view->Progress) return true;
  view->Progress = value;
  // With -2 the indicator keeps its last progress value, but the tile's DrawRect skips the
  // indicator entirely for -2.
  if (value == kProgressNone) {
    NativeDockTileView_SetIndeterminate(view, false);
  } else if (value == kProgressIndeterminate) {
    NativeDockTileView_SetIndeterminate(view, true);
  } else {
    NativeDockTileView_SetIndeterminate(view, false);
    NativeDockProgressIndicator_SetProgress(view->ProgressIndicator, value);
  }
  view->Dirty = 1;
  return true;
}

int32_t NativeDockTileView_Progress(NativeDockTileView* view) {
  Debug_CheckPointer(view);
  return view->Progress;
}

bool NativeDockTileView_SetIndeterminate(NativeDockTileView* view, bool flag) {
  Debug_CheckPointer(view);
  // SetIndeterminate never marks the view dirty; SetProgress does that after calling it.
  if ((view->Indeterminate != 0) == flag) return true;
  view->Indeterminate = flag ? 1 : 0;
  NativeDockProgressIndicator_SetIndeterminate(view->ProgressIndicator, flag);
  return true;
}

bool NativeDockTileView_Indeterminate(NativeDockTileView* view) {
  Debug_CheckPointer(view);
  return view->Indeterminate != 0;
}

bool NativeDockTileView_SetDirty(NativeDockTileView* view, bool dirty) {
  Debug_CheckPointer(view);
  // SetDirty forces a redraw at the next due Refresh. SetOverlayImage does not mark the view dirty
  // itself.
  view->Dirty = dirty ? 1 : 0;
  return true;
}

bool NativeDockTileView_Dirty(NativeDockTileView* view) {
  Debug_CheckPointer(view);
  return view->Dirty != 0;
}

bool NativeDockTileView_SetOverlayImage(NativeDockTileView* view, NativeImage image) {
  Debug_CheckPointer(view);
  // Setting the image already held returns early, so the reference count is left unchanged.
  if (image == view->OverlayImage) return true;
  const NativeUIBackend* backend = NativeUI_Backend();
  // The new image is held before the old one goes, in case both are the same underneath.
  NativeImage held = image != nullptr ? backend->RetainImage(image) : nullptr;
  if (view->OverlayImage != nullptr) backend->ReleaseImage(view->OverlayImage);
  view->OverlayImage = held;
  return true;
}

NativeImage NativeDockTileView_OverlayImage(NativeDockTileView* view) {
  Debug_CheckPointer(view);
  return view->OverlayImage;
}

bool NativeDockTileView_Refresh(NativeDockTileView* view) {
  Debug_CheckPointer(view);
  double now = NativeUI_GetCurrentTime();
  // Both times come from a millisecond clock: counting in whole milliseconds keeps 1.15 - 1.0 from
  // coming out a hair short of 0.15 and losing a frame, or an interval that is due from waiting.
  int64_t elapsedMs = std::llround((now - view->LastUpdateTime) * 1000.0);
  // Before the interval has passed, nothing moves: the stripes wait, and a dirty view stays dirty
  // for a later Refresh.
  if (elapsedMs < std::llround(kNativeDockRefreshInterval * 1000.0)) return true;
  if (view->Indeterminate) {
    // The stripes move at 20 frames per second of elapsed time, but at most 5 frames per redraw.
    int64_t frames = elapsedMs * kNativeDockFramesPerSecond / 1000;
    int32_t steps = static_cast<int32_t>(std::min<int64_t>(frames, kNativeDockMaxFramesPerRefresh));
    NativeDockProgressIndicator* indicator = view->ProgressIndicator;
    NativeDockProgressIndicator_SetAnimationFrame(indicator, indicator->AnimationFrame + steps);
    // Dirty is set on every due Refresh while stripes show, so they redraw about every 0.125 s.
    view->Dirty = 1;
  }
  if (view->Dirty) {
    // LastUpdateTime moves only on a redraw. After a long idle the elapsed time is large, and the
    // cap of 5 keeps the stripes from jumping.
    view->LastUpdateTime = now;
    NativeUI_Backend()->TileDisplay(view, NativeUI_GetApplicationIcon());
    // Dirty is cleared only after the back end has been asked to display.
    view->Dirty = 0;
  }
  return true;
}

bool NativeDockTileView_DrawRect(NativeDockTileView* view, NativeImage applicationIcon,
                                 const NativeDockPainterVptr* painter, void* context) {
  Debug_CheckPointer(view);
  Debug_CheckPointer(painter);
  double width = view->Width;
  double height = view->Height;
  if (applicationIcon != nullptr) {
    NativeDockRect whole = {0, 0, width, height};
    painter->DrawImage(context, applicationIcon, &whole);
  }
  if (view->OverlayImage != nullptr) {
    // The overlay covers the half-width, half-height rect at the far corner: a 128x128 tile gives
    // (64, 64, 64, 64), the upper right quarter with the origin at the bottom left.
    NativeDockRect quarter = {width - width / 2, height - height / 2, width / 2, height / 2};
    painter->DrawImage(context, view->OverlayImage, &quarter);
  }
  // -1 draws stripes and 0 to 100 draws a bar; -2 draws no indicator.
  if (view->Progress >= kProgressIndeterminate) {
    NativeDockRect bounds = NativeDockProgressIndicator_Bounds(view->ProgressIndicator);
    // The whole of the indicator's bounds is passed as the dirty rect. It is drawn at the origin,
    // so it lies along the tile's bottom edge.
    NativeDockProgressIndicator_DrawRect(view->ProgressIndicator, &bounds, painter, context);
  }
  return true;
}
