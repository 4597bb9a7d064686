// AppController: the app's one controller, alive for the whole process. It starts the app
// (single instance, fonts, menus, window and view, restored form, demo and screenshot modes),
// polls the service and applies its statuses to the view and the tray icon, runs the user's
// commands, places and hides the window, and handles quitting. Its fields and views belong to
// the main thread; the poll thread and the jobs hand their results back to it (see
// status_poller.h and app_actions.cpp).
//
//   AppController controller(app.arguments());
//   QTimer::singleShot(0, &controller, &AppController::applicationDidFinishLaunching);
#pragma once

#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>

#include "common/clock.h"
#include "tray/app/app_texts.h"
#include "tray/app/status_poller.h"
#include "tray/platform/single_instance.h"
#include "tray/service/ui_status.h"
#include "tray/views/main/main_view.h"
#include "tray/views/popup_window.h"

class QMenu;
class QMenuBar;
class QSystemTrayIcon;

namespace veltrune::tray {

// What the controller reaches outside itself; tests replace the parts they watch.
struct ControllerDeps {
  ServiceCall call = defaultServiceCall();
  PollPace pace;
  Clock* clock = &realClock();
  // A modal question returning the index of the pressed button; empty: the app's alert.
  std::function<int(const QString& title, const QString& text, const QStringList& buttons)> ask;
  // Runs the uninstall script with administrator rights; returns its exit status.
  std::function<int()> uninstall;
};

class AppController final : public MainViewHost {
  Q_OBJECT

 public:
  // args: the process's arguments, program path first.
  explicit AppController(QStringList args, ControllerDeps deps = {});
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
  QSystemTrayIcon* statusItem() const { return statusItem_; }
  bool resident() const { return resident_; }

  // Polling and UI state (status_poller.h runs the thread).
  void startPolling();
  // Applies one status: remembers it, follows state changes with the view's layout, the
  // progress animation and the tray icon, and quits where a finished session leaves nothing
  // to do.
  void onStatus(const UiStatus& s);
  // Shows text in the note line, as an error or not; seconds > 0 clear it after that time.
  void setNote(const QString& text, bool error, double seconds);
  // Makes the poll thread's next request immediate; the wakes add up.
  void wakePoll() { pollWake_->release(); }

  // The tray icon and the options menu.
  void syncTray();
  void updateTray();
  // A click on the tray icon: right and Control-clicks open the menu, a left click toggles
  // the window.
  void trayClicked(bool menuClick);
  // A fresh options menu; fromTray adds the window and connect items at the top.
  QMenu* optionsMenu(bool fromTray);
  // Pops the window's options menu up at a point of view.
  void showOptionsMenu(QPoint at, QWidget* view);

  // The user's commands.
  void primaryAction();
  // Checks and stores the form, then starts the connect job. (It hides QObject::connect in
  // this class: signal connections here name QObject::connect.)
  void connect();
  // Runs request on a worker thread; its outcome becomes the error line.
  void runJob(nlohmann::json request);
  void trayToggle();
  void toggleStartup();
  void toggleAutoConnect();
  void checkUpdate();
  void installUpdate();
  void uninstall();

  // The window.
  void showMain();
  void openWindow() { showMain(); }
  void closeWindow();
  void minimizeWindow();
  // The window stopped being the active window: a tray panel hides itself.
  void windowDidResignKey();
  // The quit command: asks first while a connection is active.
  void confirmExit();
  // A modal alert; returns the index of the pressed button (closing it counts as the last).
  int ask(const QString& title, const QString& text, const QStringList& buttons);

  // The argument after the first one equal to key, or nothing.
  std::optional<QString> arg(const QString& key) const;

 Q_SIGNALS:
  // The app is about to quit on its own decision (a finished session, an update, a close).
  void quitting();

 private:
  bool hasFlag(const QString& key) const { return args_.contains(key); }
  void buildMainMenu();
  // Fills the form from the preferences and, when the password is remembered, the keyring;
  // credentialLater leaves the keyring until the window has been painted.
  void restoreForm(bool credentialLater);
  void restoreCredential();
  // Where showing the window puts the keyboard focus: the first empty field, else the button.
  QWidget* focusTarget() const;
  void saveShot();
  void quit();
  // Whether the window is on screen and not minimised: what the poll request reports.
  bool windowShown() const;
  void hideWindow();
  void fillOptionsMenu(QMenu* menu, bool fromTray);

  ControllerDeps deps_;
  PopupWindow* window_ = nullptr;
  MainView* view_ = nullptr;
  // The tray icon, present only while it is shown.
  QSystemTrayIcon* statusItem_ = nullptr;
  // The tray icon's menu, filled afresh each time it opens.
  std::unique_ptr<QMenu> trayMenu_;
  // The UI state last drawn into the tray icon.
  static constexpr int trayNotDrawn = -100;
  int trayState_ = trayNotDrawn;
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
  TimePoint hiddenAt_{};
  TimePoint keepVisibleUntil_{};
  QPointer<QTimer> spinTimer_;
  QPointer<QTimer> noteTimer_;
  QPointer<QTimer> clockTimer_;
  QString shotPath_;
  // Shared with the poll thread, which may outlive the controller.
  std::shared_ptr<std::counting_semaphore<>> pollWake_ =
      std::make_shared<std::counting_semaphore<>>(0);
  const QStringList args_;

  std::unique_ptr<SingleInstance> instance_;
  std::unique_ptr<QMenuBar> menuBar_;
};

}  // namespace veltrune::tray
