/*
 * Passes each focus change on to the parent as a repaint request, because the outline that shows
 * focus is painted there.
 */
#include "tray/views/fields.h"

namespace veltrune::tray {

Field::Field(QWidget* parent) : QLineEdit(parent) {}

void Field::focusInEvent(QFocusEvent* e) {
  QLineEdit::focusInEvent(e);
  if (parentWidget()) parentWidget()->update();
}

void Field::focusOutEvent(QFocusEvent* e) {
  QLineEdit::focusOutEvent(e);
  if (parentWidget()) parentWidget()->update();
}

SecureField::SecureField(QWidget* parent) : Field(parent) { setEchoMode(QLineEdit::Password); }

}  // namespace veltrune::tray
