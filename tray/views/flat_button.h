// A push button that paints itself flat in the app's palette: teal, or red when it is the
// danger button (disconnect, cancel); darker under the pointer or while pressed; grey when
// disabled. Only label is painted, never the platform's title or bezel.
#pragma once

#include <QPushButton>
#include <QString>

class QShortcut;

namespace veltrune::tray {

class FlatButton : public QPushButton {
  Q_OBJECT

 public:
  explicit FlatButton(QWidget* parent = nullptr);

  const QString& label() const { return label_; }
  void setLabel(const QString& label);
  bool danger() const { return danger_; }
  void setDanger(bool danger);
  bool hovering() const { return hovering_; }

  // Whether Return (and Enter) anywhere in the window clicks the button.
  void setReturnKey(bool on);
  bool returnKey() const;

  // The fill for the current situation.
  QColor fillColor() const;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;

 private:
  void pressByKey();

  QString label_;
  bool danger_ = false;
  bool hovering_ = false;
  QShortcut* returnKey_;
  QShortcut* enterKey_;
};

}  // namespace veltrune::tray
