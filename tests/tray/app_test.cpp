/*
 * Checks the tray program's options and demo mode, the claim that separates a first copy from
 * later ones, and the real program's answer to --version and --help. The demo cases first compare
 * demoState() and demoStatus() with fixed tables, then launch an AppController with --demo 0 and
 * hand it statuses through onStatus(). The last test runs the built program as a separate process,
 * because its subject is what happens before a window system is needed.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTest>

#include "tray/app/app_controller.h"
#include "tray/app/demo.h"
#include "tray/platform/single_instance.h"

namespace veltrune::tray {
namespace {

// The whole text has to be a number with at most one sign: "+3" gives 3, but "2x", " 2" and "+-2"
// give 0, as does no value. 99999999999 does not fit a 32-bit int and gives 0 too.
TEST(DemoMode, StateFromTheOption) {
  struct Case {
    std::optional<QString> value;
    int state;
  } cases[] = {
      {std::nullopt, 0}, {"2", 2},  {"-2", -2}, {"+3", 3},          {"abc", 0},    {"", 0},
      {"2x", 0},         {" 2", 0}, {"+-2", 0}, {"99999999999", 0}, {"--shot", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(demoState(c.value), c.state) << c.value.value_or("none").toStdString();
}

TEST(DemoMode, SampleStatus) {
  // A fixed time makes the start of the connection exact: 1700000000 - 4523 = 1699995477.
  const int64_t now = 1700000000;
  // The negative codes are not passed on as states: -2 becomes a missing service with state 0, and
  // -1 a plain state 0.
  struct Case {
    int n;
    const char* upd;
    bool service;
    int state;
    const char* ip;
    int64_t since;
    const char* message;
  } cases[] = {
      {0, "", true, 0, "", 0, ""},
      {2, "", true, 2, "172.10.2.17", now - 4523, ""},
      {3, "", true, 3, "", 0, "การเชื่อมต่อขาด กำลังเชื่อมต่อใหม่"},
      {5, "", true, 5, "", 0, "ชื่อผู้ใช้หรือรหัสผ่านไม่ถูกต้อง"},
      {-2, "", false, 0, "", 0, ""},
      {-1, "1.1.0", true, 0, "", 0, ""},
  };
  for (const auto& c : cases) {
    UiStatus s = demoStatus(c.n, c.upd, now);
    EXPECT_EQ(s.service, c.service) << c.n;
    EXPECT_EQ(s.state, c.state) << c.n;
    EXPECT_EQ(s.ip, c.ip) << c.n;
    EXPECT_EQ(s.since, c.since) << c.n;
    EXPECT_EQ(s.message, c.message) << c.n;
    // Looks at the first character of the version: an empty string means that no update is ready.
    EXPECT_EQ(s.updReady, *c.upd != 0) << c.n;
    EXPECT_EQ(s.updVersion, c.upd) << c.n;
    EXPECT_EQ(s.user, demoUser);
    EXPECT_EQ(s.server, "vpn.veltrune.example");
    EXPECT_EQ(s.rx, 734003200u);
    EXPECT_EQ(s.tx, 52428800u);
  }
}

// The next argument is taken as it stands, even if it looks like an option, so "--shot" yields
// "--error". The last argument has nothing after it and yields no value.
TEST(AppControllerOptions, ValueIsTheArgumentAfterTheFirstMatch) {
  AppController c({"veltrune-tray", "--note", "a", "--note", "b", "--shot", "--error"});
  EXPECT_EQ(c.arg("--note"), "a");
  EXPECT_EQ(c.arg("--shot"), "--error");
  EXPECT_EQ(c.arg("--error"), std::nullopt);
  EXPECT_EQ(c.arg("--tray"), std::nullopt);
  EXPECT_EQ(c.arg("a"), "--note");
}

// The controller is launched in the constructor, so a test body starts with the form already
// restored.
struct DemoController : testing::Test {
  AppController app{{"veltrune-tray", "--demo", "0", "--tray", "--note", "n", "--error", "e"}};
  DemoController() { app.applicationDidFinishLaunching(); }
  MainView& view() { return *app.view(); }
};

TEST_F(DemoController, LaunchRestoresTheFormAndTheOptions) {
  EXPECT_EQ(view().server()->text(), "vpn.veltrune.example");
  EXPECT_EQ(view().user()->text(), QString::fromUtf8(demoUser));
  EXPECT_FALSE(view().remember()->isChecked());
  EXPECT_EQ(app.note(), "n");
  EXPECT_EQ(app.lastError(), "e");
  EXPECT_FALSE(app.window()->isVisible());  // --tray
  EXPECT_EQ(app.uiState(), 0);
  app.clearError();
  EXPECT_EQ(app.lastError(), "");
}

TEST_F(DemoController, StatusesDriveTheStateAndTheView) {
  // Without the service the UI state is -2 although the status says 2. The update can be clicked
  // only with the service present, an update ready and no installation running.
  struct Case {
    bool service;
    int state;
    bool ready, installing;
    int ui;
    bool clickable;
    const char* button;
  } cases[] = {
      {false, 2, true, false, -2, false, "เชื่อมต่อ"},
      {true, 2, true, false, 2, true, "ตัดการเชื่อมต่อ"},
      {true, 2, true, true, 2, false, "ตัดการเชื่อมต่อ"},
      {true, 3, false, false, 3, false, "ยกเลิก"},
      {true, 5, true, false, 5, true, "เชื่อมต่อ"},
  };
  for (const auto& c : cases) {
    UiStatus s;
    s.service = c.service;
    s.state = c.state;
    s.updReady = c.ready;
    s.updInstalling = c.installing;
    app.onStatus(s);
    EXPECT_EQ(app.uiState(), c.ui) << c.state;
    EXPECT_EQ(app.updClickable(), c.clickable) << c.state;
    EXPECT_EQ(view().button()->label(), QString::fromUtf8(c.button)) << c.state;
  }
}

TEST_F(DemoController, ConnectedStatusFillsAnEmptyServerField) {
  UiStatus s;
  s.service = true;
  s.state = 2;
  s.server = "vpn.other.example";
  view().server()->clear();
  app.onStatus(s);
  EXPECT_EQ(view().server()->text(), "vpn.other.example");
  // The idle status ends the first connection, so the next state 2 is a new one and shows that
  // typed text is kept.
  s.state = 0;
  app.onStatus(s);
  view().server()->setText("typed");
  s.state = 2;
  app.onStatus(s);
  EXPECT_EQ(view().server()->text(), "typed");
}

TEST_F(DemoController, NotesStayUntilReplacedWithoutATime) {
  app.setNote("first", true, 0);
  EXPECT_EQ(app.note(), "first");
  EXPECT_TRUE(app.noteError());
  app.setNote("second", false, 0);
  EXPECT_EQ(app.note(), "second");
  EXPECT_FALSE(app.noteError());
}

TEST(SingleInstance, ALaterCopyFindsTheFirstAndAsksItToShow) {
  // The process id keeps test runs on the same machine from claiming each other's id.
  QString id = "test.veltrune." + QString::number(QCoreApplication::applicationPid());
  auto first = newSingleInstance(id);
  auto second = newSingleInstance(id);
  ASSERT_TRUE(first->claim());
  // Claiming again is harmless for the copy that already holds the id.
  EXPECT_TRUE(first->claim());
  EXPECT_FALSE(second->claim());
  int shows = 0;
  first->observeShow([&] { ++shows; });
  second->postShow();
  // The request arrives through the event loop, which qWaitFor keeps running for up to 5 seconds.
  EXPECT_TRUE(QTest::qWaitFor([&] { return shows == 1; }, 5000));

  auto other = newSingleInstance(id + ".other");
  EXPECT_TRUE(other->claim());
  first.reset();  // the first copy ends; a new one takes over
  auto third = newSingleInstance(id);
  EXPECT_TRUE(third->claim());
}

TEST(ProgramOptions, HelpAndVersionPrintAndExitWithoutAWindowSystem) {
  struct Case {
    const char* option;
    const char* starts;
  } cases[] = {{"--version", "Veltrune 1.0.0\n"}, {"--help", "Usage: veltrune-tray"}};
  for (const auto& c : cases) {
    QProcess program;
    QProcessEnvironment env;  // no display, no platform: starting the app would fail
    env.insert("PATH", "/usr/bin:/bin");
    env.insert("QT_QPA_PLATFORM", "none-such");
    program.setProcessEnvironment(env);
    // The option comes second, so it has to be found among other arguments.
    program.start(VELTRUNE_TRAY_PROGRAM, {"--tray", c.option});
    ASSERT_TRUE(program.waitForFinished(30000)) << c.option;
    // After a crash the exit code has no meaning, so the kind of exit is checked as well.
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << c.option;
    EXPECT_EQ(program.exitCode(), 0) << c.option;
    EXPECT_TRUE(program.readAllStandardOutput().startsWith(c.starts)) << c.option;
  }
}

}  // namespace
}  // namespace veltrune::tray
