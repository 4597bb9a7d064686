/*
 * Turns the argument list into ServerOptions by way of one table, which both the parser and the
 * help text read, so an option added there shows up in both. parseOptions splits an argument into
 * name and value, finds the table entry and calls its apply function, which checks the value where
 * needed and stores it. Options take effect from left to right and the first failure ends parsing.
 * The check for the certificate and key waits until the loop has seen the whole line.
 */
#include "tools/vtpd/options.h"

#include <charconv>
#include <functional>

#include "common/netaddr.h"

namespace vtpd {

using veltrune::fail;

namespace {

// Accepts a value only if from_chars consumes all of it: "12x" stops at the x and fails, an empty
// value or one beyond int64_t sets ec. Blanks and a leading plus sign are not skipped, so " 5" and
// "+5" fail too.
veltrune::Expected<int64_t> parseInt(const std::string& name, std::string_view v) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) {
    return fail("--" + name + ": not an integer: " + std::string(v));
  }
  return n;
}

// One row of the option table. The name has no leading dashes, and takesValue decides whether the
// parser may consume the next argument. An apply function that returns an error stops the parsing.
struct OptionDef {
  const char* name;
  bool takesValue;
  const char* help;
  std::function<veltrune::Result(ServerOptions&, const std::string&)> apply;
};

using Apply = std::function<veltrune::Result(ServerOptions&, const std::string&)>;

// An option whose value is stored as text.
Apply text(std::function<void(ServerOptions&, const std::string&)> set) {
  // The setter is captured by value because the returned function outlives this call inside the
  // static table.
  return [set](ServerOptions& o, const std::string& v) -> veltrune::Result {
    set(o, v);
    return {};
  };
}

// An option whose value must be an integer.
Apply integer(const char* name, std::function<void(ServerOptions&, int64_t)> set) {
  // The name is kept as a bare pointer for error messages, so it must outlive the table; the
  // callers pass string literals.
  return [name, set](ServerOptions& o, const std::string& v) -> veltrune::Result {
    auto n = parseInt(name, v);
    if (!n) return std::unexpected(n.error());
    set(o, *n);
    return {};
  };
}

// A field of the refusal; giving any of them makes the server refuse (503 unless --refuse).
Refusal& refusal(ServerOptions& o) {
  // Created on first use and then reused, so the refusal options combine in any order:
  // "--refuse-code busy --refuse 429" ends with both the code and status 429.
  if (!o.policy.refusal) o.policy.refusal = Refusal{};
  return *o.policy.refusal;
}

const std::vector<OptionDef>& optionDefs() {
  using O = ServerOptions;
  using S = const std::string&;
  // Built once, on the first call, so pointers to its entries stay valid for the life of the
  // program.
  static const std::vector<OptionDef> table = {
      {"listen", true, "ADDR:PORT to listen on (default 127.0.0.1:0, a free port)",
       text([](O& o, S v) { o.listen = v; })},
      {"cert", true, "certificate chain file (PEM), required",
       text([](O& o, S v) { o.certFile = v; })},
      {"key", true, "private key file (PEM), required", text([](O& o, S v) { o.keyFile = v; })},
      {"port-file", true, "write the chosen port to this file",
       text([](O& o, S v) { o.portFile = v; })},
      {"users", true, "file of user:password lines; without it no password is accepted",
       text([](O& o, S v) { o.usersFile = v; })},
      {"record-dir", true, "write each upgrade request's bytes to DIR/request-NNNN.http",
       text([](O& o, S v) { o.recordDir = v; })},
      {"control-socket", true, "also take control commands on this unix socket",
       text([](O& o, S v) { o.controlSocket = v; })},
      {"log", true, "append the log to this file instead of standard error",
       text([](O& o, S v) { o.logFile = v; })},
      {"pool", true, "client addresses come from this prefix (default 10.77.0.0/24)",
       text([](O& o, S v) { o.pool = v; })},
      {"ip", true, "give every client this address text instead",
       text([](O& o, S v) { o.ip = v; })},
      {"prefix", true, "prefix length to send (default the pool's)",
       integer("prefix", [](O& o, int64_t n) { o.prefix = n; })},
      {"gateway", true, "gateway text to send (default the pool's first address)",
       text([](O& o, S v) { o.gateway = v; })},
      {"dns", true, "comma-separated DNS servers; \"\" sends [], not given sends null",
       text([](O& o, S v) { o.dns = parseList(v); })},
      {"routes", true, "comma-separated prefixes; \"\" sends [], not given sends null",
       text([](O& o, S v) { o.routes = parseList(v); })},
      {"mtu", true, "MTU to send (default 1400)",
       integer("mtu", [](O& o, int64_t n) { o.mtu = n; })},
      {"keepalive", true, "keepalive seconds to send (default 0)",
       integer("keepalive", [](O& o, int64_t n) { o.keepalive = n; })},
      {"timeout", true, "timeout seconds to send (default 0)",
       integer("timeout", [](O& o, int64_t n) { o.timeout = n; })},
      {"server-name", true, "server name to send (default vtpd)",
       text([](O& o, S v) { o.serverName = v; })},
      {"account", true, "user name to send instead of the login name",
       text([](O& o, S v) { o.account = v; })},
      {"session-token", true, "give every session this token instead of a random one",
       text([](O& o, S v) { o.sessionToken = v; })},
      {"scenario", true, "normal, silent, ping-first, bad-config or no-config",
       [](O& o, S v) -> veltrune::Result {
         auto s = parseScenario(v);
         if (!s) return fail("--scenario: unknown scenario " + v);
         o.policy.scenario = *s;
         return {};
       }},
      {"refuse", true, "refuse upgrades with this HTTP status",
       [](O& o, S v) -> veltrune::Result {
         auto n = parseInt("refuse", v);
         if (!n) return std::unexpected(n.error());
         // Keeps the status at three digits, as the HTTP status line requires: 99 and 1000 are
         // rejected.
         if (*n < 100 || *n > 999) return fail("--refuse: bad status " + v);
         refusal(o).status = static_cast<int>(*n);
         return {};
       }},
      {"refuse-code", true, "the refusal's code",
       text([](O& o, S v) { refusal(o).error.code = v; })},
      {"refuse-error", true, "the refusal's error text",
       text([](O& o, S v) { refusal(o).error.error = v; })},
      {"refuse-retry-after", true, "the refusal's retryAfter",
       integer("refuse-retry-after", [](O& o, int64_t n) { refusal(o).error.retryAfter = n; })},
      {"refuse-body", true, "send this text as the refusal's body instead of JSON (\"\": empty)",
       text([](O& o, S v) { refusal(o).rawBody = v; })},
      {"refuse-framing", true, "length (default), chunked or close",
       [](O& o, S v) -> veltrune::Result {
         auto f = parseFraming(v);
         if (!f) return fail("--refuse-framing: unknown framing " + v);
         refusal(o).framing = *f;
         return {};
       }},
      {"refuse-count", true, "refuse only the next N upgrades (default all)",
       integer("refuse-count",
               [](O& o, int64_t n) { o.policy.refuseCount = static_cast<int>(n); })},
      {"refuse-tokens", false, "answer 401 to every bearer token",
       text([](O& o, S) { o.policy.refuseTokens = true; })},
      {"sink", true, "what data frames meet: icmp (default), echo or drop",
       text([](O& o, S v) { o.sink = v; })},
      {"sink-arg", true, "KEY=VALUE setting for the sink (repeatable)",
       [](O& o, S v) -> veltrune::Result {
         // Splits at the first equals sign, so "a=b=c" stores "b=c" under "a". Giving the same key
         // again replaces its earlier value.
         auto eq = v.find('=');
         if (eq == std::string::npos) return fail("--sink-arg: expected KEY=VALUE");
         o.sinkArgs[v.substr(0, eq)] = v.substr(eq + 1);
         return {};
       }},
  };
  return table;
}

}  // namespace

vtp::OptionalList parseList(std::string_view text) {
  // The flag marks the list as given, which is how an empty text becomes [] rather than null.
  vtp::OptionalList l{true, {}};
  while (!text.empty()) {
    auto comma = text.find(',');
    auto item = veltrune::trimSpace(text.substr(0, comma));
    if (!item.empty()) l.items.emplace_back(item);
    // The last item has no comma after it, and npos + 1 would wrap to 0 and remove nothing, so the
    // loop has to end here.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return l;
}

std::string usage() {
  std::string out =
      "usage: vtpd --cert FILE --key FILE [options]\n"
      "The reference server of the Veltrune tunnel protocol, for tests and demos.\n\n";
  for (const auto& s : optionDefs()) {
    std::string left = std::string("  --") + s.name + (s.takesValue ? " VALUE" : "");
    // Pads the left column to 30 characters but keeps at least one blank before the help text. "
    // --cert VALUE" has 14 characters and gets 16 blanks; a left part of 35 would get one.
    left.resize(std::max<std::size_t>(left.size() + 1, 30), ' ');
    out += left + s.help + "\n";
  }
  out += "  --help                      this text\n";
  return out;
}

veltrune::Expected<ParsedOptions> parseOptions(const std::vector<std::string>& args) {
  ParsedOptions p;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // Returns before the check for required options, so --help works alone. An error in an earlier
    // argument is still reported first, and a --help taken as the value of the option before it is
    // not seen here.
    if (arg == "--help" || arg == "-h") {
      p.help = true;
      return p;
    }
    if (!arg.starts_with("--")) return fail("unexpected argument " + arg);
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    // Only the first equals sign separates name and value, so "--sink-arg=K=V" passes on "K=V".
    // The value is copied out before the name is cut short.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const OptionDef* def = nullptr;
    for (const auto& s : optionDefs()) {
      if (name == s.name) def = &s;
    }
    if (!def) return fail("unknown option --" + name);
    // Tests whether a value was given, not whether it is empty: "--dns=" keeps its empty value,
    // while "--dns" takes the next argument, even one that starts with dashes.
    if (def->takesValue && !value) {
      if (i + 1 >= args.size()) return fail("--" + name + " needs a value");
      value = args[++i];
    }
    if (!def->takesValue && value) return fail("--" + name + " takes no value");
    // An option without a value gets an empty string, which its apply function ignores.
    if (auto r = def->apply(p.options, value.value_or("")); !r) return std::unexpected(r.error());
  }
  if (p.options.certFile.empty() || p.options.keyFile.empty()) {
    return fail("--cert and --key are required");
  }
  return p;
}

}  // namespace vtpd
