// The launch restores the form from the stored preferences and the keychain. Runs under
// with_keyring.sh, like the store's tests.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace veltrune::tray
