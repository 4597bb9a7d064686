/*
 * Runs a single update check in the foreground, logging to standard error so the log stays apart
 * from the outcome line on standard output.
 */
#include "service/cli/check_update.h"

#include <cstdio>

#include "common/buildinfo.h"
#include "service/log/log.h"
#include "service/update/update_check.h"

namespace veltrune {

int runCheckUpdate(const Options& opts) {
  LogToStderr();
  UpdateState upd;
  Result r = checkForUpdate(updateClient(), "https://" + opts.server, opts.checkUpdate, upd,
                            platformInstaller());
  // Printed after a failed check too, with whatever upd holds by then.
  std::printf("server=%s current=%s latest=%s ready=%s file=%s error=%s\n", opts.server.c_str(),
              build::version, upd.Latest.c_str(), upd.Ready ? "true" : "false", upd.file.c_str(),
              upd.Error.c_str());
  return r ? 0 : 1;
}

}  // namespace veltrune
