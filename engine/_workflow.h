// The script class TWL.Workflow: a page drives one existing workflow, bound by its instance id.
#pragma once

// Dispatches one script call on the bound workflow.
bool Workflow_Invoke(void* workflow, void* request, void* reply);
// The interop release of an instance: drops the reference its binding holds.
bool Workflow_ReleaseInstance(void** workflow);
