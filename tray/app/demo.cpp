/*
 * Turns the demo option into a state number and that number into a filled status with fixed
 * figures; the caller supplies the time.
 */
#include "tray/app/demo.h"

#include <charconv>

#include "tray/service/service_client.h"
#include "tray/views/ui_state.h"

namespace veltrune::tray {

int demoState(const std::optional<QString>& value) {
  if (!value) return 0;
  std::string text = value->toStdString();
  std::string_view digits = text;
  // from_chars takes a minus sign but no plus, so the plus is dropped here. The digit test keeps
  // "+-2" from being read as -2.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return 0;
  }
  int n = 0;
  auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Trailing characters leave end short of the text, so "2x" gives 0, not 2.
  if (err != std::errc() || end != digits.data() + digits.size()) return 0;
  return n;
}

UiStatus demoStatus(int n, const QString& updateVersion, int64_t now) {
  UiStatus s;
  s.service = n != UiState::serviceDown;
  s.state = n > 0 ? n : 0;
  s.user = demoUser;
  s.server = Service::defaultServer;
  if (n == UiState::connected) {
    s.ip = "172.10.2.17";
    s.since = now - 4523;
  }
  s.rx = 734003200;
  s.tx = 52428800;
  s.updVersion = updateVersion.toStdString();
  s.updReady = !s.updVersion.empty();
  if (n == UiState::reconnecting) s.message = "การเชื่อมต่อขาด กำลังเชื่อมต่อใหม่";
  if (n == UiState::failed) s.message = "ชื่อผู้ใช้หรือรหัสผ่านไม่ถูกต้อง";
  return s;
}

}  // namespace veltrune::tray
