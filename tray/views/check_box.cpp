/*
 * Splits the painting of a check box in two: the style draws the box, then drawText puts the title
 * in the area the style reserves for contents.
 */
#include "tray/views/check_box.h"

#include <QStyleOptionButton>
#include <QStylePainter>

#include "tray/views/text.h"

namespace veltrune::tray {

CheckBox::CheckBox(const QString& title, QWidget* parent) : QCheckBox(title, parent) {}

void CheckBox::paintEvent(QPaintEvent*) {
  QStylePainter p(this);
  QStyleOptionButton option;
  initStyleOption(&option);
  QString title = option.text;
  // With the text gone from the option the style draws no label of its own, which would otherwise
  // lie under ours.
  option.text.clear();
  p.drawControl(QStyle::CE_CheckBox, option);
  QRect contents = style()->subElementRect(QStyle::SE_CheckBoxContents, &option, this);
  drawText(
      p, title, contents,
      palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText),
      font(), TextAlign::left);
}

}  // namespace veltrune::tray
