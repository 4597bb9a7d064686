/*
 * Sets up a translucent window of fixed size, stretches one view over it and signals when it loses
 * activation.
 */
#include "tray/views/popup_window.h"

#include <QEvent>

#include "tray/views/palette.h"

namespace veltrune::tray {

PopupWindow::PopupWindow() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint) {
  setWindowTitle(QStringLiteral("Veltrune"));
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedSize(int(baseW), int(baseH));
}

void PopupWindow::setContentView(QWidget* view) {
  content_ = view;
  view->setParent(this);
  view->setGeometry(0, 0, int(baseW), int(baseH));
}

void PopupWindow::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  // ActivationChange also arrives when the window becomes active, so the second test filters that
  // out.
  if (e->type() == QEvent::ActivationChange && !isActiveWindow()) Q_EMIT resignedKey();
}

}  // namespace veltrune::tray
