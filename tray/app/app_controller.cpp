#include "tray/app/app_controller.h"

#include <QApplication>
#include <QDateTime>
#include <QEvent>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThreadPool>

#include "common/buildinfo.h"
#include "tray/app/demo.h"
#include "tray/app/window_placement.h"
#include "tray/platform/app_platform.h"
#include "tray/platform/bundle.h"
#include "tray/service/service_client.h"
#include "tray/store/store.h"
#include "tray/views/fonts.h"
#include "tray/views/palette.h"
#include "tray/views/ui_state.h"

namespace veltrune::tray {
namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Sends an edit command to the focused text field, as a menu item without a target would.
template <auto command>
void toFocusedField() {
  if (auto* field = qobject_cast<QLineEdit*>(QApplication::focusWidget())) (field->*command)();
}

// Runs then on the main thread once widget has been painted for the first time.
void afterFirstPaint(QWidget* widget, std::function<void()> then) {
  class Watch final : public QObject {
   public:
    Watch(QWidget* w, std::function<void()> f) : QObject(w), then_(std::move(f)) {
      w->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* e) override {
      if (e->type() == QEvent::Paint && !fired_) {
        fired_ = true;
        watched->removeEventFilter(this);
        // Queued: the paint itself, and its flush to the screen, come first.
        QTimer::singleShot(0, this, [this] {
          then_();
          deleteLater();
        });
      }
      return false;
    }

   private:
    std::function<void()> then_;
    bool fired_ = false;
  };
  new Watch(widget, std::move(then));
}

}  // namespace

AppController::AppController(QStringList args, ControllerDeps deps)
    : deps_(std::move(deps)), version_(bundleVersion()), args_(std::move(args)) {}

AppController::~AppController() {
  delete statusItem_;
  delete window_;
}

std::optional<QString> AppController::arg(const QString& key) const {
  qsizetype at = args_.indexOf(key);
  if (at < 0 || at + 1 >= args_.size()) return std::nullopt;
  return args_[at + 1];
}

void AppController::applicationDidFinishLaunching() {
  bool tray = hasFlag("--tray");
  demo_ = hasFlag("--demo");
  shotPath_ = arg("--shot").value_or(QString());
  QString bundleID = QString::fromUtf8(build::bundleID);

  if (!demo_) {
    instance_ = newSingleInstance(bundleID);
    if (!instance_->claim()) {
      if (!tray) instance_->postShow();
      QCoreApplication::exit(0);
      return;
    }
    instance_->observeShow([this] { openWindow(); });
    onReopenRequest([](void* self) { static_cast<AppController*>(self)->showMain(); }, this);
  }

  Fonts::load();
  buildMainMenu();
  startHidden_ = tray;
  resident_ = Store::startupEnabled() || qgetenv("VELTRUNE_TEST_TRAY") == "1";
  autoPending_ = resident_ && tray && Store::autoConnect() && Store::remember();

  window_ = new PopupWindow();
  useLightAppearance(window_);
  view_ = new MainView();
  view_->setApp(this);
  window_->setContentView(view_);
  for (QMenu* menu : menuBar_->findChildren<QMenu*>())
    for (QAction* a : menu->actions())
      if (a->data().toBool()) window_->addAction(a);
  roundWindowCorners(window_, windowRadius);
  QObject::connect(view_, &MainView::closeRequested, this, &AppController::closeWindow);
  QObject::connect(view_, &MainView::minimizeRequested, this, &AppController::minimizeWindow);
  QObject::connect(view_, &MainView::optionsMenuRequested, this,
                   [this](QPoint at) { showOptionsMenu(at, view_); });
  QObject::connect(view_, &MainView::installUpdateRequested, this, &AppController::installUpdate);
  QObject::connect(view_->button(), &QPushButton::clicked, this, &AppController::primaryAction);
  QObject::connect(window_, &PopupWindow::resignedKey, this, &AppController::windowDidResignKey);

  // Without a window to show (a login start, a picture) nothing waits for the keyring, and the
  // automatic connect on the first status needs the password.
  restoreForm(!tray && !demo_ && shotPath_.isEmpty());

  if (hasFlag("--updated")) {
    setNote("อัปเดตเป็นรุ่น " + version_ + " เรียบร้อยแล้ว", false, 10);
  }
  if (auto text = arg("--note")) note_ = *text;
  if (auto text = arg("--error")) lastError_ = *text;

  if (!demo_ && shotPath_.isEmpty()) syncTray();
  view_->layoutForState();

  int shotDelay = demo_ ? 400 : 2500;
  if (demo_) {
    view_->user()->setText(QString::fromUtf8(demoUser));
    // The sample session's clock starts at 01:15:23 when it is shown, which for a picture is
    // when it is taken: counting from launch, a second boundary within the delay would show
    // 01:15:24 in about four pictures of ten.
    int64_t shown = QDateTime::currentMSecsSinceEpoch() + (shotPath_.isEmpty() ? 0 : shotDelay);
    onStatus(demoStatus(demoState(arg("--demo")), arg("--upd").value_or(QString()), shown / 1000));
  } else {
    startPolling();
  }

  if (!shotPath_.isEmpty()) {
    QTimer::singleShot(shotDelay, Qt::PreciseTimer, this, &AppController::saveShot);
    return;
  }
  clockTimer_ = new QTimer(this);
  QObject::connect(clockTimer_, &QTimer::timeout, this, [this] {
    if (uiState() == UiState::connected && window_->isVisible()) view_->update();
  });
  clockTimer_->start(1000);
  if (!tray) showMain();
}

void AppController::buildMainMenu() {
  // Items marked with data true are the controller's own; the window carries them too, so
  // their keys work where the menu bar is not shown.
  menuBar_ = std::make_unique<QMenuBar>();
  auto add = [](QMenu* menu, const QString& title, QKeySequence key, auto&& action) {
    QAction* a = menu->addAction(title);
    a->setShortcut(key);
    QObject::connect(a, &QAction::triggered, menu, action);
    return a;
  };
  // The hide and quit items belong to the application menu. Where the system gives the app
  // its own, their roles move them there from the edit menu they are put in.
  QMenu* appMenu = hasApplicationMenu() ? nullptr : menuBar_->addMenu(QStringLiteral("Veltrune"));
  QMenu* edit = menuBar_->addMenu(QStringLiteral("แก้ไข"));
  QMenu* appItems = appMenu ? appMenu : edit;
  QAction* hideItem = add(appItems, "ซ่อน Veltrune", QKeySequence(Qt::CTRL | Qt::Key_H), [this] {
    // Without a tray icon nothing could bring a hidden window back: it goes to the taskbar.
    if (statusItem_) {
      hideWindow();
    } else {
      window_->showMinimized();
    }
  });
  hideItem->setData(true);
  hideItem->setMenuRole(QAction::ApplicationSpecificRole);
  if (appMenu) appMenu->addSeparator();
  QAction* quitItem =
      add(appItems, "ปิด Veltrune", QKeySequence(Qt::CTRL | Qt::Key_Q), [this] { confirmExit(); });
  quitItem->setData(true);
  quitItem->setMenuRole(QAction::QuitRole);

  add(edit, "เลิกทำ", QKeySequence(Qt::CTRL | Qt::Key_Z), &toFocusedField<&QLineEdit::undo>);
  add(edit, "ทำซ้ำ", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z),
      &toFocusedField<&QLineEdit::redo>);
  edit->addSeparator();
  add(edit, "ตัด", QKeySequence(Qt::CTRL | Qt::Key_X), &toFocusedField<&QLineEdit::cut>);
  add(edit, "คัดลอก", QKeySequence(Qt::CTRL | Qt::Key_C), &toFocusedField<&QLineEdit::copy>);
  add(edit, "วาง", QKeySequence(Qt::CTRL | Qt::Key_V), &toFocusedField<&QLineEdit::paste>);
  add(edit, "เลือกทั้งหมด", QKeySequence(Qt::CTRL | Qt::Key_A),
      &toFocusedField<&QLineEdit::selectAll>);

  QMenu* windowMenu = menuBar_->addMenu(QStringLiteral("หน้าต่าง"));
  add(windowMenu, "ปิดหน้าต่าง", QKeySequence(Qt::CTRL | Qt::Key_W), [this] {
    closeWindow();
  })->setData(true);
}

void AppController::restoreForm(bool credentialLater) {
  QString server = Store::str("Server", QString::fromUtf8(Service::defaultServer));
  view_->server()->setText(server);
  view_->user()->setText(Store::str("User", QString()));
  if (!Store::remember() || demo_) return;
  if (!credentialLater) {
    restoreCredential();
    return;
  }
  // The keyring answers through D-Bus, often slower than the whole first paint: it is asked
  // once the window is on screen. What the user types meanwhile is kept.
  struct Restored {
    QString server, user;
  } restored{server, view_->user()->text()};
  afterFirstPaint(view_, [this, restored] {
    if (view_->server()->text() != restored.server || view_->user()->text() != restored.user ||
        !view_->pass()->text().isEmpty() || view_->remember()->isChecked())
      return;
    QWidget* focused = focusTarget();
    restoreCredential();
    // The focus goes where the launch would have put it with the password already there.
    if (window_->isVisible() && !isActive(uiState()) && window_->focusWidget() == focused)
      focusTarget()->setFocus();
  });
}

void AppController::restoreCredential() {
  auto credential = Store::loadCredential(view_->server()->text());
  if (!credential) return;
  if (!credential->user.isEmpty()) view_->user()->setText(credential->user);
  view_->pass()->setText(credential->password);
  view_->remember()->setChecked(true);
}

int AppController::uiState() const {
  if (!haveStatus_) return UiState::checking;
  if (!status_.service) return UiState::serviceDown;
  return status_.state;
}

bool AppController::updClickable() const {
  return haveStatus_ && status_.service && status_.updReady && !status_.updInstalling;
}

void AppController::onStatus(const UiStatus& s) {
  int prev = uiState();
  status_ = s;
  haveStatus_ = true;
  int cur = s.service ? s.state : int(UiState::serviceDown);

  if (!demo_) {
    if (s.updInstalling) {
      quit();  // the service is installing an update, which starts the app again
      return;
    }
    if (prev == UiState::checking) {
      // A login start of an app that is neither resident nor connected has nothing to do.
      if (startHidden_ && !resident_ && !isActive(cur)) {
        quit();
        return;
      }
      if (autoPending_) {
        autoPending_ = false;
        if ((cur == UiState::idle || cur == UiState::failed) && !view_->pass()->text().isEmpty())
          connect();
      }
    }
    if (manualCheck_ && !s.updChecking && s.updChecked >= checkFrom_) {
      manualCheck_ = false;
      if (s.updReady) {
        setNote(QString(), false, 0);
      } else if (!s.updError.empty()) {
        setNote("ตรวจสอบรุ่นใหม่ไม่สำเร็จ กรุณาลองใหม่ภายหลัง", true, 8);
      } else {
        setNote("รุ่น " + version_ + " เป็นรุ่นล่าสุดแล้ว", false, 6);
      }
    }
    if (isActive(prev) && !isActive(cur) && !resident_ && !window_->isVisible()) {
      if (userDisconnect_) {
        quit();
        return;
      }
      syncTray();
      showMain();
    }
    if (shotPath_.isEmpty()) syncTray();
  }

  if (cur != prev) {
    delete spinTimer_;
    if (cur == UiState::connecting || cur == UiState::reconnecting ||
        cur == UiState::disconnecting) {
      spinTimer_ = new QTimer(this);
      QObject::connect(spinTimer_, &QTimer::timeout, this, [this] {
        view_->advanceSpin();
        view_->update(QRect(int(sideW), 0, int(baseW - sideW), int(headH)));
      });
      spinTimer_->start(80);
    }
    if (cur == UiState::connected && !s.server.empty() && view_->server()->text().isEmpty())
      view_->server()->setText(qs(s.server));
    view_->layoutForState();
    if (!isActive(cur) && isActive(prev) && window_->isVisible()) {
      if (!view_->pass()->text().isEmpty()) {
        view_->button()->setFocus();
      } else {
        view_->pass()->setFocus();
      }
    }
  }
  updateTray();
  view_->update();
}

void AppController::setNote(const QString& text, bool error, double seconds) {
  note_ = text;
  noteError_ = error;
  delete noteTimer_;
  if (seconds > 0) {
    noteTimer_ = new QTimer(this);
    noteTimer_->setSingleShot(true);
    QObject::connect(noteTimer_, &QTimer::timeout, this, [this] {
      note_.clear();
      view_->update();
    });
    noteTimer_->start(int(seconds * 1000));
  }
  if (view_) view_->update();
}

void AppController::clearError() {
  if (lastError_.isEmpty()) return;
  lastError_.clear();
  view_->update();
}

bool AppController::windowShown() const {
  return window_ && window_->isVisible() && !window_->isMinimized();
}

void AppController::hideWindow() {
  window_->hide();
  hiddenAt_ = deps_.clock->now();
}

void AppController::showMain() {
  if (window_->isMinimized()) window_->showNormal();
  if (!window_->isVisible()) {
    QRect icon = statusItem_ ? statusItem_->geometry() : QRect();
    QScreen* screen = icon.isEmpty() ? nullptr : QGuiApplication::screenAt(icon.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen && !QGuiApplication::screens().isEmpty()) screen = QGuiApplication::screens()[0];
    if (screen) window_->move(windowOrigin(screen->availableGeometry(), icon, window_->size()));
    roundWindowCorners(window_, windowRadius);
  }
  window_->show();
  window_->raise();
  window_->activateWindow();
  if (!isActive(uiState())) focusTarget()->setFocus();
}

QWidget* AppController::focusTarget() const {
  if (view_->user()->text().isEmpty()) return view_->user();
  if (view_->pass()->text().isEmpty()) return view_->pass();
  return view_->button();
}

void AppController::closeWindow() {
  if (!statusItem_) {
    quit();  // without a tray icon no connection is active
    return;
  }
  hideWindow();
  if (!hintShown_) {
    hintShown_ = true;
    setNote(isActive(uiState()) ? "ยังเชื่อมต่อ VPN อยู่ คลิกไอคอนรูปโล่บนแถบเมนูเพื่อเปิดหน้าต่าง"
                                : "Veltrune ทำงานอยู่บนแถบเมนู คลิกไอคอนรูปโล่เพื่อเปิดหน้าต่าง",
            false, 8);
  }
}

void AppController::minimizeWindow() {
  if (statusItem_) {
    hideWindow();
  } else {
    window_->showMinimized();
  }
}

void AppController::windowDidResignKey() {
  // An alert or the system's password prompt must not close the panel behind it, nor must the
  // focus loss that a change of the window's kind brings.
  if (!statusItem_ || !shotPath_.isEmpty() || !window_->isVisible()) return;
  if (QApplication::activeModalWidget()) return;
  if (deps_.clock->now() <= keepVisibleUntil_) return;
  hideWindow();
}

void AppController::confirmExit() {
  if (isActive(uiState())) {
    int answer = ask("ยังเชื่อมต่อ VPN อยู่",
                     "ต้องการตัดการเชื่อมต่อก่อนปิดโปรแกรมหรือไม่\n\n"
                     "ถ้าปิดเฉพาะหน้าต่างโปรแกรม การเชื่อมต่อยังคงทำงานต่อ",
                     {"ตัดการเชื่อมต่อแล้วปิด", "ปิดเฉพาะหน้าต่างโปรแกรม", "ยกเลิก"});
    if (answer == 2) return;
    if (answer == 0) deps_.call({{"cmd", "disconnect"}});
  }
  quit();
}

int AppController::ask(const QString& title, const QString& text, const QStringList& buttons) {
  if (deps_.ask) return deps_.ask(title, text, buttons);
  QMessageBox box(window_ && window_->isVisible() ? window_ : nullptr);
  box.setIcon(QMessageBox::Warning);
  box.setText(title);
  box.setInformativeText(text);
  QList<QPushButton*> added;
  for (const QString& b : buttons) added << box.addButton(b, QMessageBox::ActionRole);
  if (!added.isEmpty()) box.setDefaultButton(added.first());
  box.activateWindow();
  box.exec();
  qsizetype index = added.indexOf(qobject_cast<QPushButton*>(box.clickedButton()));
  return int(index >= 0 ? index : buttons.size() - 1);
}

void AppController::saveShot() {
  // The view and its controls only, like the window's content: the corners outside the
  // rounded card stay transparent.
  view_->ensurePolished();
  qreal scale = view_->devicePixelRatioF();
  QPixmap picture(view_->size() * scale);
  if (picture.isNull()) {
    QCoreApplication::exit(0);
    return;
  }
  picture.setDevicePixelRatio(scale);
  picture.fill(Qt::transparent);
  view_->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
  picture.save(shotPath_, "PNG");
  QCoreApplication::exit(0);
}

void AppController::quit() {
  Q_EMIT quitting();
  QCoreApplication::quit();
}

void AppController::startPolling() {
  startPollThread(
      this,
      [this] {
        return PollInputs{windowShown(), isActive(status_.state)};
      },
      [this](const UiStatus& s) { onStatus(s); }, deps_.call, deps_.pace, pollWake_);
}

}  // namespace veltrune::tray
