// The system domain's protocol numbers, for the Apple syntax check on other systems.
#pragma once

#define SYSPROTO_EVENT 1
#define SYSPROTO_CONTROL 2
#define AF_SYS_CONTROL 2
