// A lock file in the user's runtime folder marks the running copy (a lock left by a crashed
// copy is taken over, since its process is gone); the running copy listens on a local socket
// beside it for the line bundleID + ".show".
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

#include "tray/platform/single_instance.h"

namespace veltrune::tray {
namespace {

class LocalInstance final : public SingleInstance {
 public:
  explicit LocalInstance(const QString& bundleID)
      : base_(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + "/" + bundleID),
        request_((bundleID + ".show\n").toUtf8()),
        lock_(base_ + ".lock") {
    lock_.setStaleLockTime(0);  // only a dead owner makes the lock stale
  }

  bool claim() override { return lock_.isLocked() || lock_.tryLock(0); }

  void postShow() override {
    QLocalSocket socket;
    socket.connectToServer(base_ + ".sock");
    if (!socket.waitForConnected(1000)) return;
    socket.write(request_);
    socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
  }

  void observeShow(std::function<void()> onShow) override {
    // Holding the lock, any socket file left at the path is a crashed copy's.
    QLocalServer::removeServer(base_ + ".sock");
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(base_ + ".sock")) return;
    QObject::connect(&server_, &QLocalServer::newConnection, &server_, [this, onShow] {
      while (QLocalSocket* peer = server_.nextPendingConnection()) {
        QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        QObject::connect(peer, &QLocalSocket::readyRead, peer, [this, peer, onShow] {
          while (peer->canReadLine()) {
            if (peer->readLine(256) == request_) onShow();
          }
        });
      }
    });
  }

 private:
  QString base_;
  QByteArray request_;
  QLockFile lock_;
  QLocalServer server_;
};

}  // namespace

std::unique_ptr<SingleInstance> newSingleInstance(const QString& bundleID) {
  return std::make_unique<LocalInstance>(bundleID);
}

}  // namespace veltrune::tray
