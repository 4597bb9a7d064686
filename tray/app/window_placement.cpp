#include "tray/app/window_placement.h"

#include <algorithm>

namespace veltrune::tray {

QPoint windowOrigin(const QRect& available, const QRect& icon, QSize window) {
  constexpr int sideMargin = 12;
  constexpr int topMargin = 8;
  // QRect's right() is the last pixel column; the edge lies one past it.
  int x = available.x() + available.width() - window.width() - sideMargin;
  if (!icon.isEmpty()) {
    int cx = icon.x() + icon.width() / 2 - window.width() / 2;
    cx = std::max(cx, available.x() + sideMargin);
    x = std::min(x, cx);
  }
  return QPoint(x, available.y() + topMargin);
}

}  // namespace veltrune::tray
