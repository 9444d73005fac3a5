// The workflow application's singleton, shared by its service half (workflowapp.cpp) and its
// configuration and trust half (workflowapp-config.cpp).
#pragma once

#include <list>
#include <memory>
#include <string>

#include "core/core-class.h"
#include "core/meterrw.h"
#include "engine/workflowapp.h"

struct CertStoreInterfaceStruct;

// A library whose signature check runs. The descriptor stays open from the check to the load, so
// the load takes the file that was checked.
struct WorkflowAppInteropLoad {
  ClassTag tag = kWorkflowAppInteropLoadTag;
  bool finished = false;
  std::string name;  // up to 119 characters
  std::string path;  // up to 1023 characters
  int32_t descriptor = -1;
  void* check = nullptr;  // through the core's asynchronous check table
  ~WorkflowAppInteropLoad();
};

struct WorkflowAppStruct {
  ClassHeader header;
  void* endPoint = nullptr;
  MeterRW localMeter = nullptr;
  MeterRW remoteMeter = nullptr;
  void* statusWork = nullptr;
  void* status = nullptr;
  double nextStatusTime = 0;
  double startTime = 0;
  void* config = nullptr;
  void* macros = nullptr;
  void* shutdownRequest = nullptr;
  std::string shutdownSender;
  void* runningTasks = nullptr;
  void* taskWorkflows = nullptr;
  void* workflowParents = nullptr;
  void* workflowTasks = nullptr;
  std::string restartPath;
  std::string restartArguments;
  std::string implodePath;
  std::list<std::unique_ptr<WorkflowAppInteropLoad>> interopLoads;
  CertStoreInterfaceStruct* interopStore = nullptr;
  CertStoreInterfaceStruct* dataStoreStore = nullptr;
  void* taskTypes = nullptr;
  void* aliasCacheStore = nullptr;
  void* workflowCacheStore = nullptr;
  WorkflowAppWebRequestFunction requestAdd = nullptr;
  WorkflowAppWebRequestFunction requestRemove = nullptr;
  std::string endPointId;
  bool configVerbose = false;
  bool statusChanged = false;
  bool disconnectPending = false;
  bool disconnected = false;
  bool endPointLinked = false;  // the worker has added its host's end point (once only)
  bool restart = false;
  bool restartElevated = false;
};

namespace workflowapp {

// The singleton, or null outside WorkflowApp_InitMinimal .. WorkflowApp_RemoveMinimal.
WorkflowAppStruct* Instance();
// The singleton; aborts "Pointer is NULL" when there is none.
WorkflowAppStruct* Self();

// Configuration half, called by start-up and tear-down.
bool ConfigCreate(WorkflowAppStruct* self);
bool ConfigRemove(WorkflowAppStruct* self);
// Advances the pending library checks and frees at most one finished one.
bool ProcessInteropLoads(WorkflowAppStruct* self);
bool FreeInteropLoads(WorkflowAppStruct* self);

}  // namespace workflowapp
