// The shield: the app's emblem and its status light, drawn large in the sidebar, small in the
// header and as the menu-bar icon. The shape lives in a square of side s whose top left corner
// is (x, y).
//
//   drawShield(p, C::teal, 1, 79, 40, 62);          // the emblem with its check mark
//   tray->setIcon(shieldImage(C::green, 1, 18));
#pragma once

#include <QColor>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>

namespace veltrune::tray {

QPainterPath shieldPath(double x, double y, double s);

// The filled shield with its right half shaded, and mark 1 (check) or 2 (exclamation) in
// white; other marks draw no mark.
void drawShield(QPainter& p, const QColor& color, int mark, double x, double y, double s);

// The width of the mark's strokes for a shield of side s.
double markWidth(double s);

// An icon of size × size that draws the shield afresh at whatever scale it is shown.
QIcon shieldImage(const QColor& color, int mark, double size);

}  // namespace veltrune::tray
