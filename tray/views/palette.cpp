/*
 * Turns UI state codes into a colour, a mark and a text, and raw counts into display strings. The
 * state functions are separate switches over the same plain int, so a new state has to be added to
 * each of them or it gets the idle look there. Nothing here holds state.
 */
#include "tray/views/palette.h"

#include <fmt/format.h>

namespace veltrune::tray {

QColor rgb(int r, int g, int b, double a) {
  // Dividing by a float keeps the fraction; integer division would give 0 for a component of 244.
  return QColor::fromRgbF(r / 255.f, g / 255.f, b / 255.f, float(a));
}

// Relies on the active states having consecutive codes, 1 to 4.
bool isActive(int state) { return state >= UiState::connecting && state <= UiState::disconnecting; }

QColor stateColor(int state) {
  switch (state) {
    case UiState::serviceDown:
    case UiState::failed:
      return C::red;
    case UiState::connecting:
    case UiState::reconnecting:
    case UiState::disconnecting:
      return C::amber;
    case UiState::connected:
      return C::green;
    default:
      return C::gray;
  }
}

int stateMark(int state) {
  switch (state) {
    case UiState::connected:
      return 1;
    case UiState::serviceDown:
    case UiState::failed:
      return 2;
    default:
      return 0;
  }
}

QString stateText(int state) {
  switch (state) {
    case UiState::serviceDown:
      return QStringLiteral("บริการ Veltrune ไม่ทำงาน");
    case UiState::checking:
      return QStringLiteral("กำลังตรวจสอบ");
    case UiState::connecting:
      return QStringLiteral("กำลังเชื่อมต่อ");
    case UiState::connected:
      return QStringLiteral("เชื่อมต่อแล้ว");
    case UiState::reconnecting:
      return QStringLiteral("กำลังเชื่อมต่อใหม่");
    case UiState::disconnecting:
      return QStringLiteral("กำลังตัดการเชื่อมต่อ");
    case UiState::failed:
      return QStringLiteral("เชื่อมต่อไม่สำเร็จ");
    default:
      return QStringLiteral("ไม่ได้เชื่อมต่อ");
  }
}

// fmt formats numbers the same in every locale (decimal point ".").
std::string fmtBytes(uint64_t bytes) {
  auto b = static_cast<double>(bytes);
  // The band is chosen before rounding, so 1048575 bytes still counts as KB and prints "1024.0
  // KB".
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1048576) return fmt::format("{:.1f} KB", b / 1024);
  if (bytes < 1073741824) return fmt::format("{:.1f} MB", b / 1048576);
  return fmt::format("{:.2f} GB", b / 1073741824);
}

std::string fmtDuration(int64_t seconds) {
  int64_t s = seconds < 0 ? 0 : seconds;
  // Two digits is only a minimum width: 360000 seconds gives "100:00:00".
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

}  // namespace veltrune::tray
