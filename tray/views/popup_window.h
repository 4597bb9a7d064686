// The app's one window: no title bar and no frame, a transparent background so that its
// content view shows as a card with rounded corners. It can still take the keyboard focus so
// its text fields receive typing.
#pragma once

#include <QWidget>

namespace veltrune::tray {

class PopupWindow : public QWidget {
  Q_OBJECT

 public:
  PopupWindow();

  // Puts view into the window, filling it.
  void setContentView(QWidget* view);
  QWidget* contentView() const { return content_; }

 Q_SIGNALS:
  // The window stopped being the active window.
  void resignedKey();

 protected:
  void changeEvent(QEvent* e) override;

 private:
  QWidget* content_ = nullptr;
};

}  // namespace veltrune::tray
