// Runs under with_keyring.sh: a private home and an unlocked Secret Service of its own.
#include "tray/store/store.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "tray/platform/bundle.h"
#include "tray/platform/keychain_linux.h"
#include "tray/store/login_agent_files.h"

namespace veltrune::tray {
namespace {

// Searching with the program's own schema makes the tests look for items the way the store files
// them.
const SecretSchema* schema() { return genericPasswordSchema(); }

// How many items the keyring holds for a service text.
int itemCount(const char* service) {
  // Without SECRET_SEARCH_ALL the search returns at most one match, and a duplicate would go
  // unnoticed. A failed search gives a null list, which counts as 0.
  GList* items = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, nullptr,
                                             "service", service, nullptr);
  int n = int(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  return n;
}

// Needs preferences where neither the server nor the flags were stored before, since the first
// reads expect the fallback and "off". The flags compare text, not numbers: "01" stays off.
TEST(StorePreferences, FlagsAreOnOnlyForOne) {
  EXPECT_EQ(Store::str("Server", "vpn.default"), "vpn.default");
  Store::put("Server", "vpn.example");
  EXPECT_EQ(Store::str("Server", "vpn.default"), "vpn.example");
  struct Case {
    const char* stored;
    bool on;
  } cases[] = {{"1", true}, {"0", false}, {"true", false}, {"01", false}, {"", false}};
  EXPECT_FALSE(Store::remember());
  for (const auto& c : cases) {
    Store::put("Remember", c.stored);
    Store::put("AutoConnect", c.stored);
    EXPECT_EQ(Store::remember(), c.on) << c.stored;
    EXPECT_EQ(Store::autoConnect(), c.on) << c.stored;
  }
}

// The server alone identifies an item. Libsecret overwrites an item only when its attributes are
// the same, and here the account changes between the two saves, so a plain store would leave two
// items for a.example; the count of 1 shows that the older one is gone.
TEST(StoreCredentials, OneItemPerServerWithTheLatestValues) {
  ASSERT_FALSE(Store::loadCredential("a.example"));
  Store::saveCredential("a.example", "somchai", "รหัส 1");
  Store::saveCredential("a.example", "malee", "pw 2");
  Store::saveCredential("b.example", "malee", "pw b");
  EXPECT_EQ(itemCount("Veltrune:a.example"), 1);
  auto a = Store::loadCredential("a.example");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->user, "malee");
  EXPECT_EQ(a->password, "pw 2");
  auto b = Store::loadCredential("b.example");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->password, "pw b");

  // The item is what another tool of the desktop sees.
  GHashTable* found = nullptr;
  // Goes past the store and reads the keyring directly, so the service text, label and account
  // attribute are fixed as a format. Changing any of them would cut the program off from items
  // saved earlier.
  GList* items = secret_password_search_sync(schema(), SECRET_SEARCH_LOAD_SECRETS, nullptr, nullptr,
                                             "service", "Veltrune:b.example", nullptr);
  ASSERT_TRUE(items);
  auto* item = static_cast<SecretItem*>(items->data);
  gchar* label = secret_item_get_label(item);
  EXPECT_STREQ(label, "Veltrune (b.example)");
  found = secret_item_get_attributes(item);
  // The looked-up text belongs to the table, so it is compared before the table is released.
  EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(found, "account")), "malee");
  g_free(label);
  g_hash_table_unref(found);
  g_list_free_full(items, g_object_unref);

  // Deleting touches one server only: b.example has the same account and must survive.
  Store::deleteCredential("a.example");
  EXPECT_FALSE(Store::loadCredential("a.example"));
  EXPECT_TRUE(Store::loadCredential("b.example"));
}

TEST(StoreCredentials, UnreadableItemsCountAsMissing) {
  // Three bytes that are not UTF-8, stored with a binary content type: there is a matching item,
  // yet no password text can be made of it, so the load must give nothing.
  SecretValue* binary = secret_value_new("\xff\xfe\x01", 3, "application/octet-stream");
  ASSERT_TRUE(secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, "x", binary,
                                                nullptr, nullptr, "service", "Veltrune:bin.example",
                                                "account", "u", nullptr));
  secret_value_unref(binary);
  EXPECT_FALSE(Store::loadCredential("bin.example"));

  // No account attribute this time. The password is still usable, so the credential loads with an
  // empty user name instead of being dropped.
  ASSERT_TRUE(secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "y", "pw", nullptr,
                                         nullptr, "service", "Veltrune:noacct.example", nullptr));
  auto c = Store::loadCredential("noacct.example");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->user, "");
  EXPECT_EQ(c->password, "pw");
}

// The setting is kept nowhere but in the file's existence. The home must start without an
// autostart folder, so that switching on also proves that the missing folder is created.
TEST(StoreStartup, TheAgentFileIsTheSetting) {
  QString path = Store::agentPath();
  EXPECT_EQ(path, QDir::homePath() + "/.config/autostart/com.brenmoor.veltrune.desktop");
  ASSERT_FALSE(QDir(QFileInfo(path).path()).exists());
  EXPECT_FALSE(Store::startupEnabled());
  Store::setStartup(true);
  EXPECT_TRUE(Store::startupEnabled());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  QByteArray content = file.readAll();
  EXPECT_EQ(content, autostartEntry(bundlePath()));
  // The line feeds on both sides tie the match to a whole line, so nothing may precede Exec or
  // follow --tray.
  EXPECT_TRUE(content.contains("\nExec=\"" + bundlePath().toUtf8() + "\" --tray\n"));
  Store::setStartup(false);
  EXPECT_FALSE(Store::startupEnabled());
  // Switching off twice must be harmless: the second time there is no file to remove.
  Store::setStartup(false);
  EXPECT_FALSE(QFileInfo::exists(path));
}

TEST(LoginAgentFiles, LaunchAgentPropertyList) {
  EXPECT_EQ(launchAgentPath("/Users/somchai", "com.brenmoor.veltrune"),
            "/Users/somchai/Library/LaunchAgents/com.brenmoor.veltrune.plist");
  // The path and the list are built from plain strings, so the macOS form can be checked on Linux.
  // The ampersand must become an XML entity; the spaces need no quoting because each argument has
  // its own string element, and open hands whatever follows --args to the app.
  EXPECT_EQ(launchAgentPlist("com.brenmoor.veltrune", "/Applications/A & B.app"),
            QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                       "<plist version=\"1.0\">\n"
                       "\t<dict>\n"
                       "\t\t<key>Label</key>\n"
                       "\t\t<string>com.brenmoor.veltrune</string>\n"
                       "\t\t<key>ProgramArguments</key>\n"
                       "\t\t<array>\n"
                       "\t\t\t<string>/usr/bin/open</string>\n"
                       "\t\t\t<string>-g</string>\n"
                       "\t\t\t<string>-a</string>\n"
                       "\t\t\t<string>/Applications/A &amp; B.app</string>\n"
                       "\t\t\t<string>--args</string>\n"
                       "\t\t\t<string>--tray</string>\n"
                       "\t\t</array>\n"
                       "\t\t<key>RunAtLoad</key>\n"
                       "\t\t<true/>\n"
                       "\t\t<key>ProcessType</key>\n"
                       "\t\t<string>Interactive</string>\n"
                       "\t</dict>\n"
                       "</plist>\n"));
}

// Two escapes apply in turn. Quoting puts a backslash before a double quote, dollar sign, backtick
// or backslash; the desktop file's string rules then double every backslash. So a quote ends up
// behind two backslashes, and a single backslash becomes two, then four. A percent sign is doubled
// because it would otherwise start a field code. The outer quotes are there even when the path has
// no space.
TEST(LoginAgentFiles, DesktopEntryExecArgument) {
  struct Case {
    const char* program;
    const char* exec;
  } cases[] = {
      {"/usr/bin/veltrune-tray", R"("/usr/bin/veltrune-tray")"},
      {"/opt/My Apps/veltrune-tray", R"("/opt/My Apps/veltrune-tray")"},
      {R"(/tmp/a"b$c`d\e)", R"("/tmp/a\\"b\\$c\\`d\\\\e")"},
      {"/tmp/100%/v", R"("/tmp/100%%/v")"},
  };
  for (const auto& c : cases) EXPECT_EQ(execArgument(c.program), c.exec) << c.program;
}

}  // namespace
}  // namespace veltrune::tray
