/*
 * Builds the shield outline from fractions of its side, fills it, shades its right half and puts
 * the mark on top. Icons share that drawing: QIcon calls the engine, which maps the requested
 * rectangle to its own units and then calls drawShield.
 */
#include "tray/views/shield.h"

#include <QIconEngine>
#include <algorithm>
#include <memory>

namespace veltrune::tray {

QPainterPath shieldPath(double x, double y, double s) {
  auto at = [&](double fx, double fy) { return QPointF(x + fx * s, y + fy * s); };
  QPainterPath path;
  path.moveTo(at(0.50, 0.02));
  path.lineTo(at(0.90, 0.16));
  path.cubicTo(at(0.92, 0.32), at(0.92, 0.42), at(0.88, 0.52));
  path.cubicTo(at(0.80, 0.74), at(0.64, 0.88), at(0.50, 0.98));
  path.cubicTo(at(0.36, 0.88), at(0.20, 0.74), at(0.12, 0.52));
  path.cubicTo(at(0.08, 0.42), at(0.08, 0.32), at(0.10, 0.16));
  path.closeSubpath();
  return path;
}

// The minimum applies below a side of 13.5: a side of 9 would give 1 and gets 1.5.
double markWidth(double s) { return std::max(s / 9, 1.5); }

void drawShield(QPainter& p, const QColor& color, int mark, double x, double y, double s) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape = shieldPath(x, y, s);
  p.fillPath(shape, color);

  p.save();
  // Intersecting keeps a clip the caller has set. The inner save and restore drop this one again,
  // otherwise the left part of the mark would be cut off.
  p.setClipRect(QRectF(x + s / 2, y, s / 2, s), Qt::IntersectClip);
  p.fillPath(shape, QColor::fromRgbF(0, 0, 0, 0.11f));
  p.restore();

  QPen pen(Qt::white, markWidth(s), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  if (mark == 1) {
    QPainterPath check;
    check.moveTo(x + 0.30 * s, y + 0.50 * s);
    check.lineTo(x + 0.45 * s, y + 0.64 * s);
    check.lineTo(x + 0.72 * s, y + 0.36 * s);
    p.drawPath(check);
  } else if (mark == 2) {
    QPainterPath bar;
    bar.moveTo(x + 0.50 * s, y + 0.28 * s);
    bar.lineTo(x + 0.50 * s, y + 0.54 * s);
    p.drawPath(bar);
    double r = s / 14;
    QPainterPath dot;
    dot.addEllipse(QRectF(x + 0.50 * s - r, y + 0.68 * s - r, 2 * r, 2 * r));
    p.fillPath(dot, Qt::white);
  }
  p.restore();
}

namespace {

// Draws the shield into whatever rectangle the icon is asked for, scaled from its own size.
class ShieldEngine final : public QIconEngine {
 public:
  ShieldEngine(QColor color, int mark, double size) : color_(color), mark_(mark), size_(size) {}

  void paint(QPainter* p, const QRect& rect, QIcon::Mode, QIcon::State) override {
    p->save();
    p->translate(rect.topLeft());
    p->scale(rect.width() / size_, rect.height() / size_);
    // The shield is inset by half a unit on each side, leaving room for its antialiased edge: at
    // size 18 it spans 0.5 to 17.5.
    drawShield(*p, color_, mark_, 0.5, 0.5, size_ - 1);
    p->restore();
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    QPixmap pm(size);
    // A new pixmap starts with undefined pixels, which would show around the shield.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    paint(&p, QRect(QPoint(0, 0), size), mode, state);
    return pm;
  }
  QIconEngine* clone() const override { return new ShieldEngine(color_, mark_, size_); }

 private:
  QColor color_;
  int mark_;
  double size_;
};

}  // namespace

QIcon shieldImage(const QColor& color, int mark, double size) {
  // QIcon takes ownership of the engine and deletes it.
  return QIcon(new ShieldEngine(color, mark, size));
}

}  // namespace veltrune::tray
