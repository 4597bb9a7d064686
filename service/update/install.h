// Installing a ready update, as asked by "update-install" or by the update loop.
#pragma once

#include "common/error.h"
#include "service/daemon/daemon.h"

namespace veltrune {

// Under d.mu: refuses when no package is ready ("ยังไม่มีรุ่นใหม่ให้ติดตั้ง") or an install is
// already running ("กำลังติดตั้งรุ่นใหม่อยู่แล้ว"); otherwise marks the install and starts it.
Result startInstall(Daemon& d);

}  // namespace veltrune
