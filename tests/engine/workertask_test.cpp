// Tests of worker tasks: the work on a thread named "WorkerTask" and its completion on the main
// thread through the Global queue, a start that refuses, cancel with and without the type's cancel
// callback, a completion dropped by delete, the join rule, a join that gives up on stuck work, and
// the error texts.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <semaphore>
#include <string>

#include "core/core.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "core/thread.h"
#include "engine/task.h"
#include "engine/workertask.h"
#include "tests/core/interop-test-support.h"
#include "tests/engine/engine-test-support.h"

namespace {

using enginetest::Drain;
using enginetest::SetArguments;
using enginetest::TaskTest;
using interoptest::LogCapture;

// Runs the main thread's queues until the condition holds; bounded, so a broken build fails
// instead of hanging.
template <typename Condition>
bool DrainUntil(Condition condition) {
  for (int pass = 0; pass < 6000; ++pass) {
    Drain();
    if (condition()) return true;
    Thread_Wait(10);
  }
  return condition();
}

// A task type as the task library writes one: its record, the worker and the four callbacks.
struct WorkerType {
  void* task = nullptr;
  void* worker = nullptr;
  bool startAnswer = true;
  bool handlesCancel = false;
  bool runWaitsForExit = false;  // the run polls its thread's exit signal; else it waits for release
  std::binary_semaphore release{0};
  std::atomic<bool> runDone{false};
  std::atomic<bool> sawExit{false};
  std::atomic<bool> stopRequested{false};
  std::atomic<int> runs{0};
  std::atomic<bool> exitAtRunStart{false};
  std::string runThreadName;
  int32_t runThreadId = 0;
  int32_t startThreadId = 0;
  int32_t completeThreadId = 0;
  int completes = 0;
  bool completedCancelled = false;

  static bool OnStart(void* worker, void* user) {
    auto* self = static_cast<WorkerType*>(user);
    self->startThreadId = Thread_GetCurrentId();
    if (!self->startAnswer) WorkerTask_RequireArgument(worker, "path");
    return self->startAnswer;
  }
  static bool OnRun(void* worker, void* user) {
    auto* self = static_cast<WorkerType*>(user);
    self->runs++;
    char name[32] = "";
    pthread_getname_np(pthread_self(), name, sizeof(name));
    self->runThreadName = name;
    self->runThreadId = Thread_GetCurrentId();
    self->exitAtRunStart = Thread_WaitForExit(0);
    if (self->runWaitsForExit) {
      for (int wait = 0; wait < 6000 && !self->stopRequested; ++wait)
        if (Thread_WaitForExit(10)) self->sawExit = true;
    } else {
      // Deaf to the exit signal: only the test ends this work.
      self->release.try_acquire_for(std::chrono::seconds(60));
    }
    WorkerTask_SetError(worker, "%s", "Tool_Error_Done");
    self->runDone = true;
    return true;
  }
  static bool OnCancel(void*, void* user) {
    auto* self = static_cast<WorkerType*>(user);
    self->stopRequested = true;
    return self->handlesCancel;
  }
  static bool OnComplete(void* worker, void* user) {
    auto* self = static_cast<WorkerType*>(user);
    self->completeThreadId = Thread_GetCurrentId();
    self->completes++;
    self->completedCancelled = Task_IsCancelled(self->task);
    if (self->completedCancelled) return true;
    char error[kWorkerTaskErrorSize] = "";
    if (WorkerTask_GetError(worker, error, sizeof(error))) {
      Task_AddError(self->task, "%s", error);
    } else {
      Task_SetProgress(self->task, 1);
    }
    Task_Complete(self->task, nullptr);
    return true;
  }

  void Bind(void* boundTask) {
    task = boundTask;
    ASSERT_TRUE(WorkerTask_Create(&worker));
    WorkerTask_SetTaskHandle(worker, task);
    WorkerTask_SetStartCallback(worker, this, OnStart);
    WorkerTask_SetRunCallback(worker, this, OnRun);
    WorkerTask_SetCancelCallback(worker, this, OnCancel);
    WorkerTask_SetCompleteCallback(worker, this, OnComplete);
  }
  void JoinAndDelete() {
    if (worker == nullptr) return;
    WorkerTask_Join(worker);
    WorkerTask_Delete(&worker);
  }
};

class WorkerTaskTest : public TaskTest {
 protected:
  void TearDown() override {
    type_.release.release();
    type_.stopRequested = true;
    type_.JoinAndDelete();
    WorkerTask_SetJoinTimeout(0);
    TaskTest::TearDown();
  }
  WorkerType type_;
};

TEST_F(WorkerTaskTest, StartRunsOnWorkerThreadAndCompletesOnMainThreadThroughTheQueue) {
  type_.Bind(task_);
  bool delayed = false;
  Task_GetDelayedCancel(task_, &delayed);
  EXPECT_TRUE(delayed) << "binding leaves the completion of a cancel to the worker";
  ASSERT_TRUE(Task_Start(task_));
  Drain();
  EXPECT_EQ(type_.startThreadId, Thread_GetMainId());
  EXPECT_TRUE(WorkerTask_GetRequireJoin(type_.worker));
  EXPECT_EQ(type_.completes, 0) << "the work is still running";

  type_.release.release();
  for (int wait = 0; wait < 6000 && !type_.runDone; ++wait) Thread_Wait(10);
  ASSERT_TRUE(type_.runDone);
  EXPECT_EQ(type_.completes, 0) << "the completion waits for the main thread's queue";
  ASSERT_TRUE(DrainUntil([&] { return type_.completes == 1; }));
  EXPECT_EQ(type_.runThreadName, "WorkerTask");
  EXPECT_NE(type_.runThreadId, Thread_GetMainId());
  EXPECT_EQ(type_.completeThreadId, Thread_GetMainId());
  EXPECT_TRUE(Task_HasError(task_, "Tool_Error_Done")) << "the error written on the worker thread reaches the task";
  ASSERT_TRUE(DrainUntil([&] { return Task_IsCompleted(task_); }));

  EXPECT_TRUE(WorkerTask_Join(type_.worker));
  EXPECT_FALSE(WorkerTask_GetRequireJoin(type_.worker));
  EXPECT_TRUE(WorkerTask_Delete(&type_.worker));
  EXPECT_EQ(type_.worker, nullptr);
}

TEST_F(WorkerTaskTest, StartAnsweringFalseCompletesAtOnceAndRunsNoThread) {
  LogCapture log;
  type_.startAnswer = false;
  type_.Bind(task_);
  Task_Start(task_);
  Drain();
  EXPECT_EQ(type_.completes, 1) << "completed within the start notification";
  EXPECT_EQ(type_.completeThreadId, Thread_GetMainId());
  EXPECT_EQ(type_.runs, 0);
  EXPECT_FALSE(WorkerTask_GetRequireJoin(type_.worker));
  EXPECT_TRUE(Task_HasError(task_, "Task_Error_MissingArg"));
  EXPECT_EQ(log.Count("path argument not defined"), 1);
  // No thread was started, so no join is needed before delete.
  EXPECT_TRUE(WorkerTask_Delete(&type_.worker));
}

TEST_F(WorkerTaskTest, RequireArgumentPassesForPresentArgument) {
  type_.Bind(task_);
  SetArguments(task_, R"({"path": "/tmp/x"})");
  EXPECT_TRUE(WorkerTask_RequireArgument(type_.worker, "path"));
  char error[kWorkerTaskErrorSize] = "unchanged";
  EXPECT_FALSE(WorkerTask_GetError(type_.worker, error, sizeof(error)));
  EXPECT_STREQ(error, "");
}

TEST_F(WorkerTaskTest, CancelWithoutCancelCallbackCompletesAtOnceAndTellsTheThreadToStop) {
  type_.runWaitsForExit = true;
  type_.Bind(task_);
  WorkerTask_SetCancelCallback(type_.worker, nullptr, nullptr);
  Task_Start(task_);
  Drain();
  ASSERT_TRUE(WorkerTask_GetRequireJoin(type_.worker));
  EXPECT_TRUE(Task_Cancel(task_));
  EXPECT_TRUE(Task_HasError(task_, kTaskErrorCancelled)) << "cancelled within the cancel notification";
  ASSERT_TRUE(DrainUntil([&] { return Task_IsCompleted(task_); }));
  // The thread was told to stop; its late completion finds the task already cancelled.
  ASSERT_TRUE(DrainUntil([&] { return type_.completes == 1; }));
  EXPECT_TRUE(type_.sawExit);
  EXPECT_TRUE(type_.completedCancelled);
  EXPECT_EQ(Task_GetErrorCount(task_), 1) << "the late completion adds nothing";
}

// Runs reuse parked threads: the stop request of a cancelled run must stay with that run, and
// the next task's work still runs on a thread of its own named "WorkerTask".
TEST_F(WorkerTaskTest, StopRequestOfACancelledRunDoesNotReachTheNextTask) {
  type_.runWaitsForExit = true;
  type_.Bind(task_);
  WorkerTask_SetCancelCallback(type_.worker, nullptr, nullptr);
  Task_Start(task_);
  ASSERT_TRUE(DrainUntil([&] { return type_.runs == 1; }));
  EXPECT_TRUE(Task_Cancel(task_));
  ASSERT_TRUE(DrainUntil([&] { return type_.completes == 1; }));
  EXPECT_TRUE(type_.sawExit);
  type_.JoinAndDelete();

  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    void* next = nullptr;
    ASSERT_TRUE(Task_Create(&next));
    Task_SetName(next, "next");
    Task_SetInterface(next, &enginetest::kManualType);
    WorkerType nextType;
    nextType.release.release();
    nextType.Bind(next);
    Task_Start(next);
    ASSERT_TRUE(DrainUntil([&] { return Task_IsCompleted(next); }));
    EXPECT_FALSE(nextType.exitAtRunStart);
    EXPECT_EQ(nextType.runThreadName, "WorkerTask");
    EXPECT_NE(nextType.runThreadId, type_.runThreadId);
    EXPECT_NE(nextType.runThreadId, Thread_GetMainId());
    EXPECT_TRUE(Task_HasError(next, "Tool_Error_Done"));
    nextType.JoinAndDelete();
    Task_Release(&next);
  }
}

TEST_F(WorkerTaskTest, CancelCallbackThatTakesOverLeavesTheCompletionToTheType) {
  type_.handlesCancel = true;
  type_.runWaitsForExit = true;
  type_.Bind(task_);
  Task_Start(task_);
  Drain();
  EXPECT_TRUE(Task_Cancel(task_));
  EXPECT_TRUE(type_.stopRequested);
  EXPECT_FALSE(Task_HasError(task_, kTaskErrorCancelled));
  EXPECT_FALSE(Task_IsCompleted(task_));
  ASSERT_TRUE(DrainUntil([&] { return type_.completes == 1; }));
  ASSERT_TRUE(DrainUntil([&] { return Task_IsCompleted(task_); })) << "completed by the complete callback";
}

TEST_F(WorkerTaskTest, CompletionStillQueuedWhenDeletedIsDropped) {
  type_.Bind(task_);
  type_.release.release();
  Task_Start(task_);
  // Deliver the start without flushing the Global queue, where the completion will wait.
  for (int pass = 0; pass < 100 && !WorkerTask_GetRequireJoin(type_.worker); ++pass) NotificationCenter_Process();
  ASSERT_TRUE(WorkerTask_GetRequireJoin(type_.worker));
  ASSERT_TRUE(WorkerTask_Join(type_.worker)) << "the work ended, its completion is queued";
  EXPECT_TRUE(type_.runDone);
  WorkerTask_Delete(&type_.worker);
  Drain();
  EXPECT_EQ(type_.completes, 0);
  EXPECT_FALSE(Task_IsCompleted(task_));
}

TEST_F(WorkerTaskTest, UnbindingStopsObservingTheTask) {
  type_.Bind(task_);
  WorkerTask_SetTaskHandle(type_.worker, nullptr);
  void* bound = task_;
  WorkerTask_GetTaskHandle(type_.worker, &bound);
  EXPECT_EQ(bound, nullptr);
  Task_Start(task_);
  Drain();
  EXPECT_EQ(type_.runs, 0);
  EXPECT_FALSE(WorkerTask_GetRequireJoin(type_.worker));
}

// A join used to wait without limit: a work function that never returns froze the main thread
// in silence. Now the join gives up after its timeout, says which task, and the worker lives on
// until the work ends (its completion is never delivered).
TEST_F(WorkerTaskTest, JoinGivesUpOnStuckWorkAndReportsTheTask) {
  LogCapture log;
  type_.Bind(task_);
  WorkerTask_SetJoinTimeout(50);
  Task_Start(task_);
  Drain();
  ASSERT_TRUE(WorkerTask_GetRequireJoin(type_.worker));
  EXPECT_FALSE(WorkerTask_Join(type_.worker));
  EXPECT_EQ(log.Count("WorkerTask - Work of task build did not stop within 50 ms"), 1);
  EXPECT_FALSE(WorkerTask_GetRequireJoin(type_.worker));
  EXPECT_EQ(WorkerTask_GetAbandonedThreadCount(), 1);
  EXPECT_TRUE(WorkerTask_Delete(&type_.worker)) << "delete does not abort after a join that gave up";

  // The work ends later and writes its error into the worker, which must still exist.
  type_.release.release();
  ASSERT_TRUE(DrainUntil([] { return WorkerTask_GetAbandonedThreadCount() == 0; }));
  EXPECT_TRUE(type_.runDone);
  Drain();
  EXPECT_EQ(type_.completes, 0) << "nobody waits for that completion any more";
}

TEST(WorkerTaskDeathTest, DeleteBeforeJoinAborts) {
  EXPECT_DEATH(
      {
        interoptest::ScopedServices services;
        void* task = nullptr;
        Task_Create(&task);
        Task_SetName(task, "build");
        Task_SetInterface(task, &enginetest::kManualType);
        WorkerType type;
        type.release.release();
        type.Bind(task);
        Task_Start(task);
        Drain();
        WorkerTask_Delete(&type.worker);
      },
      "Assertion failed \\(!WorkerTask->RequireJoin\\) Worker task requires join before delete");
}

TEST(WorkerTaskDeathTest, WrongHandleAborts) {
  interoptest::ScopedServices services;
  void* task = nullptr;
  Task_Create(&task);
  EXPECT_DEATH(WorkerTask_Join(task), "Class mismatch pointer");
  EXPECT_DEATH(WorkerTask_Join(nullptr), "Pointer is NULL");
  Task_Release(&task);
}

const char* Translate(int32_t code) {
  switch (code) {
    case 0: return "None";
    case 2: return "Missing";
    case 13: return "AccessDenied";
    default: return "Unknown";
  }
}

const char* TranslateNothing(int32_t) { return "Unknown"; }

struct TranslateCase {
  const char* label;
  int32_t code;
  const char* (*translate)(int32_t);
  const char* error;
};

constexpr TranslateCase kTranslateCases[] = {
    {"code 0 keeps the name", 0, Translate, "File_None"},
    {"code 0 keeps even Unknown", 0, TranslateNothing, "File_Unknown"},
    {"a known name", 13, Translate, "File_AccessDenied"},
    {"another known name", 2, Translate, "File_Missing"},
    {"Unknown becomes the number", 42, Translate, "File_42"},
    {"negative numbers too", -5, TranslateNothing, "File_-5"},
};

TEST(WorkerTaskErrors, SetErrorFromTranslate) {
  interoptest::ScopedServices services;
  void* worker = nullptr;
  WorkerTask_Create(&worker);
  for (const TranslateCase& c : kTranslateCases) {
    SCOPED_TRACE(c.label);
    WorkerTask_SetErrorFromTranslate(worker, "File", c.code, c.translate);
    char error[kWorkerTaskErrorSize] = "";
    EXPECT_TRUE(WorkerTask_GetError(worker, error, sizeof(error)));
    EXPECT_STREQ(error, c.error);
  }
  WorkerTask_Delete(&worker);
}

TEST(WorkerTaskErrors, SetErrorKeeps319CharactersAndGetErrorCutsToTheBuffer) {
  interoptest::ScopedServices services;
  void* worker = nullptr;
  WorkerTask_Create(&worker);
  std::string longId(400, 'e');
  WorkerTask_SetError(worker, "%s", longId.c_str());
  char error[kWorkerTaskErrorSize + 10] = "";
  EXPECT_TRUE(WorkerTask_GetError(worker, error, sizeof(error)));
  EXPECT_EQ(std::string(error), std::string(319, 'e'));
  char small[5] = "";
  WorkerTask_GetError(worker, small, sizeof(small));
  EXPECT_STREQ(small, "eeee");
  WorkerTask_SetError(worker, "%s", "");
  EXPECT_FALSE(WorkerTask_GetError(worker, error, sizeof(error)));
  EXPECT_EQ(WorkerTask_Release(&worker), 0) << "the last release deletes through WorkerTask_Delete";
}

}  // namespace
