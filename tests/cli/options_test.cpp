/*
 * Tests the option parser, the duration parser, the usage text and the choice of mode, mostly as
 * tables of cases. An accepted command line is checked by applying the case's changes to default
 * Options and comparing the whole structs, so an option that also changes a field it should not
 * fails the test. Rejected lines are checked by outcome and by the start of the error text.
 */
#include "service/cli/options.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "service/cli/duration.h"
#include "service/cli/mode.h"
#include "service/update/installer_table.h"

namespace veltrune {
namespace {

using namespace std::chrono_literals;

// The brackets show where each argument begins and ends, also an empty one: "--bypass" and "" give
// "[--bypass][]".
std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

// One dash works like two, and the last value given for a switch wins: probe set to true and then
// false ends up off. An option that needs a value takes the next argument even if it starts with a
// dash, as "-dash-led" shows. A switch takes a value only after "=", so in "--probe true" the word
// "true" is a non-option and ends the parsing.
TEST(ParseOptions, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(Options&)> want;  // applied to the defaults
  } cases[] = {
      {{}, [](Options&) {}},
      {{"-console", "--user", "ann"},
       [](Options& o) {
         o.console = true;
         o.user = "ann";
       }},
      {{"--server=vpn.test", "-pass-file=/tmp/p w"},
       [](Options& o) {
         o.server = "vpn.test";
         o.passFile = "/tmp/p w";
       }},
      {{"--user", "-dash-led"}, [](Options& o) { o.user = "-dash-led"; }},
      {{"--probe=true", "--probe=false", "--version=1"}, [](Options& o) { o.version = true; }},
      {{"--check-update="}, [](Options&) {}},
      {{"--routes=10.0.0.0/8, 192.168.1.0/24", "--bypass", ""},
       [](Options& o) { o.routes = "10.0.0.0/8, 192.168.1.0/24"; }},
      {{"--for=90s"}, [](Options& o) { o.forDuration = 90s; }},
      {{"--for", "1h30m"}, [](Options& o) { o.forDuration = 90min; }},
      {{"-for=1.5h"}, [](Options& o) { o.forDuration = 90min; }},
      {{"--for=250ms"}, [](Options& o) { o.forDuration = 250ms; }},
      {{"--for=0"}, [](Options&) {}},
      // Parsing stops at the first non-option or after "--"; the rest is ignored.
      {{"--probe", "extra", "--bogus"}, [](Options& o) { o.probe = true; }},
      {{"--probe", "true"}, [](Options& o) { o.probe = true; }},
      {{"--user=a", "--", "--console"}, [](Options& o) { o.user = "a"; }},
      {{"-", "--console"}, [](Options&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    ParsedOptions p = parseOptions(c.args);
    // Stops here on a rejected line, with the parser's own message, as comparing its options would
    // say nothing.
    ASSERT_EQ(p.outcome, ParsedOptions::Run) << p.error;
    Options want;
    c.want(want);
    EXPECT_TRUE(p.options == want);
  }
}

// A duration needs a unit on each number, so "90" and "1h30" are rejected, although a plain 0 is
// accepted in the table above. Help ends the parsing at once: the unknown "--nope" after "--help"
// is not reported.
TEST(ParseOptions, RejectedAndHelpCommandLines) {
  struct Case {
    std::vector<std::string> args;
    ParsedOptions::Outcome outcome;
    const char* error;  // with Bad
  } cases[] = {
      {{"--for=abc"}, ParsedOptions::Bad, "invalid value \"abc\" for --for: "},
      {{"--for", "90"}, ParsedOptions::Bad, "invalid value \"90\" for --for: "},
      {{"--for=5x"}, ParsedOptions::Bad, "invalid value \"5x\" for --for: "},
      {{"--for=1h30"}, ParsedOptions::Bad, "invalid value \"1h30\" for --for: "},
      {{"--for="}, ParsedOptions::Bad, "invalid value \"\" for --for: "},
      {{"--console=yes"}, ParsedOptions::Bad, "invalid value \"yes\" for --console: "},
      {{"--nope"}, ParsedOptions::Bad, "unknown option: --nope"},
      {{"--user"}, ParsedOptions::Bad, "option needs a value: --user"},
      {{"---user=a"}, ParsedOptions::Bad, "bad option syntax: ---user=a"},
      {{"--=a"}, ParsedOptions::Bad, "bad option syntax: --=a"},
      {{"-h"}, ParsedOptions::Help, ""},
      {{"--console", "--help", "--nope"}, ParsedOptions::Help, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    ParsedOptions p = parseOptions(c.args);
    EXPECT_EQ(p.outcome, c.outcome);
    // Compares only as many characters as the case gives, so the reason that follows "for --for: "
    // may change freely.
    EXPECT_EQ(p.error.substr(0, std::string(c.error).size()), c.error);
  }
}

// Parts add up, and each may have a fraction: "2h45m30.5s" is 7200 + 2700 + 30.5 = 9930.5 s, and
// ".5m" is 30 s. A sign may stand in front.
TEST(ParseDuration, UnitsFractionsAndSigns) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"1ns", 1ns},
      {"2us", 2us},
      {"3\u00b5s", 3us},
      {"1.5s", 1500ms},
      {"2h45m30.5s", 2h + 45min + 30500ms},
      {".5m", 30s},
      {"-5s", -5s},
      {"+1m", 1min},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.text);
    // d is dereferenced below, so a failed parse must end the test here.
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, c.want) << c.text;
  }
  // Covers missing digits, missing or unknown units and a space inside. The long one is about
  // 3.6e22 ns, while a signed 64-bit count ends near 9.2e18.
  for (const char* text : {"", "s", "1", ".s", "1d", "9999999999h", "1 s", "-"}) {
    EXPECT_FALSE(parseDuration(text)) << text;
  }
}

TEST(Usage, ListsEveryOptionWithItsHelpAndDefault) {
  std::string u = usage();
  for (const char* line : {
           "  --console\n        connect in the foreground (needs root), for testing "
           "(default: off)\n",
           "  --server host\n        server address (default: \"" VELTRUNE_TEST_SERVER "\")\n",
           "  --for duration\n        test: disconnect after this long (default: 0, no limit)\n",
           "  --log file\n        also write the log to this file (default: empty)\n",
       }) {
    // Each text includes the line breaks and indentation, so the layout is checked too, but not
    // the order of the options. A failure prints the whole usage text.
    EXPECT_NE(u.find(line), std::string::npos) << line << "\n---\n" << u;
  }
  // The manifest of the platform it runs on.
  const std::string checkUpdate = "  --check-update directory\n        check " +
                                  platformInstaller().manifestName +
                                  " and download a newer package into this directory (no "
                                  "install) (default: empty)\n";
  EXPECT_NE(u.find(checkUpdate), std::string::npos) << checkUpdate << "\n---\n" << u;
  // What starts the background service there; the macOS word is checked on every platform.
#ifdef __APPLE__
  const std::string daemon = "(started by launchd)";
#else
  const std::string daemon = "(started by systemd or the init script)";
#endif
  const std::string daemonLine =
      "  --daemon\n        run as the background service " + daemon + " (default: off)\n";
  EXPECT_NE(u.find(daemonLine), std::string::npos) << daemonLine << "\n---\n" << u;
  EXPECT_EQ(darwinInstaller().serviceStarter, "launchd");
  // For these only the name is looked for; the two spaces in front tie the match to the way an
  // option's entry begins.
  for (const char* name : {"daemon", "dev", "check-update", "probe", "version", "resolve", "user",
                           "pass-file", "routes", "bypass"}) {
    EXPECT_NE(u.find(std::string("  --") + name), std::string::npos) << name;
  }
}

// The cases chain into one order: Version, Resolve, Daemon, CheckUpdate, Probe, Console, with
// Usage when none applies. Most of them set the winner together with modes that it must beat, so
// moving a check in chooseMode shows up here. An empty checkUpdate counts as not given.
TEST(ChooseMode, FirstApplicableModeWins) {
  struct Case {
    std::function<void(Options&)> set;
    Mode want;
  } cases[] = {
      {[](Options&) {}, Mode::Usage},
      {[](Options& o) { o.checkUpdate = ""; }, Mode::Usage},
      {[](Options& o) { o.version = o.probe = o.resolve = o.daemon = true; }, Mode::Version},
      {[](Options& o) { o.resolve = o.daemon = o.console = true; }, Mode::Resolve},
      {[](Options& o) {
         o.daemon = o.probe = true;
         o.checkUpdate = "/tmp/u";
       },
       Mode::Daemon},
      {[](Options& o) {
         o.checkUpdate = "/tmp/u";
         o.probe = true;
       },
       Mode::CheckUpdate},
      {[](Options& o) { o.probe = o.console = true; }, Mode::Probe},
      {[](Options& o) { o.console = true; }, Mode::Console},
  };
  for (const auto& c : cases) {
    // Starts from the defaults each time, so only the fields set by the case can select a mode.
    Options o;
    c.set(o);
    EXPECT_EQ(chooseMode(o), c.want);
  }
}

}  // namespace
}  // namespace veltrune
