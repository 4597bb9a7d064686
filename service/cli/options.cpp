/*
 * Drives both parsing and the usage listing from one table, whose rows tie an option name to a
 * member of Options. parseOptions splits an argument into name and value, finds the row and has
 * assign convert the value by the type of that member. usage walks the same rows and fills in
 * platform names and defaults. The options of the process are kept separately: parsing returns its
 * own copy, and setOptions has to store it before options can show it.
 */
#include "service/cli/options.h"

#include <fmt/format.h>

#include <string_view>
#include <variant>

#include "common/format.h"
#include "service/cli/duration.h"
#include "service/update/installer_table.h"

namespace veltrune {
namespace {

using Target = std::variant<bool Options::*, std::string Options::*, Duration Options::*>;

// The type of target decides how a value is parsed, how the default is shown and whether the
// option may stand without a value.
struct OptionInfo {
  std::string_view name;
  std::string_view valueName;  // how the usage listing names the value; empty for booleans
  std::string_view help;
  Target target;
};

// Rows are listed by usage in this order. A new option needs a field in Options and a row here;
// parsing and listing then follow by themselves.
constexpr OptionInfo table[] = {
    {"daemon", "", "run as the background service (started by {starter})", &Options::daemon},
    {"dev", "directory",
     "test: with --daemon, keep the socket, data and log in this directory and do not require "
     "root",
     &Options::dev},
    {"check-update", "directory",
     "check {manifest} and download a newer package into this directory (no install)",
     &Options::checkUpdate},
    {"console", "", "connect in the foreground (needs root), for testing", &Options::console},
    {"probe", "", "log in, print what the server sends, log out (no root needed)", &Options::probe},
    {"version", "", "print the version", &Options::version},
    {"resolve", "", "test: look the server up through the physical network and print what was used",
     &Options::resolve},
    {"server", "host", "server address", &Options::server},
    {"user", "name", "account", &Options::user},
    {"pass-file", "file", "read the password from this file instead of asking", &Options::passFile},
    {"routes", "prefixes", "test: send only these prefixes into the tunnel (comma separated)",
     &Options::routes},
    {"bypass", "prefixes", "test: keep these prefixes outside the tunnel (comma separated)",
     &Options::bypass},
    {"for", "duration", "test: disconnect after this long", &Options::forDuration},
    {"log", "file", "also write the log to this file", &Options::log},
};

// Matches the whole name, with letter case; the pointer goes into the static table, so it stays
// valid.
const OptionInfo* find(std::string_view name) {
  for (const auto& o : table) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

bool isBool(const OptionInfo& o) { return std::holds_alternative<bool Options::*>(o.target); }

// Stores value into the option's field; returns the reason when it does not parse.
std::string assign(Options& opts, const OptionInfo& o, std::string_view value) {
  // One overload for each type in Target, so a new field type does not compile until it is handled
  // here. An empty string returned means success.
  struct Visitor {
    Options& opts;
    std::string_view value;
    std::string operator()(bool Options::*field) const {
      if (value == "true" || value == "1") {
        opts.*field = true;
      } else if (value == "false" || value == "0") {
        opts.*field = false;
      } else {
        return "not true or false";
      }
      return {};
    }
    // Any text is accepted, even none: "--log=" stores an empty string, whereas "--daemon=" is
    // refused by the overload above.
    std::string operator()(std::string Options::*field) const {
      opts.*field = std::string(value);
      return {};
    }
    std::string operator()(Duration Options::*field) const {
      auto d = parseDuration(value);
      if (!d) return d.error().text();
      opts.*field = *d;
      return {};
    }
  };
  return std::visit(Visitor{opts, value}, o.target);
}

// The update check's help names the manifest of the platform the program is built for, the
// background service's help what starts it there.
std::string helpText(const OptionInfo& o) {
  std::string help(o.help);
  const InstallerTable platform = platformInstaller();
  // Replaces the first occurrence only and leaves a help text without the placeholder as it is.
  auto fill = [&help](std::string_view field, const std::string& value) {
    if (auto at = help.find(field); at != std::string::npos) help.replace(at, field.size(), value);
  };
  fill("{manifest}", platform.manifestName);
  fill("{starter}", platform.serviceStarter);
  return help;
}

std::string defaultText(const OptionInfo& o) {
  // A default-constructed Options, so the listing follows the initializers in options.h and not
  // what was parsed.
  static const Options defaults;
  struct Visitor {
    std::string operator()(bool Options::*field) const { return defaults.*field ? "on" : "off"; }
    std::string operator()(std::string Options::*field) const {
      return (defaults.*field).empty() ? "empty" : quoted(defaults.*field);
    }
    std::string operator()(Duration Options::*field) const {
      return (defaults.*field).count() == 0 ? "0, no limit" : "";
    }
  };
  return std::visit(Visitor{}, o.target);
}

// Starts from a fresh result, so options parsed before the error are dropped.
ParsedOptions bad(std::string error) {
  ParsedOptions p;
  p.outcome = ParsedOptions::Bad;
  p.error = std::move(error);
  return p;
}

// Built on first use. Access is not locked, so setOptions must not run while another thread reads;
// references handed out by options stay valid and see the new values.
Options& processOptions() {
  static Options opts;
  return opts;
}

}  // namespace

ParsedOptions parseOptions(std::span<const std::string> args) {
  ParsedOptions out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" is too short to be an option and ends the parsing like any plain word. The size
    // test also makes arg[1] below valid.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;

    std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
    // Catches a third dash ("---user" leaves "-user") and a missing name ("--=x" leaves "=x").
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return bad(fmt::format("bad option syntax: {}", arg));
    }
    std::string_view name = body, value;
    bool hasValue = false;
    // Splits at the first "=", so "--log=a=b" gives the value "a=b".
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    // Returns at once, so errors in later arguments go unnoticed, but an earlier error wins over
    // help.
    if (name == "h" || name == "help") {
      out.outcome = ParsedOptions::Help;
      return out;
    }
    const OptionInfo* o = find(name);
    if (!o) return bad(fmt::format("unknown option: --{}", name));
    if (!hasValue) {
      // A boolean does not take the next argument: "--daemon false" switches it on and then stops
      // parsing at "false".
      if (isBool(*o)) {
        value = "true";
      } else if (i + 1 < args.size()) {
        // Taken whatever it looks like: "--user --probe" makes "--probe" the user name. The
        // increment keeps the loop from reading it again as an option.
        value = args[++i];
      } else {
        return bad(fmt::format("option needs a value: --{}", name));
      }
    }
    // A repeated option overwrites its earlier value, so the last one counts.
    if (auto why = assign(out.options, *o, value); !why.empty()) {
      return bad(fmt::format("invalid value {} for --{}: {}", quoted(value), name, why));
    }
  }
  return out;
}

std::string usage() {
  std::string out = "Usage: veltrune-service [options]\n";
  for (const auto& o : table) {
    std::string head = fmt::format("--{}", o.name);
    if (!o.valueName.empty()) head += fmt::format(" {}", o.valueName);
    out += fmt::format("  {}\n        {} (default: {})\n", head, helpText(o), defaultText(o));
  }
  return out;
}

const Options& options() { return processOptions(); }

void setOptions(Options opts) { processOptions() = std::move(opts); }

}  // namespace veltrune
