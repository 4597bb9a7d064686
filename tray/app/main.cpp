// veltrune-tray: the menu-bar app that drives the Veltrune service over its control socket.
#include <QApplication>
#include <QTimer>
#include <csignal>

#include "tray/app/app_controller.h"
#include "tray/platform/app_platform.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);  // closing the window never quits
  QStringList args = QApplication::arguments();
  bool background = args.contains("--shot") || args.contains("--tray");
  veltrune::tray::setActivationPolicy(background ? veltrune::tray::ActivationPolicy::accessory
                                                 : veltrune::tray::ActivationPolicy::regular);
  veltrune::tray::AppController controller(args);
  QTimer::singleShot(0, &controller, &veltrune::tray::AppController::applicationDidFinishLaunching);
  return QApplication::exec();
}
