// Command-line switches the skin reads, and the skin's filter of the switches a second start of
// the program must not hand to the running instance.
#pragma once

constexpr const char kSwitchCef[] = "cef";
constexpr const char kSwitchDevServer[] = "devserver";

// True when name (without hyphens and value; exact, case-sensitive) is one of the skin's own
// switches that a second instance drops: "cef", "devserver". A null name aborts.
bool ShouldRemoveSkinSwitch(const char* name);
