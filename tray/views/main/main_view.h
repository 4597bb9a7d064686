// MainView: the whole face of the popup window, 700 × 292. It paints everything itself and
// owns the window's only controls: the server, user and password fields, the remember check
// box and the main button. Its layout follows the controller's UI state through
// layoutForState; clicks on the hand-drawn window buttons and the update badge go out as
// signals.
//
//   MainView view(QRectF(0, 0, baseW, baseH));   // after Fonts::load()
//   view.setApp(controller);
//   view.layoutForState();
#pragma once

#include <QCheckBox>
#include <QPointer>
#include <QRectF>
#include <QWidget>

#include "tray/views/check_box.h"
#include "tray/views/fields.h"
#include "tray/views/flat_button.h"
#include "tray/views/main/main_view_host.h"

namespace veltrune::tray {

// The hand-drawn hot areas.
enum class Hot { none = 0, close = 1, min = 2, menu = 3, upd = 4 };

class MainView : public QWidget {
  Q_OBJECT

 public:
  explicit MainView(QWidget* parent = nullptr);

  MainViewHost* app() const { return app_.data(); }
  void setApp(MainViewHost* app) { app_ = app; }

  Field* server() const { return server_; }
  Field* user() const { return user_; }
  SecureField* pass() const { return pass_; }
  QCheckBox* remember() const { return remember_; }
  FlatButton* button() const { return button_; }

  int spin() const { return spin_; }
  void advanceSpin() { ++spin_; }
  Hot hover() const { return hover_; }
  Hot pressed() const { return pressed_; }

  // Shows the form or hides it for the connection details, and sets the button's label, look,
  // enabled state and Return key for the current UI state.
  void layoutForState();

  // The hot area at p, view coordinates; the badge counts only while an update can be
  // installed.
  Hot hot(QPointF p) const;
  // Whether a mouse-down at p moves the window: outside the hot areas, in the header band or
  // the sidebar.
  bool dragsWindow(QPointF p) const;

  // The UI state and the update offer as the controller sees them; -1 and false without one.
  int uiState() const;
  bool updClickable() const;

  // The box of form row 0 (server), 1 (user) or 2 (password).
  static QRectF fieldBox(int row);
  // The longest text, in user-perceived characters, each field keeps.
  int lengthLimit(const QLineEdit* field) const;

  static constexpr double rightX = 248;
  static constexpr double rightEnd = 672;
  static constexpr QRectF closeRect{668, 6, 24, 24};
  static constexpr QRectF minRect{640, 6, 24, 24};
  static constexpr QRectF menuRect{612, 6, 24, 24};
  static constexpr QRectF updRect{22, 242, 176, 32};

 Q_SIGNALS:
  void closeRequested();
  void minimizeRequested();
  // at: where the options menu opens, in view coordinates.
  void optionsMenuRequested(QPoint at);
  void installUpdateRequested();

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  // Hover and cursor for the pointer at p, view coordinates.
  void followPointer(QPointF p);
  void textEdited(QLineEdit* field);
  void paintSidebar(QPainter& p, MainViewHost& app);
  void paintHeader(QPainter& p, MainViewHost& app, int st);
  void paintForm(QPainter& p);
  void paintDetails(QPainter& p, MainViewHost& app);

  QPointer<MainViewHost> app_;
  Field* server_;
  Field* user_;
  SecureField* pass_;
  QCheckBox* remember_;
  FlatButton* button_;
  int spin_ = 0;
  Hot hover_ = Hot::none;
  Hot pressed_ = Hot::none;
  // Set while the window follows the pointer by hand, where the system cannot move it.
  std::optional<QPointF> dragOffset_;
};

// text cut to its first limit user-perceived characters (extended grapheme clusters).
QString firstCharacters(const QString& text, int limit);

}  // namespace veltrune::tray
