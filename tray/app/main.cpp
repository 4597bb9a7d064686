// veltrune-tray: the menu-bar app that drives the Veltrune service over its control socket.
#include <QApplication>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "common/buildinfo.h"
#include "tray/app/app_controller.h"
#include "tray/platform/app_platform.h"

namespace {

constexpr const char* usage =
    "Usage: veltrune-tray [options]\n"
    "The menu-bar app of the Veltrune VPN: connects and disconnects through the Veltrune\n"
    "service, which it reaches at VELTRUNE_SOCKET (default /var/run/veltrune.sock).\n"
    "\n"
    "  --tray          start without showing the window (as at login)\n"
    "  --demo [N]      show a sample status of state N (0 idle ... 5 error, -2 no service)\n"
    "  --upd VERSION   with --demo: offer an update to VERSION\n"
    "  --shot FILE     save a picture of the window to FILE and exit\n"
    "  --updated       say that the app was just updated\n"
    "  --note TEXT     start with TEXT in the note line\n"
    "  --error TEXT    start with TEXT in the error line\n"
    "  --version       print the version and exit\n"
    "  --help          print this help and exit\n";

}  // namespace

int main(int argc, char** argv) {
  // Answered before any window system is touched, so they work on a plain terminal.
  for (int i = 1; i < argc; ++i) {
    // Arguments are compared one by one wherever they stand, so "--note --help" prints the help
    // too. With both options given, the first one decides.
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(usage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Veltrune %s\n", veltrune::build::version);
      return 0;
    }
  }
  // Writing to a socket whose other end has closed would otherwise kill the process; with the
  // signal ignored, the write fails with an error instead.
  std::signal(SIGPIPE, SIG_IGN);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);  // closing the window never quits
  QStringList args = QApplication::arguments();
  bool background = args.contains("--shot") || args.contains("--tray");
  // No window exists yet, so on Linux this call changes nothing; on a Mac the policy belongs to
  // the app and applies at once.
  veltrune::tray::setActivationPolicy(background ? veltrune::tray::ActivationPolicy::accessory
                                                 : veltrune::tray::ActivationPolicy::regular,
                                      nullptr);
  // Declared after app, so it is destroyed first, while the QApplication its widgets need still
  // exists.
  veltrune::tray::AppController controller(args);
  // The zero timer fires only once exec() runs the event loop, so the launch sequence starts
  // inside it.
  QTimer::singleShot(0, &controller, &veltrune::tray::AppController::applicationDidFinishLaunching);
  return QApplication::exec();
}
