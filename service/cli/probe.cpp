/*
 * Makes one connection attempt on a dry system, prints the configuration received as JSON, then
 * says goodbye and disconnects. The tunnel is not started: its fields are filled by hand, after
 * which doResolve has to succeed before open is called.
 */
#include "service/cli/probe.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "common/secure_wipe.h"
#include "common/sync.h"
#include "service/cli/password.h"
#include "service/engine/tunnel.h"
#include "service/log/log.h"
#include "service/net/platform_system.h"

namespace veltrune {

vtp::Config probeView(vtp::Config cfg) {
  // Shortens the session for printing: "0123456789" becomes "01234567...".
  if (cfg.session.size() > 8) cfg.session = cfg.session.substr(0, 8) + "...";
  return cfg;
}

void runProbe(const Options& opts) {
  if (opts.user.empty()) fatal("--user is required");
  LogToStderr();

  auto sys = newSystem({});
  sys->setDry(true);
  Tunnel tunnel(*sys);
  tunnel.resolve = [&sys](const std::string& name) { return sys->Resolve(name); };

  std::string pass = password(opts);
  tunnel.server = opts.server;
  tunnel.user = opts.user;
  tunnel.pass.assign(pass.begin(), pass.end());
  // From here tunnel.pass is the copy in use, needed until open returns.
  secureWipe(pass);

  if (auto r = tunnel.doResolve(); !r) fatal("{}", r.error().text());
  // Nothing here fires it, so it does not cut the attempt short.
  OneShot never;
  auto attempt = tunnel.open(never);
  // Comes before the outcome is tested, because fatal would end the process with the password
  // still in memory.
  secureWipe(tunnel.pass);
  if (attempt.outcome != openOK) fatal("FAIL: {}", attempt.message);

  fmt::print("{}\n", vtp::ToJson(probeView(attempt.c->cfg), 2));
  std::fflush(stdout);

  // The goodbye is best effort: the session ends with the connection anyway.
  if (attempt.c->bw.write(vtp::GoodbyeFrame())) (void)attempt.c->bw.flush();
  // Gives the goodbye time to reach the server before the connection closes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  attempt.c->kill();

  fmt::print("OK\n");
  std::fflush(stdout);
}

}  // namespace veltrune
