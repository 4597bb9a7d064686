// AppController: the app's one controller, alive for the whole process. It starts the app
// (single instance, fonts, menus, window and view, restored form, demo and screenshot modes),
// applies statuses to the view, keeps the note and error lines and handles quitting and the
// window's buttons. Everything runs on the main thread.
//
//   AppController controller(app.arguments());
//   QTimer::singleShot(0, &controller, &AppController::applicationDidFinishLaunching);
#pragma once

#include <QDateTime>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <memory>
#include <optional>

#include "tray/platform/single_instance.h"
#include "tray/service/ui_status.h"
#include "tray/views/main/main_view.h"
#include "tray/views/popup_window.h"

class QMenuBar;
class QSystemTrayIcon;

namespace veltrune::tray {

class AppController final : public MainViewHost {
  Q_OBJECT

 public:
  // args: the process's arguments, program path first.
  explicit AppController(QStringList args);
  ~AppController() override;

  // The launch sequence; runs once the event loop has started.
  void applicationDidFinishLaunching();

  // What the view reads.
  int uiState() const override;
  bool updClickable() const override;
  bool busy() const override { return busy_; }
  const UiStatus& status() const override { return status_; }
  const QString& note() const override { return note_; }
  bool noteError() const override { return noteError_; }
  const QString& version() const override { return version_; }
  const QString& lastError() const override { return lastError_; }
  void clearError() override;

  PopupWindow* window() const { return window_; }
  MainView* view() const { return view_; }

  // Applies one status: remembers it, follows state changes with the view's layout and the
  // progress animation, and quits where a finished session leaves nothing to do.
  void onStatus(const UiStatus& s);
  // Shows text in the note line, as an error or not; seconds > 0 clear it after that time.
  void setNote(const QString& text, bool error, double seconds);

  void showMain();
  void openWindow() { showMain(); }
  void closeWindow();
  void minimizeWindow();
  // The quit command: asks first while a connection is active.
  void confirmExit();
  // A modal alert; returns the index of the pressed button (closing it counts as the last).
  int ask(const QString& title, const QString& text, const QStringList& buttons);

  // The argument after the first one equal to key, or nothing.
  std::optional<QString> arg(const QString& key) const;

 private:
  bool hasFlag(const QString& key) const { return args_.contains(key); }
  void buildMainMenu();
  void restoreForm();
  void saveShot();
  void quit();

  PopupWindow* window_ = nullptr;
  MainView* view_ = nullptr;
  // The menu-bar icon, present only while it is shown.
  QSystemTrayIcon* statusItem_ = nullptr;
  UiStatus status_;
  bool haveStatus_ = false;
  bool busy_ = false;
  QString lastError_;
  QString note_;
  bool noteError_ = false;
  const QString version_;
  bool resident_ = false;
  bool startHidden_ = false;
  bool autoPending_ = false;
  bool userDisconnect_ = false;
  bool demo_ = false;
  bool manualCheck_ = false;
  int64_t checkFrom_ = 0;
  bool hintShown_ = false;
  QDateTime hiddenAt_;
  QPointer<QTimer> spinTimer_;
  QPointer<QTimer> noteTimer_;
  QPointer<QTimer> clockTimer_;
  QString shotPath_;
  const QStringList args_;

  std::unique_ptr<SingleInstance> instance_;
  std::unique_ptr<QMenuBar> menuBar_;
};

}  // namespace veltrune::tray
