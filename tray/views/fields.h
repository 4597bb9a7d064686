// The form's text fields. They draw only their text; their container draws the boxes and is
// told to repaint when a field takes or loses the keyboard focus, so the box shows its focused
// look at once.
#pragma once

#include <QLineEdit>

namespace veltrune::tray {

class Field : public QLineEdit {
  Q_OBJECT

 public:
  explicit Field(QWidget* parent = nullptr);

 protected:
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
};

// The password field: shows bullets instead of the text.
class SecureField : public Field {
  Q_OBJECT

 public:
  explicit SecureField(QWidget* parent = nullptr);
};

}  // namespace veltrune::tray
