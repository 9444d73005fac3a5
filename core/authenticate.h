// The authentication service: the process-wide switch for every signature and trust check, read
// by the lowest layers, and (later) the certificate stores and file validation that honour it.
#pragma once

// ---------------------------------------------------------------------------------------------
// Trust-checking switch
// ---------------------------------------------------------------------------------------------

// Answers in place of the flag while installed (an interop library gets the host's answer this way).
typedef bool (*AuthenticateEnabledFunction)();

// Checking is on when the process starts.
bool Authenticate_SetEnabled(bool enabled);
// Installs the override; null removes it.
bool Authenticate_EnabledOverride(AuthenticateEnabledFunction function);
bool Authenticate_Enabled();
