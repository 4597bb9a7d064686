// The utun control's name and socket option, for the Apple syntax check on other systems.
#pragma once

#define UTUN_CONTROL_NAME "com.apple.net.utun_control"
#define UTUN_OPT_IFNAME 2
