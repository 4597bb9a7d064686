#include "service/update/install.h"

#include <mutex>

namespace veltrune {

Result startInstall(Daemon& d) {
  std::lock_guard lock(d.mu);
  if (!d.upd.Ready) return fail("ยังไม่มีรุ่นใหม่ให้ติดตั้ง");
  if (d.upd.Installing) return fail("กำลังติดตั้งรุ่นใหม่อยู่แล้ว");
  // The install itself comes with the update check, which is what makes a package ready.
  return fail("ยังไม่มีรุ่นใหม่ให้ติดตั้ง");
}

}  // namespace veltrune
