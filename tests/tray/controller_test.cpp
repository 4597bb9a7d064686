// The controller against a scripted service: polling and the UI state, the user's commands,
// the tray icon and its menu, and the window's placement and hiding. Runs headless with a
// private keyring (with_keyring.sh), since connecting stores credentials.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>

#include "tests/tray/scripted_service.h"
#include "tray/app/app_controller.h"
#include "tray/app/app_texts.h"
#include "tray/app/window_placement.h"
#include "tray/store/store.h"
#include "tray/views/palette.h"

namespace veltrune::tray {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int waitMs = 15000;  // generous: the machine may be loaded; waits end when met

// A reachable service in the given state with the other fields at their defaults. A default
// UiStatus, by contrast, is used below for a service that is not there.
UiStatus state(int code) {
  UiStatus s;
  s.service = true;
  s.state = code;
  return s;
}

// A controller launched against a scripted service, on a clock that moves only by hand. With
// the default slow pace of an hour it polls once and then only when woken, so a test can feed
// statuses itself.
struct Controller : ::testing::Test {
  ScriptedService service;
  ManualClock clock;
  std::unique_ptr<AppController> app;
  int quits = 0;
  std::vector<QString> asked;
  // What the scripted question returns: the tests use 0 to confirm and 1 to cancel.
  int answer = 0;
  // A status other than 0 counts as a failed removal, so a test has to set 0 before it can expect
  // the program to quit.
  int uninstallStatus = 1;

  Controller() {
    // The stored settings and the environment outlast a single test, so whatever an earlier one
    // switched on is put back before the launch.
    service.scriptStatus({statusReply(0)});
    Store::put("Remember", "0");
    Store::put("AutoConnect", "0");
    Store::setStartup(false);
    qunsetenv("VELTRUNE_TEST_TRAY");
  }
  // The controller has to go first. Its callbacks use this fixture, and asked is declared after
  // app, so the default order would destroy asked while the controller still exists.
  ~Controller() override { app.reset(); }

  void launch(QStringList args = {}, PollPace pace = {1ms, 1h}) {
    ControllerDeps deps;
    deps.call = service.call();
    deps.pace = pace;
    deps.clock = &clock;
    // Stands in for the question dialog: it records the title and answers at once, so no test
    // waits for a click.
    deps.ask = [this](const QString& title, const QString&, const QStringList&) {
      asked.push_back(title);
      return answer;
    };
    deps.uninstall = [this] { return uninstallStatus; };
    args.prepend("veltrune-tray");
    app = std::make_unique<AppController>(args, deps);
    // Connected before the launch, so that a quit during launching is counted too.
    QObject::connect(app.get(), &AppController::quitting, [this] { ++quits; });
    app->applicationDidFinishLaunching();
  }
  // Launches and waits for the first status.
  void launchPolled(QStringList args = {}) {
    // The UI state is -1 until the first status has been handled. The quit count is part of the
    // condition because a launch may end the program instead. A failed ASSERT here leaves only
    // this helper, not the test that called it.
    launch(args);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->uiState() != -1 || quits; }, waitMs));
  }
  bool waitFor(const std::function<bool()>& done) { return QTest::qWaitFor(done, waitMs); }
  MainView& view() { return *app->view(); }
};

TEST_F(Controller, UiStateFollowsTheReplies) {
  // A reply counts only if "ok" is the boolean true. Otherwise its stateCode is ignored and the UI
  // state is -2, the same as with no answer at all.
  struct Case {
    std::vector<json> replies;
    int ui;
  } cases[] = {
      {{}, -2},                                    // no answer
      {{{{"ok", "true"}, {"stateCode", 2}}}, -2},  // "ok" as text
      {{{{"ok", false}, {"stateCode", 2}}}, -2},   // refused
      {{statusReply(2)}, 2},
      {{statusReply(5)}, 5},
  };
  launchPolled();
  for (const auto& c : cases) {
    service.scriptStatus(c.replies);
    // At the slow pace the next poll is an hour away, so without the wake-up the new script would
    // not be asked for in time.
    app->wakePoll();
    EXPECT_TRUE(waitFor([&] { return app->uiState() == c.ui; })) << c.ui;
  }
}

TEST_F(Controller, PollsFastOnlyWhileActiveAndAtOnceWhenWoken) {
  // The default pace, which the fixture replaces with 1 ms and one hour to make fast and slow
  // polling easy to tell apart.
  EXPECT_EQ(PollPace{}.fast, 500ms);
  EXPECT_EQ(PollPace{}.slow, 1000ms);
  launchPolled();
  QTest::qWait(300);
  EXPECT_EQ(service.count("status"), 1);  // idle: the next poll is an hour away

  service.scriptStatus({statusReply(1)});
  app->wakePoll();
  ASSERT_TRUE(waitFor([&] { return app->uiState() == 1; }));
  // The wait after a poll follows the state stored when the poll began: the one that brought
  // the active state was still slow.
  app->wakePoll();
  // The launch and the two wake-ups account for three polls. Reaching eight takes polls that
  // nobody asked for, which come from the 1 ms pace.
  EXPECT_TRUE(waitFor([&] { return service.count("status") >= 8; }));  // active: fast

  service.scriptStatus({statusReply(0)});
  EXPECT_TRUE(waitFor([&] { return app->uiState() == 0; }));
  // Polls that were already due when the state turned idle may still arrive, so the count is taken
  // after a pause and then has to stay the same for 300 ms.
  QTest::qWait(200);
  int settled = service.count("status");
  QTest::qWait(300);
  EXPECT_EQ(service.count("status"), settled);
}

TEST_F(Controller, RequestSaysWhetherTheWindowIsShown) {
  launchPolled();
  EXPECT_EQ(service.requests("status").back().body["ui"], "visible");
  app->window()->hide();
  // The "ui" value is part of the status request, so hiding the window becomes visible to the
  // service with the next poll.
  app->wakePoll();
  ASSERT_TRUE(waitFor([&] { return service.count("status") >= 2; }));
  EXPECT_EQ(service.requests("status").back().body["ui"], "hidden");
}

TEST_F(Controller, UpdateInstallQuitsOutsideDemoMode) {
  launchPolled();
  UiStatus s = state(2);
  s.updInstalling = true;
  app->onStatus(s);
  EXPECT_EQ(quits, 1);

  // The first controller is destroyed before the count is cleared, so the second half sees only
  // what the demo launch does with the same status.
  app.reset();
  quits = 0;
  launch({"--demo", "2"});
  app->onStatus(s);
  EXPECT_EQ(quits, 0);
}

TEST_F(Controller, LoginStartQuitsWhenNeitherResidentNorActive) {
  // The script still reports state 0 and startup is off, so nothing gives a copy started with
  // --tray a reason to stay.
  launch({"--tray"});
  EXPECT_TRUE(waitFor([&] { return quits == 1; }));

  app.reset();
  quits = 0;
  // With an active connection the same start stays alive, although the program is still not
  // resident.
  service.scriptStatus({statusReply(2)});
  launchPolled({"--tray"});
  EXPECT_EQ(app->uiState(), 2);
  EXPECT_EQ(quits, 0);
}

TEST_F(Controller, AutomaticConnectOnlyOnTheFirstStatusFromIdleOrError) {
  // Stores what the automatic connect uses: both switches, the server, and the credential whose
  // user and password have to appear in the request below.
  Store::put("Remember", "1");
  Store::put("AutoConnect", "1");
  Store::put("Server", "vpn.auto.example");
  Store::saveCredential("vpn.auto.example", "alice", "secret");
  qputenv("VELTRUNE_TEST_TRAY", "1");
  // An unanswered first poll uses up the chance as well: the idle status that follows it does not
  // connect.
  struct Case {
    std::vector<json> first;
    bool connects;
  } cases[] = {
      {{statusReply(0)}, true},
      {{statusReply(5)}, true},
      {{statusReply(2)}, false},
      {{statusReply(3)}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    // A new service for each case starts its counts at zero. It is declared before the controller
    // and therefore outlives it.
    ScriptedService fresh;
    fresh.scriptStatus(c.first);
    ControllerDeps deps;
    deps.call = fresh.call();
    deps.pace = {1ms, 1h};
    AppController a({"veltrune-tray", "--tray"}, deps);
    a.applicationDidFinishLaunching();
    ASSERT_TRUE(waitFor([&] { return a.uiState() != -1; }));
    if (c.connects) {
      ASSERT_TRUE(waitFor([&] { return fresh.count("connect") == 1; }));
      json req = fresh.requests("connect")[0].body;
      EXPECT_EQ(req["server"], "vpn.auto.example");
      EXPECT_EQ(req["user"], "alice");
      EXPECT_EQ(req["password"], "secret");
    }
    a.onStatus(state(0));  // a later idle status never connects
    // Gives a connect that was started by mistake 100 ms to reach the service before the count is
    // checked.
    QTest::qWait(100);
    EXPECT_EQ(fresh.count("connect"), c.connects ? 1 : 0) << c.first.size();
  }
  // The keyring outlasts the test, so the entry is removed for the tests that follow.
  Store::deleteCredential("vpn.auto.example");
}

TEST_F(Controller, ManualUpdateCheckNotes) {
  // The clock stands still, so each check is asked for in the same second. A result dated one
  // second earlier still answers it, while one dated two seconds earlier leaves the waiting note
  // in place.
  const int64_t askedAt = clock.wallSeconds();
  struct Case {
    int64_t checked;
    bool checking, ready;
    std::string error;
    QString note;
    bool noteError;
  } cases[] = {
      {askedAt - 1, false, false, "", "รุ่น " + QString() + " เป็นรุ่นล่าสุดแล้ว", false},
      {askedAt - 2, false, false, "", "กำลังตรวจสอบรุ่นใหม่", false},  // an older check
      {askedAt, true, false, "", "กำลังตรวจสอบรุ่นใหม่", false},       // still checking
      {askedAt, false, true, "", "", false},
      {askedAt, false, false, "timeout", "ตรวจสอบรุ่นใหม่ไม่สำเร็จ กรุณาลองใหม่ภายหลัง", true},
  };
  launchPolled();
  // The version is known only once the controller exists, so the text put in the table for the
  // first case is replaced here.
  cases[0].note = "รุ่น " + app->version() + " เป็นรุ่นล่าสุดแล้ว";
  for (const auto& c : cases) {
    app->onStatus(state(0));
    app->checkUpdate();
    EXPECT_EQ(app->note(), "กำลังตรวจสอบรุ่นใหม่");
    UiStatus s = state(0);
    s.updChecked = c.checked;
    s.updChecking = c.checking;
    s.updReady = c.ready;
    s.updVersion = c.ready ? "1.1.0" : "";
    s.updError = c.error;
    app->onStatus(s);
    EXPECT_EQ(app->note(), c.note) << c.checked - askedAt;
    EXPECT_EQ(app->noteError(), c.noteError) << c.checked - askedAt;
    app->onStatus(state(0));
    app->setNote("", false, 0);
    // The next case's check starts afresh; an unanswered one is replaced by it.
  }

  // A service that cannot be reached is reported by checkUpdate() itself; no later status is
  // needed for the note to change.
  service.answer("update-check", std::nullopt);
  app->checkUpdate();
  EXPECT_EQ(app->note(), "ติดต่อบริการ Veltrune ไม่ได้");
  EXPECT_TRUE(app->noteError());
}

TEST_F(Controller, ConnectionEndingWhileHiddenQuitsOnlyAfterTheUsersDisconnect) {
  launchPolled();
  app->onStatus(state(2));
  app->window()->hide();
  app->onStatus(state(0));
  EXPECT_TRUE(app->window()->isVisible());  // it ended by itself: the user is shown
  EXPECT_EQ(quits, 0);

  app->onStatus(state(2));
  // In state 2 the primary action is to disconnect. It runs as a job, so the test waits for busy()
  // to clear before it looks at the calls.
  app->primaryAction();  // disconnect
  ASSERT_TRUE(waitFor([&] { return !app->busy(); }));
  EXPECT_EQ(service.count("disconnect"), 1);
  app->window()->hide();
  // The same change as above, from 2 to 0 with the window hidden, but now it follows the user's
  // own command and ends the program.
  app->onStatus(state(0));
  EXPECT_EQ(quits, 1);
}

TEST_F(Controller, ConnectNormalisesTheFormAndRunsOneJobAtATime) {
  // An older entry for the same host, there to show that connecting with Remember off deletes it.
  Store::saveCredential("host", "old", "kept");
  launchPolled();
  view().server()->setText("  https://host:8443/path ");
  view().user()->setText(" bob\t");
  // The spaces are part of the password and have to reach the service, whereas the server and the
  // user are trimmed.
  view().pass()->setText(" pw ");
  view().remember()->setChecked(false);
  app->primaryAction();
  EXPECT_TRUE(app->busy());
  EXPECT_FALSE(view().button()->isEnabled());
  app->primaryAction();  // refused while the first job runs
  ASSERT_TRUE(waitFor([&] { return !app->busy(); }));
  ASSERT_EQ(service.count("connect"), 1);
  json req = service.requests("connect")[0].body;
  EXPECT_EQ(req["server"], "host");
  EXPECT_EQ(req["user"], "bob");
  EXPECT_EQ(req["password"], " pw ");
  EXPECT_EQ(view().server()->text(), "host");
  // With Remember off the field is emptied after connecting. In the second round, with Remember
  // on, the password stays in it.
  EXPECT_EQ(view().pass()->text(), "");
  EXPECT_FALSE(Store::loadCredential("host"));
  EXPECT_EQ(Store::str("Server", ""), "host");
  EXPECT_EQ(Store::str("User", ""), "bob");
  EXPECT_EQ(Store::str("Remember", ""), "0");

  view().pass()->setText("pw2");
  view().remember()->setChecked(true);
  app->primaryAction();
  ASSERT_TRUE(waitFor([&] { return !app->busy(); }));
  // The credential is filed under the normalised name "host", not under the address as first
  // typed.
  auto kept = Store::loadCredential("host");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->user, "bob");
  EXPECT_EQ(kept->password, "pw2");
  EXPECT_EQ(view().pass()->text(), "pw2");
  Store::deleteCredential("host");
}

TEST_F(Controller, EmptyFieldsAreRefusedAndJobOutcomesShown) {
  launchPolled();
  // Spaces and tabs alone count as empty. The refusal comes before a job is started, so busy() is
  // false at once and the service is not called.
  view().server()->setText(" \t");
  view().user()->setText("bob");
  view().pass()->setText("pw");
  app->primaryAction();
  EXPECT_EQ(app->lastError(), "กรุณากรอกที่อยู่เซิร์ฟเวอร์ ชื่อผู้ใช้ และรหัสผ่านให้ครบ");
  EXPECT_FALSE(app->busy());
  EXPECT_EQ(service.count("connect"), 0);

  // The service's own text is shown if there is one. A missing "error" and one that is not text,
  // here the number 7, both give the general message, and no answer at all has a message of its
  // own.
  struct Case {
    std::optional<json> reply;
    QString error;
  } cases[] = {
      {json{{"ok", true}}, ""},
      {json{{"ok", false}, {"error", "ชื่อผู้ใช้หรือรหัสผ่านไม่ถูกต้อง"}}, "ชื่อผู้ใช้หรือรหัสผ่านไม่ถูกต้อง"},
      {json{{"ok", false}}, "ดำเนินการไม่สำเร็จ"},
      {json{{"ok", false}, {"error", 7}}, "ดำเนินการไม่สำเร็จ"},
      {std::nullopt, "ติดต่อบริการ Veltrune ไม่ได้"},
  };
  view().server()->setText("host");
  for (const auto& c : cases) {
    service.answer("connect", c.reply);
    // Filled in again for each case, because a successful connect without Remember empties the
    // field and the next attempt would be refused.
    view().pass()->setText("pw");
    app->primaryAction();
    ASSERT_TRUE(waitFor([&] { return !app->busy(); }));
    EXPECT_EQ(app->lastError(), c.error);
    EXPECT_TRUE(view().button()->isEnabled());
  }
}

TEST(ServerText, HostAlone) {
  struct Case {
    const char* typed;
    const char* host;
  } cases[] = {
      {"https://host:8443/path", "host"},
      {" \thost.example \t", "host.example"},
      {"http://h/x", "h"},
      {"https://http://h", "h"},
      {"HTTPS://h", "HTTPS"},
      {"host:443", "host"},
      {"ftp://h", "ftp"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normaliseServer(c.typed), c.host) << c.typed;
  // Only spaces and tabs are trimmed. The newline is kept and also ends the trimming from the
  // right.
  EXPECT_EQ(trimHorizontal(" \ta b\n\t "), "a b\n");
}

// The address is added only in state 2 and only if there is one; in state 1 it is left out even
// when given.
TEST(TrayToolTip, StateTextAndAddressWhileConnected) {
  EXPECT_EQ(trayToolTip(2, "10.77.0.2"), "Veltrune - " + stateText(2) + " (10.77.0.2)");
  EXPECT_EQ(trayToolTip(2, ""), "Veltrune - " + stateText(2));
  EXPECT_EQ(trayToolTip(1, "10.77.0.2"), "Veltrune - " + stateText(1));
  EXPECT_EQ(trayToolTip(-2, ""), "Veltrune - " + stateText(-2));
}

// The options menu's items as the user reads them: title, enabled, checked ("-" a separator).
std::vector<std::tuple<QString, bool, bool>> items(QMenu* menu) {
  std::vector<std::tuple<QString, bool, bool>> out;
  for (QAction* a : menu->actions())
    out.emplace_back(a->isSeparator() ? "-" : a->text(), a->isEnabled(), a->isChecked());
  // The menu passes to this function, which deletes it once the tuples hold copies of all that the
  // tests compare.
  delete menu;
  return out;
}

TEST_F(Controller, OptionsMenuFollowsTheState) {
  launchPolled();
  using Items = std::vector<std::tuple<QString, bool, bool>>;
  auto menuFor = [&](UiStatus s) {
    app->onStatus(s);
    return items(app->optionsMenu(true));
  };
  const QString open = "เปิดหน้าต่าง Veltrune", atLogin = "เปิด Veltrune เมื่อเข้าสู่ระบบ Linux",
                autoOff = "เชื่อมต่ออัตโนมัติเมื่อเข้าสู่ระบบ Linux (ต้องจำรหัสผ่าน)",
                uninstall = "ถอนการติดตั้ง Veltrune", quit = "ปิดโปรแกรม";
  // Of the ten rows only the connect item and the update item vary. The automatic connect stays
  // disabled here, because Remember is off and the program is not resident.
  auto expected = [&](QString toggle, bool toggleOn, QString update, bool updateOn) {
    return Items{{open, true, false},       {toggle, toggleOn, false}, {"-", true, false},
                 {atLogin, true, false},    {autoOff, false, false},   {"-", true, false},
                 {update, updateOn, false}, {"-", true, false},        {uninstall, true, false},
                 {quit, true, false}};
  };
  // A default status has no service, so neither connecting nor checking for updates can be chosen.
  UiStatus down;
  EXPECT_EQ(menuFor(down), expected("เชื่อมต่อ", false, "ตรวจสอบรุ่นใหม่", false));
  // In state 4 the item already reads as a disconnect but cannot be chosen, unlike in state 2.
  EXPECT_EQ(menuFor(state(4)), expected("ตัดการเชื่อมต่อ", false, "ตรวจสอบรุ่นใหม่", true));
  EXPECT_EQ(menuFor(state(2)), expected("ตัดการเชื่อมต่อ", true, "ตรวจสอบรุ่นใหม่", true));
  UiStatus ready = state(0);
  ready.updReady = true;
  ready.updVersion = "1.1.0";
  EXPECT_EQ(menuFor(ready), expected("เชื่อมต่อ", true, "อัปเดตเป็นรุ่น 1.1.0", true));
  ready.updChecking = true;  // a ready update is offered even during a check
  EXPECT_EQ(menuFor(ready), expected("เชื่อมต่อ", true, "อัปเดตเป็นรุ่น 1.1.0", true));
  // All three update flags are set here, which shows their order: installing wins over ready, and
  // ready wins over checking.
  UiStatus installing = ready;
  installing.updInstalling = true;
  EXPECT_EQ(menuFor(installing), expected("เชื่อมต่อ", true, "กำลังอัปเดต", false));
  UiStatus checking = state(0);
  checking.updChecking = true;
  EXPECT_EQ(menuFor(checking), expected("เชื่อมต่อ", true, "กำลังตรวจสอบรุ่นใหม่", false));

  app->onStatus(state(0));
  view().server()->setText("h");
  view().user()->setText("u");
  view().pass()->setText("p");
  app->primaryAction();
  // Row 1 is the connect item. It was enabled for the same idle state above, so only the running
  // job can have turned it off.
  EXPECT_EQ(std::get<1>(items(app->optionsMenu(true))[1]), false);  // busy
  ASSERT_TRUE(waitFor([&] { return !app->busy(); }));

  // The window's menu has no window and connect items; resident with Remember on enables the
  // automatic connect, checked when it is stored on.
  Store::put("Remember", "1");
  Store::put("AutoConnect", "1");
  app->toggleStartup();
  ASSERT_TRUE(app->resident());
  Items windowMenu = items(app->optionsMenu(false));
  // Ten rows less the window item, the connect item and the separator after them.
  ASSERT_EQ(windowMenu.size(), 7u);
  EXPECT_EQ(windowMenu[0], std::make_tuple(atLogin, true, true));
  // With the password remembered, the label drops its bracketed hint that this is required.
  EXPECT_EQ(windowMenu[1], std::make_tuple(QString("เชื่อมต่ออัตโนมัติเมื่อเข้าสู่ระบบ Linux"), true, true));
}

TEST_F(Controller, TrayIconComesWithAnActiveConnectionOrResidence) {
  launchPolled();
  EXPECT_EQ(app->statusItem(), nullptr);
  UiStatus connected = state(2);
  connected.ip = "10.77.0.2";
  app->onStatus(connected);
  ASSERT_NE(app->statusItem(), nullptr);
  EXPECT_EQ(app->statusItem()->toolTip(), "Veltrune - " + stateText(2) + " (10.77.0.2)");
  EXPECT_TRUE(app->window()->windowFlags().testFlag(Qt::Tool));  // no taskbar entry
  EXPECT_TRUE(app->window()->isVisible());                       // kept shown across the change
  // The picture is drawn again only when the state changes.
  qint64 picture = app->statusItem()->icon().cacheKey();
  // Only the traffic count differs, so the icon's cache key has to stay the same.
  connected.rx = 1000;
  app->onStatus(connected);
  EXPECT_EQ(app->statusItem()->icon().cacheKey(), picture);
  app->onStatus(state(3));
  EXPECT_NE(app->statusItem()->icon().cacheKey(), picture);
  EXPECT_EQ(app->statusItem()->toolTip(), "Veltrune - " + stateText(3));
  app->onStatus(state(0));
  EXPECT_EQ(app->statusItem(), nullptr);
  EXPECT_FALSE(app->window()->windowFlags().testFlag(Qt::Tool));

  // The state is idle now, so it is residence alone that brings the icon back.
  app->toggleStartup();  // resident: the icon stays
  EXPECT_TRUE(app->resident());
  EXPECT_NE(app->statusItem(), nullptr);
  EXPECT_EQ(app->note(), "Veltrune จะเปิดเองบนแถบเมนูทุกครั้งที่เข้าสู่ระบบ Linux");
  app->window()->hide();
  // Without the icon a hidden window would be out of the user's reach, which is why switching
  // residence off shows it.
  app->toggleStartup();  // off again while hidden and idle: the window comes back
  EXPECT_FALSE(app->resident());
  EXPECT_EQ(app->statusItem(), nullptr);
  EXPECT_TRUE(app->window()->isVisible());
  EXPECT_EQ(app->note(), "ปิดการเปิดเองเมื่อเข้าสู่ระบบ Linux แล้ว");
}

TEST_F(Controller, TrayClicksToggleTheWindowAndFocusLossHidesIt) {
  // With this variable set, the controller has a tray icon although it is idle and not resident.
  qputenv("VELTRUNE_TEST_TRAY", "1");
  launchPolled();
  ASSERT_NE(app->statusItem(), nullptr);
  ASSERT_TRUE(app->window()->isVisible());
  app->trayClicked(false);
  EXPECT_FALSE(app->window()->isVisible());
  // Times count from the click that hid the window: at 300 ms another click is ignored, at 300 +
  // 200 = 500 ms it opens the window again.
  clock.advance(300ms);
  app->trayClicked(false);  // the click that just hid it by taking the focus
  EXPECT_FALSE(app->window()->isVisible());
  clock.advance(200ms);
  app->trayClicked(false);
  EXPECT_TRUE(app->window()->isVisible());

  // Moves past the short spans in which a click or a focus loss is ignored, so the next steps
  // depend on the alert alone.
  clock.advance(1s);
  {
    // The inner block destroys the alert, so no modal window is left when the focus loss is
    // repeated after it.
    QDialog alert(app->window());  // an alert in front of the panel keeps it
    alert.setModal(true);
    alert.show();
    ASSERT_TRUE(QApplication::activeModalWidget());
    app->windowDidResignKey();
    EXPECT_TRUE(app->window()->isVisible());
  }
  app->windowDidResignKey();
  EXPECT_FALSE(app->window()->isVisible());

  // The close hint comes once.
  app->showMain();
  app->closeWindow();
  EXPECT_EQ(app->note(), "Veltrune ทำงานอยู่บนแถบเมนู คลิกไอคอนรูปโล่เพื่อเปิดหน้าต่าง");
  // Replaces the hint, so that a second one would be noticed after the next close.
  app->setNote("other", false, 0);
  app->showMain();
  app->closeWindow();
  EXPECT_EQ(app->note(), "other");
  EXPECT_EQ(quits, 0);
}

TEST_F(Controller, FocusLossRightAfterAPolicyChangeKeepsTheWindow) {
  launchPolled();
  app->onStatus(state(1));  // the icon appears and the window changes kind
  ASSERT_TRUE(app->window()->isVisible());
  // The focus loss is ignored 500 ms after the change and obeyed at 500 + 400 = 900 ms, so the
  // limit lies between the two.
  clock.advance(500ms);
  app->windowDidResignKey();
  EXPECT_TRUE(app->window()->isVisible());
  clock.advance(400ms);
  app->windowDidResignKey();
  EXPECT_FALSE(app->window()->isVisible());
}

// The hide item (Ctrl+H) of the window.
void hideByShortcut(AppController& app) {
  // The item is found by its text. If no action carried that text nothing would be triggered, and
  // the checks after the call would fail.
  for (QAction* a : app.window()->actions())
    if (a->text() == "ซ่อน Veltrune") a->trigger();
}

TEST_F(Controller, HideShortcutMinimisesWhenNothingCouldBringTheWindowBack) {
  launchPolled();
  // Idle and not resident means no tray icon, so the window is minimised and stays reachable
  // instead of being hidden.
  hideByShortcut(*app);
  EXPECT_TRUE(app->window()->isMinimized());
  app->showMain();
  EXPECT_FALSE(app->window()->isMinimized());
  app->toggleStartup();  // resident: the tray icon brings it back
  ASSERT_NE(app->statusItem(), nullptr);
  hideByShortcut(*app);
  EXPECT_FALSE(app->window()->isVisible());
  app->toggleStartup();
}

TEST_F(Controller, WithoutTrayIconCloseQuitsAndFocusLossIsIgnored) {
  launchPolled();
  // One second rules out the short span after a change of the window's kind. The window stays
  // because there is no icon to bring it back.
  clock.advance(1s);
  app->windowDidResignKey();
  EXPECT_TRUE(app->window()->isVisible());
  app->closeWindow();
  EXPECT_EQ(quits, 1);
}

TEST_F(Controller, UpdateInstallAsksOnlyWhileActive) {
  launchPolled();
  UiStatus ready = state(0);
  ready.updReady = true;
  ready.updVersion = "1.1.0";
  app->onStatus(ready);
  // State 0 has no connection to interrupt, so the request goes out at once and the list of
  // questions stays empty.
  app->checkUpdate();  // an update is ready: the check installs it, without a question
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(service.count("update-install"), 1);
  EXPECT_EQ(app->note(), "กำลังอัปเดต Veltrune");

  ready.state = 2;
  app->onStatus(ready);
  // The question is asked in state 2, and cancelling it leaves the request count at 1.
  answer = 1;  // cancel
  app->installUpdate();
  EXPECT_EQ(asked, std::vector<QString>{"อัปเดต Veltrune"});
  EXPECT_EQ(service.count("update-install"), 1);

  struct Case {
    std::optional<json> reply;
    QString note;
  } cases[] = {
      {json{{"ok", false}, {"error", "ไม่มีรุ่นใหม่"}}, "ไม่มีรุ่นใหม่"},
      {json{{"ok", false}}, "เริ่มอัปเดตไม่สำเร็จ"},
      {std::nullopt, "เริ่มอัปเดตไม่สำเร็จ"},
  };
  // The state is still 2, so each round asks again and this answer lets the request through to the
  // scripted reply.
  answer = 0;
  for (const auto& c : cases) {
    service.answer("update-install", c.reply);
    app->installUpdate();
    EXPECT_EQ(app->note(), c.note);
    EXPECT_TRUE(app->noteError());
  }
}

TEST_F(Controller, UninstallQuitsOnlyWhenTheScriptSucceeds) {
  launchPolled();
  Store::setStartup(true);
  answer = 1;
  app->uninstall();
  EXPECT_TRUE(Store::startupEnabled());  // cancelled: nothing changes
  answer = 0;
  // Startup is switched off once the user has confirmed, whatever the script returns; only the
  // quit depends on status 0.
  uninstallStatus = 126;  // the prompt was dismissed
  app->uninstall();
  EXPECT_FALSE(Store::startupEnabled());
  EXPECT_EQ(quits, 0);
  uninstallStatus = 0;
  app->uninstall();
  EXPECT_EQ(quits, 1);
}

// The window is centred under the icon, 12 pixels or more from the sides and 8 below the top. An
// icon at 700 gives 712 - 350 = 362. One at 1400 would give 1062 and is held at 1440 - 700 - 12 =
// 728; one at 10 would give -328 and is held at 12. On the 600-pixel screen the right limit is 600
// - 700 - 12 = -112 and wins over the left one.
TEST(WindowPlacement, UnderTheIconWithinTheScreen) {
  const QRect screen(0, 24, 1440, 876);  // available area below a 24-pixel top bar
  const QSize window(700, 292);
  struct Case {
    QRect icon;
    QPoint origin;
  } cases[] = {
      {QRect(), {1440 - 700 - 12, 32}},                 // no icon: top right
      {QRect(700, 0, 24, 24), {712 - 350, 32}},         // centred under the icon
      {QRect(1400, 0, 24, 24), {1440 - 700 - 12, 32}},  // near the right edge: clamped
      {QRect(10, 0, 24, 24), {12, 32}},                 // near the left edge
  };
  for (const auto& c : cases) EXPECT_EQ(windowOrigin(screen, c.icon, window), c.origin);
  // A screen narrower than the window: the right edge wins.
  EXPECT_EQ(windowOrigin(QRect(0, 0, 600, 800), QRect(10, 0, 24, 24), window), QPoint(-112, 8));
}

TEST_F(Controller, ShowingAVisibleWindowDoesNotMoveIt) {
  launchPolled();
  // A place that the placement under the icon or at the top right would not choose, so a window
  // that was placed again would be noticed.
  app->window()->move(100, 100);
  app->showMain();
  EXPECT_EQ(app->window()->pos(), QPoint(100, 100));
}

}  // namespace
}  // namespace veltrune::tray
