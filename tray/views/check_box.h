// The form's check box. The style draws the box and its tick; the title is drawn by the app's
// own text drawing, which keeps a fractional font size (the body font's 13.5 px) that the
// toolkit's label would round to whole pixels.
#pragma once

#include <QCheckBox>

namespace veltrune::tray {

class CheckBox : public QCheckBox {
  Q_OBJECT

 public:
  CheckBox(const QString& title, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* e) override;
};

}  // namespace veltrune::tray
