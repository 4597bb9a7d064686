// The launch restores the form from the stored preferences and the keychain. Runs under
// with_keyring.sh, like the store's tests.
#include <gtest/gtest.h>

#include <QTest>

#include "tray/app/app_controller.h"
#include "tray/store/store.h"

namespace veltrune::tray {
namespace {

TEST(LaunchRestoresTheForm, FromPreferencesAndTheRememberedCredential) {
  struct Case {
    const char* remember;
    const char* storedUser;  // nullptr: no credential for the server
    const char* user;
    const char* pass;
    bool checked;
  } cases[] = {
      {"1", "cred.user", "cred.user", "pw", true},
      {"1", "", "pref.user", "pw", true},  // an item without a user name fills the password only
      {"1", nullptr, "pref.user", "", false},
      {"0", "cred.user", "pref.user", "", false},
      {"true", "cred.user", "pref.user", "", false},
  };
  for (const auto& c : cases) {
    Store::put("Server", "s.example");
    Store::put("User", "pref.user");
    Store::put("Remember", c.remember);
    Store::deleteCredential("s.example");
    if (c.storedUser) Store::saveCredential("s.example", c.storedUser, "pw");
    AppController app({"veltrune-tray", "--tray"});
    app.applicationDidFinishLaunching();
    ASSERT_TRUE(app.view()) << c.remember;
    EXPECT_EQ(app.view()->server()->text(), "s.example");
    EXPECT_EQ(app.view()->user()->text(), c.user) << c.remember;
    EXPECT_EQ(app.view()->pass()->text(), c.pass) << c.remember;
    EXPECT_EQ(app.view()->remember()->isChecked(), c.checked) << c.remember;
    EXPECT_FALSE(app.window()->isVisible());
  }
}

// With the window shown at launch, the keyring is read once the window has been painted: the
// password arrives then, unless the user has typed into the form meanwhile.
TEST(LaunchRestoresTheForm, CredentialAfterTheFirstPaint) {
  Store::put("Server", "s.example");
  Store::put("User", "pref.user");
  Store::put("Remember", "1");
  Store::saveCredential("s.example", "cred.user", "pw");
  for (bool typed : {false, true}) {
    SCOPED_TRACE(typed ? "typed meanwhile" : "untouched");
    ControllerDeps deps;
    deps.call = [](const nlohmann::json&) {  // idle: the button takes the focus
      return std::optional<nlohmann::json>({{"ok", true}, {"stateCode", 0}});
    };
    AppController app({"veltrune-tray"}, deps);
    app.applicationDidFinishLaunching();
    ASSERT_TRUE(app.view());
    EXPECT_EQ(app.view()->pass()->text(), "");  // not yet: nothing painted
    EXPECT_EQ(app.window()->focusWidget(), app.view()->pass());
    if (typed) {
      app.view()->pass()->setText("typed");
      ASSERT_TRUE(QTest::qWaitForWindowExposed(app.window()));
      QTest::qWait(300);  // the paint and the read queued after it
      EXPECT_EQ(app.view()->user()->text(), "pref.user");
      EXPECT_EQ(app.view()->pass()->text(), "typed");
      EXPECT_FALSE(app.view()->remember()->isChecked());
    } else {
      ASSERT_TRUE(QTest::qWaitFor([&] { return app.view()->pass()->text() == "pw"; }, 10000));
      EXPECT_EQ(app.view()->user()->text(), "cred.user");
      EXPECT_TRUE(app.view()->remember()->isChecked());
      // The password is there: the focus goes to the button.
      EXPECT_EQ(app.window()->focusWidget(), app.view()->button());
    }
  }
  Store::deleteCredential("s.example");
}

}  // namespace
}  // namespace veltrune::tray
