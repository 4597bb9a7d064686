/*
 * Checks how a service reply becomes the status the window shows. Building from JSON marks the
 * service as present, whatever the fields hold, while a default-built value means that no service
 * answered. Each field is read on its own, so one that is missing or has the wrong type falls back
 * to its default without spoiling the others.
 */
#include "tray/service/ui_status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace veltrune::tray {
namespace {

using nlohmann::json;

TEST(UiStatus, DefaultStandsForNoService) {
  UiStatus st;
  EXPECT_FALSE(st.service);
  EXPECT_EQ(st.state, 0);
  EXPECT_EQ(st.since, 0);
  EXPECT_FALSE(st.updReady);
}

TEST(UiStatus, FromAFullReply) {
  // rx is the largest unsigned 64-bit value, which a signed counter or a double could not hold.
  // The top-level version differs from the one in update, so mixing them up would show.
  UiStatus st(json::parse(R"({
    "ip":"10.8.0.2","message":"m","mode":"split","ok":true,"rx":18446744073709551615,
    "server":"vpn.example","since":1700000000,"state":"connected","stateCode":2,"tx":52428800,
    "update":{"current":"1.0.0","version":"1.1.0","notes":"n","latest":"1.1.0","checked":1700000100,
              "ready":true,"checking":false,"installing":1,"error":"e"},
    "user":"somchai","version":"1.0.0"})"));
  EXPECT_TRUE(st.service);
  EXPECT_EQ(st.state, 2);
  EXPECT_EQ(st.ip, "10.8.0.2");
  EXPECT_EQ(st.message, "m");
  EXPECT_EQ(st.mode, "split");
  EXPECT_EQ(st.server, "vpn.example");
  EXPECT_EQ(st.user, "somchai");
  EXPECT_EQ(st.since, 1700000000);
  EXPECT_EQ(st.rx, 18446744073709551615u);
  EXPECT_EQ(st.tx, 52428800u);
  EXPECT_TRUE(st.updReady);
  EXPECT_FALSE(st.updChecking);
  EXPECT_TRUE(st.updInstalling);
  EXPECT_EQ(st.updVersion, "1.1.0");
  EXPECT_EQ(st.updLatest, "1.1.0");
  EXPECT_EQ(st.updError, "e");
  EXPECT_EQ(st.updChecked, 1700000100);
}

// Keys match in any case. Text never converts, so "2" leaves the state at 0, but booleans and
// numbers do: true gives state 1, 0.5 counts as ready, and 1e30 is capped at the largest 32-bit
// int.
TEST(UiStatus, MissingOrMistypedValuesKeepTheDefaults) {
  struct Case {
    const char* reply;
    int state;
    bool updReady;
    std::string user;
  } cases[] = {
      {R"({"ok":true,"stateCode":3,"user":"a"})", 3, false, "a"},  // no update object
      {R"({"stateCode":"2","user":7})", 0, false, ""},
      {R"({"StateCode":4,"update":"ready"})", 4, false, ""},
      {R"({"stateCode":null,"update":{"ready":"true"}})", 0, false, ""},
      {R"({"stateCode":true,"update":{"READY":2}})", 1, true, ""},
      {R"({"stateCode":1e30,"update":{"ready":0.5}})", 2147483647, true, ""},
  };
  for (const auto& c : cases) {
    UiStatus st(json::parse(c.reply));
    EXPECT_TRUE(st.service) << c.reply;
    EXPECT_EQ(st.state, c.state) << c.reply;
    EXPECT_EQ(st.updReady, c.updReady) << c.reply;
    EXPECT_EQ(st.user, c.user) << c.reply;
    EXPECT_EQ(st.updVersion, "") << c.reply;
    EXPECT_EQ(st.updChecked, 0) << c.reply;
  }
  // A negative byte count becomes 0 instead of wrapping to a huge number; since is signed and
  // keeps its value.
  UiStatus negative(json::parse(R"({"rx":-5,"since":-7})"));
  EXPECT_EQ(negative.rx, 0u);
  EXPECT_EQ(negative.since, -7);
}

}  // namespace
}  // namespace veltrune::tray
