// Tests of the locks (recursive critical sections, shared mutexes) and of signals.
#include "core/linux/critsection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/linux/platform.h"
#include "core/linux/signal.h"
#include "tests/core/test-support.h"

namespace {

// Long enough that only a broken signal would run out; the tests assert outcomes, not times.
// The 999 ms part makes the deadline's nanoseconds carry into the seconds on nearly every call.
constexpr int32_t kGenerousWaitMs = 19999;
// Time given to another thread to get ahead if it wrongly could.
constexpr int32_t kSettleMs = 50;

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override { TestCore_Init(); }
};

// ---------------------------------------------------------------------------------------------
// Critical sections

TEST_F(LockTest, CriticalSectionIsRecursiveAndBlocksOthersUntilTheLastUnlock) {
  // Start from null so that Create has to fill the handle in; the ASSERTs stop the test early if
  // there is no valid lock to work with.
  CriticalSection lock = nullptr;
  ASSERT_TRUE(CriticalSection_Create(&lock));
  ASSERT_TRUE(CriticalSection_ValidHandle(lock));
  // Two locks from the same thread both succeed, so the hold count is now 2. A lock that was not
  // recursive would hang on the second call.
  EXPECT_TRUE(CriticalSection_Lock(lock));
  EXPECT_TRUE(CriticalSection_Lock(lock));  // the same thread again

  std::atomic<bool> otherHasIt{false};
  // The other thread blocks in Lock until the main thread has released both of its holds.
  // otherHasIt records when it got through.
  std::thread other([&] {
    CriticalSection_Lock(lock);
    otherHasIt = true;
    CriticalSection_Unlock(lock);
  });
  // The first unlock takes the count from 2 down to 1. The main thread still owns the lock, so the
  // other thread has to stay blocked.
  EXPECT_TRUE(CriticalSection_Unlock(lock));
  // This gives the other thread kSettleMs to get in, which it could do if a single unlock wrongly
  // freed the lock.
  Platform_SleepMS(kSettleMs);
  EXPECT_FALSE(otherHasIt);  // still held once
  // The second unlock brings the count to 0 and lets the waiting thread in. join then waits for
  // that thread to lock, set the flag and unlock.
  EXPECT_TRUE(CriticalSection_Unlock(lock));
  other.join();
  EXPECT_TRUE(otherHasIt);

  // Delete also sets the caller's handle back to null.
  EXPECT_TRUE(CriticalSection_Delete(&lock));
  EXPECT_EQ(lock, nullptr);
}

// Eight threads each add 1 to an unguarded int64 2000 times under the lock. Any lost update would
// leave the total below 8 * 2000 = 16000.
TEST_F(LockTest, CriticalSectionProtectsACounter) {
  CriticalSection lock = nullptr;
  CriticalSection_Create(&lock);
  int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int index = 0; index < 8; ++index) {
    threads.emplace_back([&] {
      for (int round = 0; round < 2000; ++round) {
        // Each round takes the lock twice to check recursion under contention. The two scoped
        // holds release in reverse order at the end of the round.
        core::ScopedCriticalSection hold(lock);
        core::ScopedCriticalSection again(lock);
        ++counter;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, 8 * 2000);
  CriticalSection_Delete(&lock);
}

// Null out-pointers and null handles are refused with false instead of aborting. Each kind of
// handle is also refused by the other kind's functions.
TEST_F(LockTest, InvalidHandlesAreRefusedAndLeftAlone) {
  EXPECT_FALSE(CriticalSection_Create(nullptr));
  EXPECT_FALSE(SharedMutex_Create(nullptr));
  EXPECT_FALSE(CriticalSection_Delete(nullptr));
  EXPECT_FALSE(SharedMutex_Delete(nullptr));
  CriticalSection noSection = nullptr;
  // A pointer to a null handle is refused in the same way as a null pointer.
  EXPECT_FALSE(CriticalSection_Delete(&noSection));
  EXPECT_FALSE(CriticalSection_ValidHandle(nullptr));

  SharedMutex shared = nullptr;
  ASSERT_TRUE(SharedMutex_Create(&shared));
  // A shared mutex is passed off as a critical section. The validity check has to tell the two
  // kinds apart, the failed Delete must leave the pointer unchanged, and the mutex has to keep
  // working.
  CriticalSection disguised = reinterpret_cast<CriticalSection>(shared);
  EXPECT_FALSE(CriticalSection_ValidHandle(disguised));
  EXPECT_FALSE(CriticalSection_Delete(&disguised));
  EXPECT_EQ(disguised, reinterpret_cast<CriticalSection>(shared));
  EXPECT_TRUE(SharedMutex_ValidHandle(shared));
  EXPECT_TRUE(SharedMutex_Lock(shared));  // still a working lock
  EXPECT_TRUE(SharedMutex_Unlock(shared));

  CriticalSection section = nullptr;
  CriticalSection_Create(&section);
  // The same check the other way round: a critical section passed as a shared mutex is refused and
  // stays a valid critical section.
  SharedMutex disguisedSection = reinterpret_cast<SharedMutex>(section);
  EXPECT_FALSE(SharedMutex_ValidHandle(disguisedSection));
  EXPECT_FALSE(SharedMutex_Delete(&disguisedSection));
  EXPECT_TRUE(CriticalSection_ValidHandle(section));

  EXPECT_TRUE(SharedMutex_Delete(&shared));
  EXPECT_EQ(shared, nullptr);
  EXPECT_TRUE(CriticalSection_Delete(&section));
}

// This is a plain TEST, so the core is set up by hand. EXPECT_DEATH runs each statement in a child
// process and matches the abort message against the pattern.
TEST(LockDeathTest, LockingAnotherKindAborts) {
  TestCore_Init();
  SharedMutex shared = nullptr;
  SharedMutex_Create(&shared);
  // Locking a shared mutex through the critical-section call aborts with a class-mismatch message
  // that quotes the expected and the found values. ValidHandle and Delete, by contrast, only
  // return false for the same handle.
  EXPECT_DEATH(CriticalSection_Lock(reinterpret_cast<CriticalSection>(shared)),
               "Class mismatch pointer \\(0x.*: expected 0xff945dbc but was 0xb9ff5864\\)");
  // A null handle makes Lock abort, while Delete and ValidHandle with null just return false.
  EXPECT_DEATH(CriticalSection_Lock(nullptr), "Pointer is NULL");
  SharedMutex_Delete(&shared);
}

// ---------------------------------------------------------------------------------------------
// Shared mutexes

TEST_F(LockTest, ReadersShareTheLock) {
  SharedMutex lock = nullptr;
  SharedMutex_Create(&lock);
  Signal firstIn = nullptr;
  Signal secondIn = nullptr;
  // Both signals start reset and in manual-reset mode, so once a reader sets its signal it stays
  // set for the other reader's wait.
  Signal_Create(&firstIn);
  Signal_Create(&secondIn);
  bool firstSawSecond = false;
  bool secondSawFirst = false;
  // Each reader holds the lock until it sees the other inside too: only shared holding lets
  // both get there.
  std::thread first([&] {
    core::ScopedSharedLock hold(lock);
    Signal_Set(firstIn, true);
    // If holding were exclusive, the second reader could only enter after the first one timed out
    // and left. firstSawSecond would then stay false.
    Signal_Wait(secondIn, &firstSawSecond, kGenerousWaitMs);
  });
  std::thread second([&] {
    core::ScopedSharedLock hold(lock);
    Signal_Set(secondIn, true);
    Signal_Wait(firstIn, &secondSawFirst, kGenerousWaitMs);
  });
  first.join();
  second.join();
  EXPECT_TRUE(firstSawSecond);
  EXPECT_TRUE(secondSawFirst);
  Signal_Delete(&firstIn);
  Signal_Delete(&secondIn);
  SharedMutex_Delete(&lock);
}

TEST_F(LockTest, WriterExcludesReaders) {
  SharedMutex lock = nullptr;
  SharedMutex_Create(&lock);
  // The main thread holds the lock exclusively, so a reader asking for shared access has to wait
  // until it is released.
  EXPECT_TRUE(SharedMutex_Lock(lock));
  std::atomic<bool> readerIn{false};
  std::thread reader([&] {
    SharedMutex_LockShared(lock);
    readerIn = true;
    SharedMutex_UnlockShared(lock);
  });
  Platform_SleepMS(kSettleMs);
  EXPECT_FALSE(readerIn);
  // Releasing the exclusive hold lets the blocked reader in; join waits for it to finish.
  EXPECT_TRUE(SharedMutex_Unlock(lock));
  reader.join();
  EXPECT_TRUE(readerIn);
  SharedMutex_Delete(&lock);
}

// Four writers raise both counters together under the exclusive lock while four readers compare
// them under the shared lock. A reader that could run in the middle of a write would see left one
// ahead of right.
TEST_F(LockTest, WritersAndReadersKeepAConsistentPair) {
  SharedMutex lock = nullptr;
  SharedMutex_Create(&lock);
  int64_t left = 0;
  int64_t right = 0;
  std::atomic<int32_t> mismatches{0};
  std::vector<std::thread> threads;
  for (int index = 0; index < 4; ++index) {
    threads.emplace_back([&] {
      for (int round = 0; round < 2000; ++round) {
        core::ScopedExclusiveLock hold(lock);
        ++left;
        ++right;
      }
    });
    threads.emplace_back([&] {
      for (int round = 0; round < 2000; ++round) {
        core::ScopedSharedLock hold(lock);
        if (left != right) ++mismatches;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, 0);
  // 4 writers times 2000 rounds gives 8000.
  EXPECT_EQ(left, 4 * 2000);
  SharedMutex_Delete(&lock);
}

// ---------------------------------------------------------------------------------------------
// Signals

class SignalTest : public ::testing::Test {
 protected:
  // Each test gets a fresh signal of its own. The ASSERT stops the test if the signal cannot be
  // created.
  void SetUp() override {
    TestCore_Init();
    ASSERT_TRUE(Signal_Create(&signal_));
  }
  void TearDown() override {
    // Delete must succeed and null the member. Every signal test joins its threads before this
    // point is reached.
    EXPECT_TRUE(Signal_Delete(&signal_));
    EXPECT_EQ(signal_, nullptr);
  }
  Signal signal_ = nullptr;

  // Threads that each wait on the signal without limit and count themselves when they took it.
  std::vector<std::thread> StartWaiters(int count, std::atomic<int32_t>* released) {
    std::vector<std::thread> waiters;
    for (int index = 0; index < count; ++index) {
      // The lambda captures this and the counter pointer by value, so it stays valid after
      // StartWaiters returns. The caller owns the returned threads and must join them, because
      // std::thread terminates the program if it is destroyed while still joinable.
      waiters.emplace_back([this, released] {
        bool signaled = false;
        // A timeout of -1 waits without limit. signaled tells whether the wait ended by taking the
        // signal.
        Signal_Wait(signal_, &signaled, -1);
        if (signaled) ++*released;
      });
    }
    return waiters;
  }
};

// The outputs start true, so a new signal that really is reset and manual must actively write
// false into both.
TEST_F(SignalTest, StartsResetAndManual) {
  bool set = true;
  bool autoReset = true;
  EXPECT_TRUE(Signal_Get(signal_, &set));
  EXPECT_FALSE(set);
  EXPECT_TRUE(Signal_GetAutoReset(signal_, &autoReset));
  EXPECT_FALSE(autoReset);
  EXPECT_TRUE(Signal_SetAutoReset(signal_, true));
  EXPECT_TRUE(Signal_GetAutoReset(signal_, &autoReset));
  EXPECT_TRUE(autoReset);
}

// Each row is one mode and state: setFirst is the state before a zero-timeout wait, signaled is
// the expected wait result, and setAfter is the expected state afterwards.
struct PollCase {
  const char* label;
  bool autoReset;
  bool setFirst;
  bool signaled;
  bool setAfter;
};

// A timeout of 0 only polls. With auto reset a set signal is taken and left reset; with manual
// reset it is reported and stays set.
TEST_F(SignalTest, WaitWithTimeoutZeroOnlyTests) {
  const PollCase cases[] = {
      {"manual, reset", false, false, false, false},
      {"manual, set stays set", false, true, true, true},
      {"auto, reset", true, false, false, false},
      {"auto, set is taken", true, true, true, false},
  };
  for (const PollCase& c : cases) {
    SCOPED_TRACE(c.label);
    Signal_SetAutoReset(signal_, c.autoReset);
    Signal_Set(signal_, c.setFirst);
    // Outputs are seeded with the opposite of the expected value, so an output the call never
    // wrote fails the check.
    bool signaled = !c.signaled;
    EXPECT_TRUE(Signal_Wait(signal_, &signaled, 0));
    EXPECT_EQ(signaled, c.signaled);
    bool set = !c.setAfter;
    Signal_Get(signal_, &set);
    EXPECT_EQ(set, c.setAfter);
    // Each row ends with a reset, so the next row starts from a known state.
    Signal_Set(signal_, false);
  }
}

TEST_F(SignalTest, TimedWaitOnAResetSignalRunsOut) {
  bool signaled = true;
  // A wait that runs out still returns true for a successful call but reports signaled false. The
  // 1 ms auto-reset wait covers the shortest nonzero timeout.
  EXPECT_TRUE(Signal_Wait(signal_, &signaled, 30));
  EXPECT_FALSE(signaled);
  Signal_SetAutoReset(signal_, true);
  signaled = true;
  EXPECT_TRUE(Signal_Wait(signal_, &signaled, 1));
  EXPECT_FALSE(signaled);
}

TEST_F(SignalTest, SetFromAnotherThreadWakesATimedWait) {
  bool signaled = false;
  bool result = false;
  // The waiter is most likely blocked by the time Set arrives kSettleMs later. result and signaled
  // both being true shows that a timed wait is woken rather than left to expire.
  std::thread waiter([&] { result = Signal_Wait(signal_, &signaled, kGenerousWaitMs); });
  Platform_SleepMS(kSettleMs);
  Signal_Set(signal_, true);
  waiter.join();
  EXPECT_TRUE(result);
  EXPECT_TRUE(signaled);
}

TEST_F(SignalTest, ManualSetReleasesEveryWaiterUntilReset) {
  constexpr int kWaiters = 3;
  std::atomic<int32_t> released{0};
  std::vector<std::thread> waiters = StartWaiters(kWaiters, &released);
  Platform_SleepMS(kSettleMs);
  // No waiter may get past a reset signal before it is set.
  EXPECT_EQ(released, 0);
  // One manual set wakes all three waiters, and the signal stays set for them all.
  Signal_Set(signal_, true);
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(released, kWaiters);

  bool signaled = false;
  // Even an unlimited wait returns at once while a manual signal is set; only an explicit reset
  // clears it.
  EXPECT_TRUE(Signal_Wait(signal_, &signaled, -1));  // returns at once while set
  EXPECT_TRUE(signaled);
  Signal_Set(signal_, false);
  EXPECT_TRUE(Signal_Wait(signal_, &signaled, 0));
  EXPECT_FALSE(signaled);
}

TEST_F(SignalTest, AutoResetReleasesOneWaiterPerSet) {
  constexpr int kWaiters = 3;
  // With auto reset, each Set lets exactly one waiter through and resets the signal, while the
  // rest stay blocked for the next Set.
  Signal_SetAutoReset(signal_, true);
  std::atomic<int32_t> released{0};
  std::vector<std::thread> waiters = StartWaiters(kWaiters, &released);
  Platform_SleepMS(kSettleMs);
  // Each round spins until this set's waiter has counted itself. It then settles so that a second
  // waiter has time to slip through if it wrongly could.
  for (int set = 1; set <= kWaiters; ++set) {
    Signal_Set(signal_, true);
    while (released < set) Platform_Yield();
    Platform_SleepMS(kSettleMs);
    EXPECT_EQ(released, set);  // the others keep waiting
    bool stillSet = true;
    Signal_Get(signal_, &stillSet);
    EXPECT_FALSE(stillSet);  // the waiter took it
  }
  // After kWaiters sets every waiter has been released, so all the joins end.
  for (std::thread& waiter : waiters) waiter.join();
}

TEST_F(SignalTest, AutoResetHandsEachSetToExactlyOneTimedWaiter) {
  // Waiters with short timeouts keep coming and going while sets arrive; every set must be taken
  // exactly once, even when it lands just as a wait times out.
  Signal_SetAutoReset(signal_, true);
  constexpr int kSets = 200;
  std::atomic<int32_t> taken{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> waiters;
  // Three waiters loop on 1 ms timeouts, so their waits often expire just as a Set arrives.
  for (int index = 0; index < 3; ++index) {
    waiters.emplace_back([&] {
      while (!stop) {
        bool signaled = false;
        Signal_Wait(signal_, &signaled, 1);
        if (signaled) ++taken;
      }
    });
  }
  // Each Set is followed by a spin until taken catches up, so at most one set is pending at a
  // time. A lost set would spin here forever, and a set taken twice would push taken past kSets.
  for (int set = 1; set <= kSets; ++set) {
    Signal_Set(signal_, true);
    while (taken < set) Platform_Yield();
  }
  // stop is raised only after all sets are taken, so no later wait can take anything. Each waiter
  // leaves after its current 1 ms wait.
  stop = true;
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(taken, kSets);
}

// Unlike the lock calls, these signal calls abort on a null handle or null pointer instead of
// returning false. That includes Delete given a pointer to a null handle.
TEST(SignalDeathTest, NullSignalsAbort) {
  TestCore_Init();
  EXPECT_DEATH(Signal_Create(nullptr), "Pointer is NULL");
  EXPECT_DEATH(Signal_Delete(nullptr), "Pointer is NULL");
  Signal none = nullptr;
  EXPECT_DEATH(Signal_Delete(&none), "Pointer is NULL");
  EXPECT_DEATH(Signal_Set(nullptr, true), "Pointer is NULL");
  bool flag = false;
  EXPECT_DEATH(Signal_Wait(nullptr, &flag, 0), "Pointer is NULL");
  EXPECT_DEATH(Signal_SetAutoReset(nullptr, true), "Pointer is NULL");
  EXPECT_DEATH(Signal_GetAutoReset(nullptr, &flag), "Pointer is NULL");
}

}  // namespace
