// The meter tree: byte counts added up the parent chain, per-interval bandwidth figures, and a
// credit of bytes per meter with a limit, refilled once per second and capped at 1.05 seconds' worth.
// One reader/writer lock guards the whole tree; grants, reports and the periodic work take it
// exclusively, the bandwidth queries shared.
#include "core/meter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <list>

#include "core/core-class.h"
#include "core/core.h"
#include "core/linux/critsection.h"
#include "core/thread.h"

struct MeterStruct {
  ClassHeader header;
  MeterStruct* parent;
  std::atomic<int64_t> overallUsage;
  std::atomic<int64_t> intervalBytes;
  std::atomic<int32_t> granted;  // the size handed out by the last grant; 0 when no limit applied to it
  int32_t credit;   // bytes still allowed before the next accrual
  std::atomic<int32_t> limit;  // own limit in bytes per second; 0 or less: none
  std::atomic<int64_t> currentBandwidth;
  std::atomic<int64_t> maxBandwidth;
  std::atomic<double> intervalStart;
  std::list<MeterStruct*> children;  // in the order they were attached
  std::list<MeterStruct*>::iterator positionInParent;
  std::atomic<bool> verbose;
};

namespace {

constexpr int32_t kNoLimit = -1;
constexpr int32_t kSmallestLimit = 1024;
// Both factors are single-precision constants: a limit of 100000 caps at 104999, and the final
// figure of a short transfer divides by 0.10000000149011612 seconds.
constexpr float kCreditCapFactor = 1.05f;
constexpr float kFinalMinimumSeconds = 0.1f;
constexpr double kProcessPeriodSeconds = 1.0;

struct MeterTree {
  Meter root;
  SharedMutex lock;
  double lastCalculation;
  double lastAccrual;
};

std::atomic<MeterTree*> g_meter{nullptr};
// Meters with a limit of their own. While there is none, grants need no lock: nothing can limit.
std::atomic<int32_t> g_limited_meters{0};

MeterStruct* Meter_Self(void* handle) {
  return Class_CheckTagAs<MeterStruct>(handle, kMeterTag, __FILE__, __LINE__);
}

MeterTree* Meter_Tree() {
  MeterTree* tree = g_meter.load();
  Debug_CheckPointer(tree);
  return tree;
}

// The tree lock for a scope. Before Meter_Init and after Meter_Remove (single-threaded start and
// end of the process, when owners free their last meters) there is no tree and nothing to lock.
class TreeLock {
 public:
  explicit TreeLock(bool exclusive) : exclusive_(exclusive) {
    MeterTree* tree = g_meter.load();
    lock_ = tree != nullptr ? tree->lock : nullptr;
    if (lock_ == nullptr) return;
    if (exclusive_) {
      SharedMutex_Lock(lock_);
    } else {
      SharedMutex_LockShared(lock_);
    }
  }
  ~TreeLock() {
    if (lock_ == nullptr) return;
    if (exclusive_) {
      SharedMutex_Unlock(lock_);
    } else {
      SharedMutex_UnlockShared(lock_);
    }
  }
  TreeLock(const TreeLock&) = delete;
  TreeLock& operator=(const TreeLock&) = delete;

 private:
  bool exclusive_;
  SharedMutex lock_ = nullptr;
};

int32_t ClampToInt32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// Every change of a meter's own limit goes through here, so the count of limited meters stays right.
void SetOwnLimit(MeterStruct* self, int32_t limit) {
  int32_t old = self->limit.exchange(limit);
  if (old <= 0 && limit > 0) g_limited_meters.fetch_add(1);
  if (old > 0 && limit <= 0) g_limited_meters.fetch_sub(1);
}

// The most credit a meter may hold: its limit times the single-precision 1.05, cut to an integer.
int64_t CreditCap(int32_t limit) {
  return static_cast<int64_t>(static_cast<double>(limit) * static_cast<double>(kCreditCapFactor));
}

// Any limit of 0 or less above means no limit from there, so the meter's own limit applies.
int32_t EffectiveLimit(const MeterStruct* self) {
  int32_t own = self->limit.load(std::memory_order_relaxed);
  if (self->parent == nullptr) return own;
  int32_t above = EffectiveLimit(self->parent);
  if (above <= 0) return own;
  if (own <= 0) return above;
  return std::min(above, own);
}

// The size the limited meters on the path allow, taken from the credit of every meter on it.
// Meters without a limit of their own give credit too; theirs only matters once a limit is set,
// which starts the credit afresh, so it is held from running past the 32-bit range.
int32_t TakeGrant(MeterStruct* self, int32_t size) {
  int32_t grant = size;
  for (MeterStruct* node = self; node != nullptr; node = node->parent) {
    int32_t limit = node->limit.load(std::memory_order_relaxed);
    if (limit > 0) grant = std::max(0, std::min({grant, node->credit, limit}));
  }
  for (MeterStruct* node = self; node != nullptr; node = node->parent) {
    node->credit = ClampToInt32(static_cast<int64_t>(node->credit) - grant);
  }
  return grant;
}

void Accrue(MeterStruct* self, double elapsed) {
  int32_t limit = self->limit.load(std::memory_order_relaxed);
  if (limit > 0) {
    int64_t accrued = static_cast<int64_t>(self->credit) + static_cast<int64_t>(std::floor(limit * elapsed));
    self->credit = ClampToInt32(std::min(accrued, CreditCap(limit)));
  }
  for (MeterStruct* child : self->children) Accrue(child, elapsed);
}

void Calculate(MeterStruct* self, double elapsed, double now) {
  int64_t current = static_cast<int64_t>(static_cast<double>(self->intervalBytes.load()) / elapsed);
  self->currentBandwidth = current;
  if (current > self->maxBandwidth) self->maxBandwidth = current;
  self->intervalBytes = 0;
  self->intervalStart = now;
  for (MeterStruct* child : self->children) Calculate(child, elapsed, now);
}

void ResetBelow(MeterStruct* self, bool limitToo, double now) {
  self->overallUsage = 0;
  self->currentBandwidth = 0;
  self->maxBandwidth = 0;
  if (limitToo) SetOwnLimit(self, kNoLimit);
  self->intervalStart = now;
  for (MeterStruct* child : self->children) ResetBelow(child, limitToo, now);
}

// Current bandwidth over the running interval, taking at least minimumElapsed as its length.
void UpdateBandwidth(MeterStruct* self, double minimumElapsed) {
  double elapsed = std::max(Thread_GetTime() - self->intervalStart.load(), minimumElapsed);
  if (elapsed <= 0) return;
  int64_t current = static_cast<int64_t>(static_cast<double>(self->intervalBytes.load()) / elapsed);
  self->currentBandwidth = current;
  if (current > self->maxBandwidth) self->maxBandwidth = current;
}

// Tree changes, under the exclusive lock.
void Unlink(MeterStruct* self) {
  if (self->parent == nullptr) return;
  self->parent->children.erase(self->positionInParent);
  self->parent = nullptr;
}

void Link(MeterStruct* self, MeterStruct* parent) {
  Unlink(self);
  if (parent == nullptr) return;
  self->parent = parent;
  self->positionInParent = parent->children.insert(parent->children.end(), self);
}

bool Meter_DeleteFunction(void** handle) { return Meter_Delete(reinterpret_cast<Meter*>(handle)); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The tree
// ---------------------------------------------------------------------------------------------

bool Meter_Init() {
  Debug_Assert(g_meter.load() == nullptr, "Meter already initialized");
  MeterTree* tree = new MeterTree();
  SharedMutex_Create(&tree->lock);
  Meter_Create(&tree->root);
  tree->lastCalculation = tree->lastAccrual = Thread_GetTime();
  g_meter = tree;
  return true;
}

bool Meter_Remove() {
  MeterTree* tree = g_meter.load();
  if (tree == nullptr) return true;
  Meter_Delete(&tree->root);
  g_meter = nullptr;
  SharedMutex_Delete(&tree->lock);
  delete tree;
  return true;
}

Meter Meter_RootHandle() { return Meter_Tree()->root; }

bool Meter_Process() {
  MeterTree* tree = Meter_Tree();
  double now = Thread_GetTime();
  if (now >= tree->lastCalculation + kProcessPeriodSeconds) {
    double elapsed = now - tree->lastCalculation;
    {
      core::ScopedExclusiveLock hold(tree->lock);
      Calculate(tree->root, elapsed, now);
    }
    tree->lastCalculation = now;
  }
  if (now >= tree->lastAccrual + kProcessPeriodSeconds) {
    double elapsed = now - tree->lastAccrual;
    {
      core::ScopedExclusiveLock hold(tree->lock);
      Accrue(tree->root, elapsed);
    }
    tree->lastAccrual = now;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------------------------

bool Meter_Create(Meter* out) {
  Debug_CheckPointer(out);
  MeterStruct* self = Class_Create(MeterStruct, kMeterTag, Meter_DeleteFunction, kClassCreateTracked);
  self->limit = kNoLimit;
  self->intervalStart = Thread_GetTime();
  *out = self;
  return true;
}

bool Meter_Delete(Meter* handle) {
  Debug_CheckPointer(handle);
  MeterStruct* self = Meter_Self(*handle);
  {
    TreeLock hold(true);
    while (!self->children.empty()) Unlink(self->children.front());
    Unlink(self);
    SetOwnLimit(self, kNoLimit);
  }
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

Meter Meter_AddRef(Meter meter) { return Class_AddRef(Meter_Self(meter)); }

int32_t Meter_Release(Meter* handle) {
  Debug_CheckPointer(handle);
  if (*handle != nullptr) Meter_Self(*handle);
  return Class_Release(handle);
}

bool Meter_GetInstanceId(Meter meter, char* buffer, int32_t length) {
  MeterStruct* self = Meter_Self(meter);
  Debug_CheckPointer(buffer);
  if (length > 0) memcpy(buffer, self->header.InstanceId, static_cast<size_t>(std::min(length, kInstanceIdSize)));
  return true;
}

bool Meter_SetParentHandle(Meter meter, Meter parent) {
  MeterStruct* self = Meter_Self(meter);
  MeterStruct* newParent = parent != nullptr ? Meter_Self(parent) : nullptr;
  TreeLock hold(true);
  Link(self, newParent);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Grants and reports
// ---------------------------------------------------------------------------------------------

bool Meter_Limit(Meter meter, int32_t* size) {
  MeterStruct* self = Meter_Self(meter);
  Debug_CheckPointer(size);
  if (*size <= 0) return false;
  if (g_limited_meters.load() == 0) {
    self->granted = 0;
    return true;
  }
  TreeLock hold(true);
  if (EffectiveLimit(self) <= 0) {
    self->granted = 0;
    return true;
  }
  int32_t grant = TakeGrant(self, *size);
  self->granted.store(grant);
  *size = grant;
  return grant > 0;
}

bool Meter_Report(Meter meter, int32_t size) {
  MeterStruct* self = Meter_Self(meter);
  // Only giving credit back changes the tree's state; counting is atomic and needs the chain kept
  // still, which the shared side of the lock does.
  bool granted = self->granted.load() > 0;
  TreeLock hold(granted);
  if (granted && self->granted > 0 && size < self->granted) {
    int64_t rest = static_cast<int64_t>(self->granted) - std::max(size, 0);
    for (MeterStruct* node = self; node != nullptr; node = node->parent) {
      int32_t limit = node->limit.load(std::memory_order_relaxed);
      if (limit > 0) node->credit = ClampToInt32(std::min(node->credit + rest, CreditCap(limit)));
    }
    self->granted = 0;
  }
  if (size <= 0) return true;
  for (MeterStruct* node = self; node != nullptr; node = node->parent) {
    int64_t overall = node->overallUsage.fetch_add(size) + size;
    node->intervalBytes.fetch_add(size);
    if (node->verbose.load(std::memory_order_relaxed)) {
      Log_Debug("Meter 0x%p reported %d bytes, counted overall %d bytes", static_cast<void*>(node), size,
                static_cast<int32_t>(overall));
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Figures and settings
// ---------------------------------------------------------------------------------------------

bool Meter_Update(Meter meter) {
  UpdateBandwidth(Meter_Self(meter), 0.0);
  return true;
}

bool Meter_UpdateFinal(Meter meter) {
  UpdateBandwidth(Meter_Self(meter), static_cast<double>(kFinalMinimumSeconds));
  return true;
}

bool Meter_Reset(Meter meter) {
  MeterStruct* self = Meter_Self(meter);
  TreeLock hold(true);
  ResetBelow(self, true, Thread_GetTime());
  return true;
}

bool Meter_ResetCounters(Meter meter) {
  MeterStruct* self = Meter_Self(meter);
  TreeLock hold(true);
  ResetBelow(self, false, Thread_GetTime());
  return true;
}

bool Meter_GetOverallUsage(Meter meter, int64_t* bytes) {
  MeterStruct* self = Meter_Self(meter);
  Debug_CheckPointer(bytes);
  *bytes = self->overallUsage.load();
  return true;
}

bool Meter_GetCurrentBandwidth(Meter meter, int64_t* bytesPerSecond) {
  MeterStruct* self = Meter_Self(meter);
  Debug_CheckPointer(bytesPerSecond);
  TreeLock hold(false);
  *bytesPerSecond = self->currentBandwidth.load();
  return true;
}

bool Meter_GetMaxBandwidth(Meter meter, int64_t* bytesPerSecond) {
  MeterStruct* self = Meter_Self(meter);
  Debug_CheckPointer(bytesPerSecond);
  TreeLock hold(false);
  *bytesPerSecond = self->maxBandwidth.load();
  return true;
}

bool Meter_GetLimitBandwidth(Meter meter, int32_t* bytesPerSecond) {
  MeterStruct* self = Meter_Self(meter);
  Debug_CheckPointer(bytesPerSecond);
  TreeLock hold(false);
  *bytesPerSecond = EffectiveLimit(self);
  return true;
}

bool Meter_SetLimitBandwidth(Meter meter, int32_t bytesPerSecond) {
  MeterStruct* self = Meter_Self(meter);
  int32_t limit = bytesPerSecond < 0 ? bytesPerSecond : std::max(bytesPerSecond, kSmallestLimit);
  if (self->limit.load() == limit) return true;
  TreeLock hold(true);
  SetOwnLimit(self, limit);
  self->credit = 0;
  if (limit > 0) Accrue(self, 1.0);
  return true;
}

bool Meter_SetVerbose(Meter meter, bool on) {
  Meter_Self(meter)->verbose = on;
  return true;
}
