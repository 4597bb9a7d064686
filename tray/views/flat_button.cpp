/*
 * Draws the button from its own label and flags, while QPushButton still supplies the pressed
 * state, focus and clicks. Each setter or pointer event that changes the look stores its flag and
 * asks for a repaint, and fillColor() works out the colour from the flags at that moment.
 */
#include "tray/views/flat_button.h"

#include <QPainter>
#include <QPainterPath>
#include <QShortcut>

#include "tray/views/fonts.h"
#include "tray/views/palette.h"
#include "tray/views/text.h"

namespace veltrune::tray {

FlatButton::FlatButton(QWidget* parent)
    : QPushButton(parent),
      returnKey_(new QShortcut(QKeySequence(Qt::Key_Return), this)),
      enterKey_(new QShortcut(QKeySequence(Qt::Key_Enter), this)) {
  setFlat(true);
  // Both shortcuts start disabled, so a new button ignores the keys until setReturnKey(true).
  for (QShortcut* s : {returnKey_, enterKey_}) {
    s->setContext(Qt::WindowShortcut);
    s->setEnabled(false);
    connect(s, &QShortcut::activated, this, &FlatButton::pressByKey);
  }
}

void FlatButton::setLabel(const QString& label) {
  label_ = label;
  update();
}

void FlatButton::setDanger(bool danger) {
  danger_ = danger;
  update();
}

void FlatButton::setReturnKey(bool on) {
  returnKey_->setEnabled(on);
  enterKey_->setEnabled(on);
}

bool FlatButton::returnKey() const { return returnKey_->isEnabled(); }

void FlatButton::pressByKey() {
  // click() takes the same path as a mouse click, so listeners to clicked() need not tell the two
  // apart.
  if (isEnabled() && isVisible()) click();
}

QColor FlatButton::fillColor() const {
  // Disabled is tested first, so a greyed button shows neither danger nor hover.
  if (!isEnabled()) return rgb(203, 210, 217);
  bool dark = hovering_ || isDown();
  if (danger_) return dark ? rgb(185, 28, 28) : rgb(220, 38, 38);
  return dark ? C::tealDark : C::teal;
}

void FlatButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF bounds = rect();
  QPainterPath fill;
  fill.addRoundedRect(bounds, 4, 4);
  p.fillPath(fill, fillColor());
  drawText(p, label_, bounds, C::white, Fonts::bold(), TextAlign::center);
  if (hasFocus()) {
    QPen ring(QColor::fromRgbF(1, 1, 1, 0.8f), 1);
    // Dashes are measured in pen widths: 1 px drawn, 2 px left out. Square caps would lengthen
    // each dash into the gap.
    ring.setDashPattern({1, 2});
    ring.setCapStyle(Qt::FlatCap);
    p.setPen(ring);
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(bounds.adjusted(3.5, 3.5, -3.5, -3.5), 2, 2);
  }
}

void FlatButton::enterEvent(QEnterEvent* e) {
  QPushButton::enterEvent(e);
  hovering_ = true;
  update();
}

void FlatButton::leaveEvent(QEvent* e) {
  QPushButton::leaveEvent(e);
  hovering_ = false;
  update();
}

}  // namespace veltrune::tray
