// The tray icon, its tooltip and clicks, and the options menu shown from the icon and from the
// window's menu button.
#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QSystemTrayIcon>

#include "tray/app/app_controller.h"
#include "tray/platform/app_platform.h"
#include "tray/store/store.h"
#include "tray/views/palette.h"
#include "tray/views/shield.h"
#include "tray/views/ui_state.h"

namespace veltrune::tray {

void AppController::syncTray() {
  bool wanted = resident_ || isActive(uiState());
  if (!wanted && statusItem_) {
    trayMenu_.reset();
    delete statusItem_;
    statusItem_ = nullptr;
  }
  if (wanted && !statusItem_) {
    statusItem_ = new QSystemTrayIcon(this);
    // The menu is filled afresh each time it opens; a right click opens it wherever the tray
    // shows menus itself.
    trayMenu_ = std::make_unique<QMenu>();
    QObject::connect(trayMenu_.get(), &QMenu::aboutToShow, this,
                     [this] { fillOptionsMenu(trayMenu_.get(), true); });
    statusItem_->setContextMenu(trayMenu_.get());
    QObject::connect(statusItem_, &QSystemTrayIcon::activated, this,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                       if (reason != QSystemTrayIcon::Trigger) return;
                       trayClicked(QGuiApplication::keyboardModifiers() & Qt::ControlModifier);
                     });
    trayState_ = trayNotDrawn;
    updateTray();
    statusItem_->show();
  }
  // A login start keeps its presence until the first status.
  if (startHidden_ && !haveStatus_) return;

  ActivationPolicy policy = statusItem_ ? ActivationPolicy::accessory : ActivationPolicy::regular;
  if (activationPolicy(window_) == policy) return;
  bool visible = window_->isVisible();
  keepVisibleUntil_ = deps_.clock->now() + std::chrono::milliseconds(800);
  setActivationPolicy(policy, window_);
  if (!visible) return;
  window_->raise();
  window_->activateWindow();
  // The window system may still be busy with the change; ask once more a little later.
  QTimer::singleShot(300, this, [this] {
    if (window_->isVisible() && !window_->isActiveWindow()) {
      window_->raise();
      window_->activateWindow();
    }
  });
}

void AppController::updateTray() {
  if (!statusItem_) return;
  int ui = uiState();
  if (ui != trayState_) {
    statusItem_->setIcon(shieldImage(stateColor(ui), stateMark(ui), 18));
    trayState_ = ui;
  }
  statusItem_->setToolTip(trayToolTip(ui, status_.ip));
}

void AppController::trayClicked(bool menuClick) {
  if (menuClick) {
    if (statusItem_) trayMenu_->popup(QCursor::pos());
    return;
  }
  if (window_->isVisible()) {
    hideWindow();
  } else if (deps_.clock->now() - hiddenAt_ > std::chrono::milliseconds(400)) {
    showMain();
  }
  // Otherwise this same click has just hidden the window by taking the focus from it.
}

QMenu* AppController::optionsMenu(bool fromTray) {
  auto* menu = new QMenu();
  fillOptionsMenu(menu, fromTray);
  return menu;
}

void AppController::fillOptionsMenu(QMenu* menu, bool fromTray) {
  menu->clear();
  auto add = [&](const QString& title, bool enabled, auto action) {
    QAction* a = menu->addAction(title);
    a->setEnabled(enabled);
    // Run once the menu has closed, so an alert or a prompt does not open inside it.
    QObject::connect(a, &QAction::triggered, this,
                     [this, action] { QTimer::singleShot(0, this, action); });
    return a;
  };
  int ui = uiState();
  if (fromTray) {
    add(QStringLiteral("เปิดหน้าต่าง Veltrune"), true, [this] { openWindow(); });
    add(isActive(ui) ? QStringLiteral("ตัดการเชื่อมต่อ") : QStringLiteral("เชื่อมต่อ"),
        ui != UiState::serviceDown && ui != UiState::disconnecting && !busy_,
        [this] { trayToggle(); });
    menu->addSeparator();
  }
  QString system = systemName();
  QAction* startup = add("เปิด Veltrune เมื่อเข้าสู่ระบบ " + system, true, [this] { toggleStartup(); });
  startup->setCheckable(true);
  startup->setChecked(resident_);

  bool remember = Store::remember();
  QString autoTitle = "เชื่อมต่ออัตโนมัติเมื่อเข้าสู่ระบบ " + system;
  if (!remember) autoTitle += QStringLiteral(" (ต้องจำรหัสผ่าน)");
  bool autoEnabled = resident_ && remember;
  QAction* autoConnect = add(autoTitle, autoEnabled, [this] { toggleAutoConnect(); });
  autoConnect->setCheckable(true);
  autoConnect->setChecked(autoEnabled && Store::autoConnect());
  menu->addSeparator();

  bool checking = manualCheck_ || status_.updChecking;
  QString updateTitle;
  if (updClickable()) {
    updateTitle = "อัปเดตเป็นรุ่น " + QString::fromStdString(status_.updVersion);
  } else if (status_.updInstalling) {
    updateTitle = QStringLiteral("กำลังอัปเดต");
  } else if (checking) {
    updateTitle = QStringLiteral("กำลังตรวจสอบรุ่นใหม่");
  } else {
    updateTitle = QStringLiteral("ตรวจสอบรุ่นใหม่");
  }
  add(updateTitle,
      haveStatus_ && status_.service && !status_.updInstalling && (!checking || status_.updReady),
      [this] { checkUpdate(); });
  menu->addSeparator();
  add(QStringLiteral("ถอนการติดตั้ง Veltrune"), true, [this] { uninstall(); });
  add(QStringLiteral("ปิดโปรแกรม"), true, [this] { confirmExit(); });
}

void AppController::showOptionsMenu(QPoint at, QWidget* view) {
  QMenu* menu = optionsMenu(false);
  QObject::connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
  menu->popup(view->mapToGlobal(at));
}

}  // namespace veltrune::tray
