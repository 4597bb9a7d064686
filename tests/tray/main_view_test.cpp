/*
 * Drives the main view through a FakeHost whose plain fields play the controller, and reads the
 * outcome from widgets, signals and the host's count of error clears. A change of state or busy
 * reaches the controls when layoutForState() is called, so tests set the fields first and then
 * call it; the clickable flag is looked up at each hit test and needs no such call. Mouse, enter
 * and leave events are made by hand and delivered synchronously, so results can be checked on the
 * next line. The last tests cover the character limit and the button's fill on their own.
 */
#include "tray/views/main/main_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QSignalSpy>
#include <QTest>

#include "tests/tray/fake_host.h"
#include "tray/views/palette.h"

namespace veltrune::tray {
namespace {

// The host is declared before the view, so it is destroyed after it and the pointer given to
// setApp() stays valid for the view's whole life. Each test gets a fresh pair; the aliases of this
// type only give groups of tests their own suite names.
struct ViewFixture : testing::Test {
  FakeHost host;
  MainView view;
  ViewFixture() { view.setApp(&host); }
};

using MainViewLayout = ViewFixture;

// The form shows in every listed state except 1 to 4, and the red style is its exact opposite.
// Being busy changes neither label nor form, it only disables the button. State 9 stands for an
// unknown number and behaves like 0.
TEST_F(MainViewLayout, FollowsTheState) {
  struct Case {
    int state;
    bool busy;
    bool formShown;
    const char* label;
    bool danger;
    bool enabled;
  } cases[] = {
      {-2, false, true, "เชื่อมต่อ", false, false},    {-1, false, true, "เชื่อมต่อ", false, true},
      {0, false, true, "เชื่อมต่อ", false, true},      {5, false, true, "เชื่อมต่อ", false, true},
      {9, false, true, "เชื่อมต่อ", false, true},      {1, false, false, "ยกเลิก", true, true},
      {2, false, false, "ตัดการเชื่อมต่อ", true, true}, {3, false, false, "ยกเลิก", true, true},
      {4, false, false, "ยกเลิก", true, false},      {0, true, true, "เชื่อมต่อ", false, false},
      {2, true, false, "ตัดการเชื่อมต่อ", true, false},
  };
  for (const auto& c : cases) {
    host.state = c.state;
    host.isBusy = c.busy;
    view.layoutForState();
    // isHidden() is asked because the view itself is never shown here: isVisible() would be false
    // for every child, whatever the layout did.
    for (QWidget* w : {static_cast<QWidget*>(view.server()), static_cast<QWidget*>(view.user()),
                       static_cast<QWidget*>(view.pass()), static_cast<QWidget*>(view.remember())})
      EXPECT_EQ(!w->isHidden(), c.formShown) << c.state;
    EXPECT_EQ(view.button()->label(), QString::fromUtf8(c.label)) << c.state;
    EXPECT_EQ(view.button()->danger(), c.danger) << c.state;
    EXPECT_EQ(view.button()->isEnabled(), c.enabled) << c.state;
    // The Return key follows the form and not the enabled flag: in state -2 it stays assigned
    // although the button is disabled.
    EXPECT_EQ(view.button()->returnKey(), c.formShown) << c.state;
  }
}

// Without a controller the view falls back to -1, which shows the form and leaves the button
// enabled, just as when a host reports that state.
TEST_F(MainViewLayout, WithoutAControllerTheStateIsChecking) {
  view.setApp(nullptr);
  EXPECT_EQ(view.uiState(), -1);
  view.layoutForState();
  EXPECT_FALSE(view.server()->isHidden());
  EXPECT_TRUE(view.button()->isEnabled());
}

TEST_F(MainViewLayout, ControlsSitInTheirBoxes) {
  EXPECT_EQ(MainView::fieldBox(2), QRectF(348, 178, 324, 32));
  EXPECT_EQ(view.remember()->geometry(), QRect(348, 235, 162, 24));
  // The button ends at 522 + 150 = 672, flush with the field boxes at 348 + 324, and shares its
  // vertical centre, 247, with the check box.
  EXPECT_EQ(view.button()->geometry(), QRect(522, 229, 150, 36));
  for (int i = 0; i < 3; ++i) {
    QLineEdit* f = i == 0   ? view.server()
                   : i == 1 ? static_cast<QLineEdit*>(view.user())
                            : view.pass();
    QRectF box = MainView::fieldBox(i);
    // The editor sits 8 pixels inside its drawn box on either side: 348 + 8 = 356 and 324 - 16 =
    // 308.
    EXPECT_EQ(f->x(), 356) << i;
    EXPECT_EQ(f->width(), 308) << i;
    // QRect rounds its centre to whole pixels while QRectF does not, hence the tolerance of 1.
    EXPECT_NEAR(f->geometry().center().y(), box.center().y(), 1) << i;
  }
  EXPECT_EQ(view.server()->placeholderText(), QString::fromUtf8("เช่น vpn.veltrune.example"));
  EXPECT_EQ(view.pass()->echoMode(), QLineEdit::Password);
}

using MainViewHot = ViewFixture;

// A point is never both hot and a handle for dragging. The update area shows the switch: (30, 250)
// drags the window until the host makes it clickable. Right and bottom edges are outside an area,
// so 691.9 still hits close and 692 does not; the form panel, from (220, 72) on, does neither.
TEST_F(MainViewHot, AreasAndWindowDrag) {
  struct Case {
    QPointF p;
    bool clickable;
    Hot hot;
    bool drags;
  } cases[] = {
      {{668, 6}, false, Hot::close, false},  {{691.9, 29.9}, false, Hot::close, false},
      {{692, 20}, false, Hot::none, true},   {{640, 6}, false, Hot::min, false},
      {{664, 20}, false, Hot::none, true},   {{612, 29}, false, Hot::menu, false},
      {{30, 250}, true, Hot::upd, false},    {{30, 250}, false, Hot::none, true},
      {{100, 200}, false, Hot::none, true},  {{400, 40}, false, Hot::none, true},
      {{400, 200}, false, Hot::none, false}, {{219.9, 200}, false, Hot::none, true},
      {{220, 72}, false, Hot::none, false},  {{400, 71.9}, false, Hot::none, true},
  };
  for (const auto& c : cases) {
    host.clickable = c.clickable;
    EXPECT_EQ(view.hot(c.p), c.hot) << c.p.x() << "," << c.p.y();
    EXPECT_EQ(view.dragsWindow(c.p), c.drags) << c.p.x() << "," << c.p.y();
  }
  view.setApp(nullptr);
  // The update area depends on the host and goes dead without one, whereas the window buttons are
  // still recognised.
  EXPECT_EQ(view.hot({30, 250}), Hot::none);
  EXPECT_EQ(view.hot({670, 10}), Hot::close);
}

TEST_F(MainViewHot, ClicksActOnlyWhenReleasedWhereTheyStarted) {
  QSignalSpy close(&view, &MainView::closeRequested);
  QSignalSpy minimize(&view, &MainView::minimizeRequested);
  QSignalSpy menu(&view, &MainView::optionsMenuRequested);
  QSignalSpy update(&view, &MainView::installUpdateRequested);
  host.clickable = true;
  // Press and release are sent separately so that they can land on different points.
  auto click = [&](QPoint down, QPoint up) {
    QTest::mousePress(&view, Qt::LeftButton, {}, down);
    QTest::mouseRelease(&view, Qt::LeftButton, {}, up);
  };
  click({680, 18}, {680, 18});
  // The pointer may move between press and release as long as it stays within the same area.
  click({650, 18}, {652, 20});
  click({620, 18}, {620, 18});
  click({100, 250}, {100, 250});
  EXPECT_EQ(close.size(), 1);
  EXPECT_EQ(minimize.size(), 1);
  // Must stop the test on failure, because the next line indexes the first recorded signal.
  ASSERT_EQ(menu.size(), 1);
  // The signal carries a fixed anchor by the menu button and not the clicked point, which was
  // (620, 18).
  EXPECT_EQ(menu[0][0].toPoint(), QPoint(612, 34));
  EXPECT_EQ(update.size(), 1);

  click({680, 18}, {400, 200});  // pressed on close, released elsewhere
  click({650, 18}, {680, 18});   // pressed on minimise, released on close
  host.clickable = false;
  click({100, 250}, {100, 250});
  // With no controller, neither a click on close nor Escape may ask for closing, even though hot()
  // still reports the area; the count of 1 below depends on this.
  view.setApp(nullptr);
  click({680, 18}, {680, 18});
  QTest::keyClick(&view, Qt::Key_Escape);
  EXPECT_EQ(close.size(), 1);
  EXPECT_EQ(minimize.size(), 1);
  EXPECT_EQ(update.size(), 1);

  view.setApp(&host);
  for (int state : {0, 2, -2}) {
    host.state = state;
    view.layoutForState();
    QTest::keyClick(&view, Qt::Key_Escape);
  }
  // One from the click at the start and one for each of the three states, so Escape closes whether
  // or not a connection is up.
  EXPECT_EQ(close.size(), 4);
}

TEST_F(MainViewHot, HoverAndCursorFollowThePointer) {
  auto move = [&](QPointF p) {
    QMouseEvent e(QEvent::MouseMove, p, view.mapToGlobal(p), Qt::NoButton, Qt::NoButton, {});
    QApplication::sendEvent(&view, &e);
  };
  // The order matters: hot and neutral points alternate, so a hover or cursor left over from the
  // previous step would be noticed. The same point appears with both values of clickable.
  struct Case {
    QPointF p;
    bool clickable;
    Hot hover;
  } cases[] = {
      {{680, 18}, false, Hot::close}, {{400, 200}, false, Hot::none}, {{620, 18}, false, Hot::menu},
      {{30, 250}, false, Hot::none},  {{30, 250}, true, Hot::upd},    {{650, 10}, true, Hot::min},
  };
  for (const auto& c : cases) {
    host.clickable = c.clickable;
    move(c.p);
    EXPECT_EQ(view.hover(), c.hover) << c.p.x() << "," << c.p.y();
    EXPECT_EQ(view.cursor().shape(),
              c.hover == Hot::none ? Qt::ArrowCursor : Qt::PointingHandCursor);
  }
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&view, &leave);
  EXPECT_EQ(view.hover(), Hot::none);
  EXPECT_EQ(view.cursor().shape(), Qt::ArrowCursor);

  // From a hot area straight onto a control: the control gets the pointer, the view still
  // follows it.
  for (QWidget* control :
       std::initializer_list<QWidget*>{view.server(), view.remember(), view.button()}) {
    // Starting on a hot area each time makes sure that the later Hot::none is a change and not a
    // leftover.
    move({680, 18});
    ASSERT_EQ(view.hover(), Hot::close);
    QPointF inside(4, 4);
    // Sent to the control and not to the view, as Qt does when the pointer is over a child. The
    // view must react to it all the same, or close would stay highlighted.
    QEnterEvent enter(inside, control->mapTo(&view, inside), control->mapToGlobal(inside));
    QApplication::sendEvent(control, &enter);
    EXPECT_EQ(view.hover(), Hot::none) << control->metaObject()->className();
    // Hover is set again so that the move over the control is tested apart from the enter event.
    move({680, 18});
    QMouseEvent moved(QEvent::MouseMove, inside, control->mapToGlobal(inside), Qt::NoButton,
                      Qt::NoButton, {});
    QApplication::sendEvent(control, &moved);
    EXPECT_EQ(view.hover(), Hot::none) << control->metaObject()->className();
  }
}

TEST(TextLimit, CountsUserPerceivedCharacters) {
  // 32 Thai characters, 18 of them carrying a vowel or tone mark: 50 code points.
  QString thai;
  for (int i = 0; i < 14; ++i) thai += QString::fromUtf8("ก");
  // Each of these is two UTF-16 units but one character to the reader: 14 + 18 * 2 = 50 units for
  // 32 characters.
  for (int i = 0; i < 18; ++i) thai += QString::fromUtf8("กี");
  ASSERT_EQ(thai.size(), 50);
  struct Case {
    QString in;
    int limit;
    QString out;
  } cases[] = {
      {QString(300, 'a'), 253, QString(253, 'a')},
      {QString(40, 'u'), 32, QString(32, 'u')},
      {thai, 32, thai},
      {thai + QString::fromUtf8("ข"), 32, thai},
      {QString::fromUtf8("ที่นี่"), 1, QString::fromUtf8("ที่")},
      {"", 32, ""},
  };
  // The cut falls between whole characters: a limit of 1 keeps all three units of the first Thai
  // cluster, so a vowel or tone mark is never parted from its consonant.
  for (const auto& c : cases)
    EXPECT_EQ(firstCharacters(c.in, c.limit), c.out) << c.in.toStdString();
}

using MainViewTyping = ViewFixture;

TEST_F(MainViewTyping, FieldsKeepTheirLimitsAndTypingClearsTheError) {
  QString thai;
  // Three units each, 48 in all; pasted twice this makes exactly 32 characters in 96 units, which
  // the user field must keep whole.
  for (int i = 0; i < 16; ++i) thai += QString::fromUtf8("กี่");
  struct Case {
    QLineEdit* field;
    QString pasted;
    int kept;  // UTF-16 units
  } cases[] = {
      {view.server(), QString(300, 's'), 253},
      {view.user(), QString(40, 'u'), 32},
      {view.pass(), QString(100, 'p'), 64},
      {view.user(), thai + thai, 96},  // 32 characters of three code points
  };
  for (const auto& c : cases) {
    c.field->clear();
    c.field->setFocus();
    // Read after clear(), so that only the insertion is measured. A paste counts as a single edit
    // however much of it is cut off.
    int clears = host.clears;
    c.field->insert(c.pasted);
    EXPECT_EQ(c.field->text().size(), c.kept) << c.field->placeholderText().toStdString();
    EXPECT_EQ(host.clears, clears + 1);
  }
  view.server()->clear();
  QTest::keyClicks(view.server(), "vpn");
  EXPECT_EQ(view.server()->text(), "vpn");
  // Four pastes and three keystrokes; the calls to clear(), some of them on filled fields, must
  // not have added to the count.
  EXPECT_EQ(host.clears, 4 + 3);
}

TEST_F(MainViewTyping, ReturnPressesTheButtonOnlyWhileTheFormIsShown) {
  view.show();
  QApplication::setActiveWindow(&view);
  // Key handling depends on focus, which a widget only truly has in an active window, so there is
  // no point in going on without one.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
  QSignalSpy clicked(view.button(), &QAbstractButton::clicked);
  struct Case {
    int state;
    bool busy;
    // Zero has two causes here: in state -2 and while busy the form is shown but the button is
    // disabled; in state 2 the button is enabled but has no Return key.
    int clicks;
  } cases[] = {{0, false, 1}, {5, false, 1}, {-2, false, 0}, {0, true, 0}, {2, false, 0}};
  for (const auto& c : cases) {
    host.state = c.state;
    host.isBusy = c.busy;
    view.layoutForState();
    // The password field takes the key when it is shown; otherwise the view does, since a hidden
    // field cannot hold the focus.
    QWidget* focus = view.pass()->isVisible() ? static_cast<QWidget*>(view.pass()) : &view;
    focus->setFocus();
    clicked.clear();
    QTest::keyClick(focus, Qt::Key_Return);
    EXPECT_EQ(clicked.size(), c.clicks) << c.state << " busy " << c.busy;
  }
}

// Disabled outranks everything: the grey is the same for both styles and even while hovered. Among
// enabled buttons, hovering and pressing give the same darker shade.
TEST(FlatButtonLook, FillByStateAndStyle) {
  struct Case {
    bool danger, hovering, pressed, enabled;
    QColor fill;
  } cases[] = {
      {false, false, false, true, C::teal},
      {false, true, false, true, C::tealDark},
      {false, false, true, true, C::tealDark},
      {true, false, false, true, rgb(220, 38, 38)},
      {true, true, false, true, rgb(185, 28, 28)},
      {true, false, true, true, rgb(185, 28, 28)},
      {true, true, false, false, rgb(203, 210, 217)},
      {false, false, false, false, rgb(203, 210, 217)},
  };
  for (const auto& c : cases) {
    // A new button for each case, so hover and pressed flags cannot carry over.
    FlatButton b;
    b.setDanger(c.danger);
    b.setEnabled(c.enabled);
    b.setDown(c.pressed);
    if (c.hovering) {
      QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
      QApplication::sendEvent(&b, &enter);
    }
    EXPECT_EQ(b.hovering(), c.hovering);
    EXPECT_EQ(b.fillColor(), c.fill) << c.danger << c.hovering << c.pressed << c.enabled;
  }
}

}  // namespace
}  // namespace veltrune::tray
