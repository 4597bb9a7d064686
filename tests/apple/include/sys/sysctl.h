// The one sysctl call the macOS layer makes, for the Apple syntax check on other systems.
#pragma once

#include <stddef.h>

extern "C" int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp,
                            size_t newlen);
