#include "tools/vtpd/options.h"

#include <charconv>
#include <functional>

#include "common/netaddr.h"

namespace vtpd {

using veltrune::fail;

namespace {

veltrune::Expected<int64_t> parseInt(const std::string& name, std::string_view v) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) {
    return fail("--" + name + ": not an integer: " + std::string(v));
  }
  return n;
}

struct Spec {
  const char* name;
  bool takesValue;
  const char* help;
  std::function<veltrune::Result(ServerOptions&, const std::string&)> apply;
};

veltrune::Result setRefusalField(ServerOptions& o, const std::function<void(Refusal&)>& f) {
  if (!o.policy.refusal) o.policy.refusal = Refusal{};
  f(*o.policy.refusal);
  return {};
}

const std::vector<Spec>& specs() {
  using R = veltrune::Result;
  using O = ServerOptions;
  using S = const std::string&;
  static const std::vector<Spec> table = {
      {"listen", true, "ADDR:PORT to listen on (default 127.0.0.1:0, a free port)",
       [](O& o, S v) -> R {
         o.listen = v;
         return {};
       }},
      {"cert", true, "certificate chain file (PEM), required",
       [](O& o, S v) -> R {
         o.certFile = v;
         return {};
       }},
      {"key", true, "private key file (PEM), required",
       [](O& o, S v) -> R {
         o.keyFile = v;
         return {};
       }},
      {"port-file", true, "write the chosen port to this file",
       [](O& o, S v) -> R {
         o.portFile = v;
         return {};
       }},
      {"users", true, "file of user:password lines; without it no password is accepted",
       [](O& o, S v) -> R {
         o.usersFile = v;
         return {};
       }},
      {"record-dir", true, "write each upgrade request's bytes to DIR/request-NNNN.http",
       [](O& o, S v) -> R {
         o.recordDir = v;
         return {};
       }},
      {"control-socket", true, "also take control commands on this unix socket",
       [](O& o, S v) -> R {
         o.controlSocket = v;
         return {};
       }},
      {"log", true, "append the log to this file instead of standard error",
       [](O& o, S v) -> R {
         o.logFile = v;
         return {};
       }},
      {"pool", true, "client addresses come from this prefix (default 10.77.0.0/24)",
       [](O& o, S v) -> R {
         o.pool = v;
         return {};
       }},
      {"ip", true, "give every client this address text instead",
       [](O& o, S v) -> R {
         o.ip = v;
         return {};
       }},
      {"prefix", true, "prefix length to send (default the pool's)",
       [](O& o, S v) -> R {
         auto n = parseInt("prefix", v);
         if (!n) return std::unexpected(n.error());
         o.prefix = *n;
         return {};
       }},
      {"gateway", true, "gateway text to send (default the pool's first address)",
       [](O& o, S v) -> R {
         o.gateway = v;
         return {};
       }},
      {"dns", true, "comma-separated DNS servers; \"\" sends [], not given sends null",
       [](O& o, S v) -> R {
         o.dns = parseList(v);
         return {};
       }},
      {"routes", true, "comma-separated prefixes; \"\" sends [], not given sends null",
       [](O& o, S v) -> R {
         o.routes = parseList(v);
         return {};
       }},
      {"mtu", true, "MTU to send (default 1400)",
       [](O& o, S v) -> R {
         auto n = parseInt("mtu", v);
         if (!n) return std::unexpected(n.error());
         o.mtu = *n;
         return {};
       }},
      {"keepalive", true, "keepalive seconds to send (default 0)",
       [](O& o, S v) -> R {
         auto n = parseInt("keepalive", v);
         if (!n) return std::unexpected(n.error());
         o.keepalive = *n;
         return {};
       }},
      {"timeout", true, "timeout seconds to send (default 0)",
       [](O& o, S v) -> R {
         auto n = parseInt("timeout", v);
         if (!n) return std::unexpected(n.error());
         o.timeout = *n;
         return {};
       }},
      {"server-name", true, "server name to send (default vtpd)",
       [](O& o, S v) -> R {
         o.serverName = v;
         return {};
       }},
      {"account", true, "user name to send instead of the login name",
       [](O& o, S v) -> R {
         o.account = v;
         return {};
       }},
      {"session-token", true, "give every session this token instead of a random one",
       [](O& o, S v) -> R {
         o.sessionToken = v;
         return {};
       }},
      {"scenario", true, "normal, silent, ping-first, bad-config or no-config",
       [](O& o, S v) -> R {
         auto s = parseScenario(v);
         if (!s) return fail("--scenario: unknown scenario " + v);
         o.policy.scenario = *s;
         return {};
       }},
      {"refuse", true, "refuse upgrades with this HTTP status",
       [](O& o, S v) -> R {
         auto n = parseInt("refuse", v);
         if (!n) return std::unexpected(n.error());
         if (*n < 100 || *n > 999) return fail("--refuse: bad status " + v);
         return setRefusalField(o, [&](Refusal& r) { r.status = static_cast<int>(*n); });
       }},
      {"refuse-code", true, "the refusal's code",
       [](O& o, S v) -> R { return setRefusalField(o, [&](Refusal& r) { r.error.code = v; }); }},
      {"refuse-error", true, "the refusal's error text",
       [](O& o, S v) -> R { return setRefusalField(o, [&](Refusal& r) { r.error.error = v; }); }},
      {"refuse-retry-after", true, "the refusal's retryAfter",
       [](O& o, S v) -> R {
         auto n = parseInt("refuse-retry-after", v);
         if (!n) return std::unexpected(n.error());
         return setRefusalField(o, [&](Refusal& r) { r.error.retryAfter = *n; });
       }},
      {"refuse-body", true, "send this text as the refusal's body instead of JSON (\"\": empty)",
       [](O& o, S v) -> R { return setRefusalField(o, [&](Refusal& r) { r.rawBody = v; }); }},
      {"refuse-framing", true, "length (default), chunked or close",
       [](O& o, S v) -> R {
         auto f = parseFraming(v);
         if (!f) return fail("--refuse-framing: unknown framing " + v);
         return setRefusalField(o, [&](Refusal& r) { r.framing = *f; });
       }},
      {"refuse-count", true, "refuse only the next N upgrades (default all)",
       [](O& o, S v) -> R {
         auto n = parseInt("refuse-count", v);
         if (!n) return std::unexpected(n.error());
         o.policy.refuseCount = static_cast<int>(*n);
         return {};
       }},
      {"refuse-tokens", false, "answer 401 to every bearer token",
       [](O& o, S) -> R {
         o.policy.refuseTokens = true;
         return {};
       }},
      {"sink", true, "what data frames meet: icmp (default), echo or drop",
       [](O& o, S v) -> R {
         o.sink = v;
         return {};
       }},
      {"sink-arg", true, "KEY=VALUE setting for the sink (repeatable)",
       [](O& o, S v) -> R {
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
  vtp::OptionalList l{true, {}};
  while (!text.empty()) {
    auto comma = text.find(',');
    auto item = veltrune::trimSpace(text.substr(0, comma));
    if (!item.empty()) l.items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return l;
}

std::string usage() {
  std::string out =
      "usage: vtpd --cert FILE --key FILE [options]\n"
      "The reference server of the Veltrune tunnel protocol, for tests and demos.\n\n";
  for (const auto& s : specs()) {
    std::string left = std::string("  --") + s.name + (s.takesValue ? " VALUE" : "");
    left.resize(std::max<std::size_t>(left.size() + 1, 26), ' ');
    out += left + s.help + "\n";
  }
  out += "  --help                  this text\n";
  return out;
}

veltrune::Expected<ParsedOptions> parseOptions(const std::vector<std::string>& args) {
  ParsedOptions p;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "--help" || arg == "-h") {
      p.help = true;
      return p;
    }
    if (!arg.starts_with("--")) return fail("unexpected argument " + arg);
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Spec* spec = nullptr;
    for (const auto& s : specs()) {
      if (name == s.name) spec = &s;
    }
    if (!spec) return fail("unknown option --" + name);
    if (spec->takesValue && !value) {
      if (i + 1 >= args.size()) return fail("--" + name + " needs a value");
      value = args[++i];
    }
    if (!spec->takesValue && value) return fail("--" + name + " takes no value");
    if (auto r = spec->apply(p.options, value.value_or("")); !r) return std::unexpected(r.error());
  }
  if (p.options.certFile.empty() || p.options.keyFile.empty()) {
    return fail("--cert and --key are required");
  }
  return p;
}

}  // namespace vtpd
