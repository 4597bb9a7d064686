// The app as a person uses it, end to end: vtpd in the lab's server namespace, the service
// (--daemon --dev) in its client namespace, and veltrune-tray on a virtual X display with a
// system tray (trayer), typed into and clicked with xdotool. Runs under with_keyring.sh, so the
// remembered password goes to a private keyring. Pictures of each step stay in the build
// folder (tray-e2e/).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "service/net/sh.h"
#include "tests/e2e/lab.h"
#include "tests/support/eventually.h"
#include "tray/service/service_client.h"
#include "tray/service/ui_status.h"

namespace veltrune::e2e {
namespace {

namespace fs = std::filesystem;
namespace Service = tray::Service;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using veltrune::testing::eventually;

const std::string ip = "/sbin/ip";
const std::string xdotool = "/usr/bin/xdotool";
const fs::path shots = fs::path(VELTRUNE_BINARY_DIR) / "tray-e2e";

// The app reads VELTRUNE_SOCKET once per process: one service folder for the whole run.
const fs::path& devDir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("veltrune-e2e-tray-" + std::to_string(::getpid()));
    ::setenv("VELTRUNE_SOCKET", (d / "veltrune.sock").c_str(), 1);
    return d;
  }();
  return dir;
}

long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A virtual X display with a system tray, and a connection to it for pictures. Started once.
class Desktop {
 public:
  Desktop() {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/trayer"})
      if (::access(tool, X_OK) != 0) {
        error_ = std::string(tool) + " is not installed";
        return;
      }
    int n = 100 + ::getpid() % 400;
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) ++n;
    display_ = ":" + std::to_string(n);
    fs::create_directories(shots);
    xvfb_ = Process({"/usr/bin/Xvfb", display_, "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                    shots / "xvfb.out");
    if (!eventually([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(n)); }, 20s,
                    50ms)) {
      error_ = "Xvfb did not start";
      return;
    }
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    trayer_ = Process({"/usr/bin/trayer", "--edge", "bottom", "--align", "right", "--widthtype",
                       "request", "--height", "24", "--tint", "0xffffff", "--transparent", "false"},
                      shots / "trayer.out");
    static int argc = 1;
    static char name[] = "tray_e2e_test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QGuiApplication>(argc, argv);
  }

  bool ready() const { return error_.empty(); }
  const std::string& whyNot() const { return error_; }

  QImage grab(QRect r = QRect()) {
    QScreen* screen = QGuiApplication::primaryScreen();
    QPixmap p = r.isEmpty() ? screen->grabWindow(0)
                            : screen->grabWindow(0, r.x(), r.y(), r.width(), r.height());
    return p.toImage().convertToFormat(QImage::Format_RGB32);
  }

 private:
  std::string error_;
  std::string display_;
  Process xvfb_, trayer_;
  std::unique_ptr<QGuiApplication> app_;  // goes before the display it is connected to
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

// Pixels of img inside r within a small distance of c.
int countNear(const QImage& img, QRect r, QColor c, int tolerance = 12) {
  int n = 0;
  r = r.intersected(img.rect());
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) {
      QColor p = img.pixelColor(x, y);
      if (std::abs(p.red() - c.red()) <= tolerance &&
          std::abs(p.green() - c.green()) <= tolerance &&
          std::abs(p.blue() - c.blue()) <= tolerance)
        ++n;
    }
  return n;
}

const QColor green(22, 163, 74), red(200, 40, 40), gray(140, 150, 160), side(244, 247, 249);
// In the window: the header's status shield and the second status line.
const QRect headerShield(248, 19, 34, 34), statusLine(294, 38, 378, 20);

class TrayEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the namespace lab";
    if (!desktop().ready()) GTEST_SKIP() << desktop().whyNot();
    if (!lab.ready()) GTEST_SKIP() << lab.whyNot();
    fs::remove_all(devDir());
    fs::create_directories(devDir());
    ASSERT_TRUE(lab.startServer({"--routes", "0.0.0.0/0"})) << lab.serverLog();
    daemon = lab.startDaemon(devDir());
    ASSERT_TRUE(eventually(
        [] {
          return Service::call({{"cmd", "status"}}).has_value();
        },
        20s, 50ms))
        << readFile(devDir() / "service.log");
  }
  void TearDown() override {
    app = Process();
    daemon = Process();
    std::error_code ec;
    fs::remove_all(devDir(), ec);
  }

  json status() {
    auto r = Service::call({{"cmd", "status"}, {"ui", "hidden"}});
    return r ? *r : json();
  }
  bool waitState(const std::string& name, std::chrono::seconds limit = 30s) {
    return eventually([&] { return status().value("state", "") == name; }, limit, 50ms);
  }

  // Starts the app; returns when its window is mapped, with the window's place on the screen.
  void startApp() {
    ++appRuns;
    started = Clock::now();
    app = Process({VELTRUNE_TRAY_PROGRAM}, shots / ("app-" + std::to_string(appRuns) + ".out"));
    std::string id;
    ASSERT_TRUE(eventually(
        [&] {
          id = x({"search", "--onlyvisible", "--name", "^Veltrune$"});
          return !id.empty();
        },
        30s, 10ms))
        << readFile(shots / ("app-" + std::to_string(appRuns) + ".out"));
    window = id.substr(0, id.find('\n'));
    std::istringstream geometry(x({"getwindowgeometry", "--shell", window}));
    std::map<std::string, int> g;
    for (std::string line; std::getline(geometry, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) g[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    }
    frame = QRect(g["X"], g["Y"], g["WIDTH"], g["HEIGHT"]);
    ASSERT_EQ(frame.size(), QSize(700, 292));
  }

  std::string x(const std::vector<std::string>& args) { return sh(xdotool, args).output; }
  void click(QPoint inWindow, int button = 1) {
    QPoint p = frame.topLeft() + inWindow;
    x({"mousemove", "--sync", std::to_string(p.x()), std::to_string(p.y())});
    x({"click", std::to_string(button)});
  }
  void type(const std::string& text) { x({"type", "--delay", "30", text}); }
  void key(const std::string& k) { x({"key", k}); }

  QImage shot(const std::string& name) {
    QImage img = desktop().grab(frame);
    img.save(QString::fromStdString((shots / (name + ".png")).string()));
    return img;
  }
  bool waitShield(const QColor& c, std::chrono::seconds limit = 30s) {
    return eventually([&] { return countNear(desktop().grab(frame), headerShield, c) > 100; },
                      limit, 20ms);
  }

  // The tray icon's centre: the shield's green in the tray strip at the bottom of the screen.
  std::optional<QPoint> trayIcon(const QColor& c) {
    QImage strip = desktop().grab(QRect(0, 800 - 24, 1280, 24));
    for (int xx = 1279; xx >= 0; --xx)
      for (int yy = 0; yy < 24; ++yy)
        if (countNear(strip, QRect(xx, yy, 1, 1), c, 20) == 1) return QPoint(xx - 6, 800 - 12);
    return std::nullopt;
  }

  Lab lab;
  Process daemon, app;
  int appRuns = 0;
  Clock::time_point started;
  std::string window;
  QRect frame;
};

TEST_F(TrayEndToEnd, ConnectWithTheFormDisconnectFromTheTrayAndRememberThePassword) {
  startApp();
  ASSERT_TRUE(waitShield(gray));
  // The form: the server field holds the default; the user field has the focus.
  click({348 + 100, 90 + 16});
  key("ctrl+a");
  type("vpn.test.veltrune");
  key("Tab");
  type("alice");
  key("Tab");
  type("secret");
  key("Tab");
  key("space");  // remember the password
  shot("1-form");
  auto pressed = Clock::now();
  key("Return");
  ASSERT_TRUE(waitShield(green)) << status().dump();
  double toConnected = msSince(pressed);
  ASSERT_TRUE(waitState("connected"));
  tray::UiStatus st(status());
  EXPECT_EQ(st.ip, "10.77.0.2");
  QImage connected = shot("2-connected");
  long rss = residentKiB(app.pid());

  // The clock runs: the picture changes as the seconds pass.
  std::this_thread::sleep_for(1500ms);
  EXPECT_NE(desktop().grab(frame).copy(0, 72, 700, 220), connected.copy(0, 72, 700, 220));
  EXPECT_TRUE(lab.clientOk({"/bin/ping", "-c", "3", "-i", "0.2", "-W", "2", "10.77.0.1"}));

  // The tray shows the green shield; its menu's second item disconnects.
  auto icon = trayIcon(green);
  ASSERT_TRUE(icon) << "no green tray icon";
  // Resting on the icon shows its tooltip (its text is in the picture).
  const QRect menuArea(icon->x() - 260, icon->y() - 180, 250, 160);
  const QRect tipArea(icon->x() - 400, icon->y() - 60, 410, 55);
  QImage before = desktop().grab(tipArea);
  x({"mousemove", "--sync", std::to_string(icon->x()), std::to_string(icon->y())});
  EXPECT_TRUE(eventually([&] { return desktop().grab(tipArea) != before; }, 15s, 50ms))
      << "no tooltip";
  std::this_thread::sleep_for(300ms);
  desktop().grab().save(QString::fromStdString((shots / "3-tray-tooltip.png").string()));
  before = desktop().grab(menuArea);
  x({"click", "3"});
  ASSERT_TRUE(eventually([&] { return desktop().grab(menuArea) != before; }, 15s, 50ms))
      << "no menu";
  std::this_thread::sleep_for(300ms);  // the menu takes the keyboard once it is shown
  desktop().grab().save(QString::fromStdString((shots / "4-tray-menu.png").string()));
  key("Down");
  key("Down");
  key("Return");
  ASSERT_TRUE(waitState("idle")) << status().dump();
  std::string routes = lab.client({ip, "-4", "route", "show"});
  EXPECT_THAT(routes, ::testing::Not(::testing::HasSubstr("0.0.0.0/1"))) << routes;

  // A new start finds the password in the keyring: Return alone connects.
  app = Process();
  startApp();
  EXPECT_TRUE(eventually(
      [&] { return countNear(desktop().grab(frame), QRect(20, 100, 150, 100), side) > 10000; }, 30s,
      5ms));
  double toFirstPaint = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  ASSERT_TRUE(waitShield(gray));
  shot("5-restarted");
  key("Return");
  EXPECT_TRUE(waitShield(green)) << status().dump();
  EXPECT_TRUE(waitState("connected"));

  // Disconnect with the button, then a wrong password: the server's message in red.
  click({522 + 75, 229 + 18});
  ASSERT_TRUE(waitState("idle"));
  ASSERT_TRUE(waitShield(gray));
  click({348 + 100, 90 + 2 * 44 + 16});
  key("ctrl+a");
  type("wrong");
  key("Return");
  ASSERT_TRUE(waitState("error"));
  EXPECT_EQ(tray::UiStatus(status()).message, "ชื่อผู้ใช้หรือรหัสผ่านไม่ถูกต้อง");
  ASSERT_TRUE(waitShield(red));
  QImage wrong = shot("6-wrong-password");
  EXPECT_GT(countNear(wrong, statusLine, red, 40), 20);

  std::printf(
      "veltrune-tray: start to first painted window %.0f ms (goal 300 ms), button to "
      "connected %.0f ms, resident memory %ld KiB while connected\n",
      toFirstPaint, toConnected, rss);
  RecordProperty("first_paint_ms", std::to_string(int(toFirstPaint)));
  RecordProperty("button_to_connected_ms", std::to_string(int(toConnected)));
  RecordProperty("resident_kib", std::to_string(rss));
}

}  // namespace
}  // namespace veltrune::e2e
