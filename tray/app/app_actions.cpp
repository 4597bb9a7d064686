// The user's commands: connect and disconnect as jobs on a worker thread, the login options,
// the update check and install, and uninstalling.
//
// Threads: a job's request goes out on a thread of the global pool, which touches nothing of
// the controller; its outcome comes back by a queued hop to the main thread and wakes the poll
// thread, so the command's effect shows without waiting for the next poll. At most one job
// runs at a time (busy).
#include <QApplication>
#include <QPointer>
#include <QThreadPool>

#include "common/json_key.h"
#include "common/secure_wipe.h"
#include "tray/app/app_controller.h"
#include "tray/platform/app_platform.h"
#include "tray/service/service_client.h"
#include "tray/store/store.h"
#include "tray/views/palette.h"

namespace veltrune::tray {

void AppController::primaryAction() {
  if (busy_ || !view_->button()->isEnabled()) return;
  if (!isActive(uiState())) {
    connect();
    return;
  }
  userDisconnect_ = true;
  runJob({{"cmd", "disconnect"}});
}

void AppController::connect() {
  QString server = normaliseServer(view_->server()->text());
  view_->server()->setText(server);
  QString user = trimHorizontal(view_->user()->text());
  QString password = view_->pass()->text();
  if (server.isEmpty() || user.isEmpty() || password.isEmpty()) {
    lastError_ = QStringLiteral("กรุณากรอกที่อยู่เซิร์ฟเวอร์ ชื่อผู้ใช้ และรหัสผ่านให้ครบ");
    view_->update();
    QLineEdit* empty = server.isEmpty() ? static_cast<QLineEdit*>(view_->server())
                       : user.isEmpty() ? static_cast<QLineEdit*>(view_->user())
                                        : view_->pass();
    empty->setFocus();
    return;
  }
  bool remember = view_->remember()->isChecked();
  Store::put(QStringLiteral("Server"), server);
  Store::put(QStringLiteral("User"), user);
  Store::put(QStringLiteral("Remember"), remember ? QStringLiteral("1") : QStringLiteral("0"));
  if (remember) {
    Store::saveCredential(server, user, password);
  } else {
    Store::deleteCredential(server);  // a password kept earlier is not kept any more
  }
  lastError_.clear();
  note_.clear();
  userDisconnect_ = false;
  if (!remember) view_->pass()->clear();  // the password serves this request only
  std::string secret = password.toStdString();
  WipeOnExit wipeSecret(secret);
  runJob({{"cmd", "connect"},
          {"server", server.toStdString()},
          {"user", user.toStdString()},
          {"password", secret}});
}

void AppController::runJob(nlohmann::json request) {
  busy_ = true;
  view_->button()->setEnabled(false);
  QPointer<AppController> self(this);
  QThreadPool::globalInstance()->start(
      [self, call = deps_.call, wake = pollWake_, request = std::move(request)]() mutable {
        QString outcome = jobOutcome(call(request));
        if (auto password = request.find("password");
            password != request.end() && password->is_string())
          secureWipe(password->template get_ref<std::string&>());
        QMetaObject::invokeMethod(qApp, [self, wake, outcome] {
          if (self) {
            self->busy_ = false;
            self->lastError_ = outcome;
            self->view_->layoutForState();
          }
          wake->release();
        });
      });
}

void AppController::trayToggle() {
  if (isActive(uiState())) {
    userDisconnect_ = true;
    runJob({{"cmd", "disconnect"}});
    return;
  }
  showMain();
  if (!view_->pass()->text().isEmpty()) connect();
}

void AppController::toggleStartup() {
  Store::setStartup(!resident_);
  resident_ = Store::startupEnabled();
  if (!resident_ && !window_->isVisible() && !isActive(uiState())) showMain();
  syncTray();
  setNote(resident_ ? "Veltrune จะเปิดเองบนแถบเมนูทุกครั้งที่เข้าสู่ระบบ " + systemName()
                    : "ปิดการเปิดเองเมื่อเข้าสู่ระบบ " + systemName() + " แล้ว",
          false, 6);
}

void AppController::toggleAutoConnect() {
  bool on = !Store::autoConnect();
  Store::put(QStringLiteral("AutoConnect"), on ? QStringLiteral("1") : QStringLiteral("0"));
  setNote(on ? "จะเชื่อมต่ออัตโนมัติเมื่อเข้าสู่ระบบ " + systemName() : QStringLiteral("ปิดการเชื่อมต่ออัตโนมัติแล้ว"),
          false, 6);
}

void AppController::checkUpdate() {
  if (updClickable()) {
    installUpdate();
    return;
  }
  auto reply = deps_.call({{"cmd", "update-check"}});
  if (reply && Service::succeeded(*reply)) {
    manualCheck_ = true;
    // A check the service finished within the second before this one counts as its result.
    checkFrom_ = deps_.clock->wallSeconds() - 1;
    setNote(QStringLiteral("กำลังตรวจสอบรุ่นใหม่"), false, 0);
  } else {
    setNote(QStringLiteral("ติดต่อบริการ Veltrune ไม่ได้"), true, 6);
  }
}

void AppController::installUpdate() {
  if (!updClickable()) return;
  if (isActive(status_.state)) {
    int answer = ask(QStringLiteral("อัปเดต Veltrune"),
                     "ระหว่างอัปเดต การเชื่อมต่อ VPN จะหยุดชั่วคราวประมาณ 10-20 วินาที "
                     "แล้วเชื่อมต่อกลับเองโดยไม่ต้องกรอกรหัสผ่าน\n\nต้องการอัปเดตตอนนี้หรือไม่",
                     {QStringLiteral("อัปเดต"), QStringLiteral("ยกเลิก")});
    if (answer != 0) return;
  }
  auto reply = deps_.call({{"cmd", "update-install"}});
  if (reply && Service::succeeded(*reply)) {
    setNote(QStringLiteral("กำลังอัปเดต Veltrune"), false, 0);
    return;
  }
  const nlohmann::json* error = reply ? FindKey(*reply, "error") : nullptr;
  if (error && error->is_string()) {
    setNote(QString::fromStdString(error->get<std::string>()), true, 8);
  } else {
    setNote(QStringLiteral("เริ่มอัปเดตไม่สำเร็จ"), true, 8);
  }
}

void AppController::uninstall() {
  int answer = ask(QStringLiteral("ถอนการติดตั้ง Veltrune"),
                   "โปรแกรม บริการเบื้องหลัง และการตั้งค่าของ Veltrune จะถูกลบออกจากเครื่องนี้ "
                   "ระบบจะถามรหัสผ่านผู้ดูแลเครื่อง",
                   {QStringLiteral("ถอนการติดตั้ง"), QStringLiteral("ยกเลิก")});
  if (answer != 0) return;
  Store::setStartup(false);
  Store::deleteCredential(view_->server()->text());
  int status = deps_.uninstall ? deps_.uninstall() : runUninstallScript();
  if (status == 0) quit();
}

}  // namespace veltrune::tray
