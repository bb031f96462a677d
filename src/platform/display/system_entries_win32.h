#pragma once
// Windows only: our forms of the entry points that the renderer finds by GetProcAddress.
// The system's entry points have other calling conventions and records, so GetProcAddress
// hands out these instead, each calling the system's entry point it was given.
#include "platform/display/modules.h"

namespace strova::platform {

// Our form of the named entry point of "DDRAW.DLL" or "msvfw32.dll", bound to the
// system's `entry`; null for a name we do not wrap.
FARPROC AdoptDirectDrawEntry(const char* procName, FARPROC entry);
FARPROC AdoptDrawDibEntry(const char* procName, FARPROC entry);

}  // namespace strova::platform
