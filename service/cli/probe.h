// The probe mode (--probe): log in once without a tunnel device, print the session
// configuration the server sends (the token shortened), say goodbye and log out. Needs no root
// rights and changes nothing on the machine.
#pragma once

#include "service/cli/options.h"
#include "vtp/vtp.h"

namespace veltrune {

// Runs the probe; returns after printing "OK", ends the process with fatal on any failure.
void runProbe(const Options& opts);

// The configuration as the probe prints it: a session token longer than 8 bytes is cut to its
// first 8 bytes followed by "...".
vtp::Config probeView(vtp::Config cfg);

}  // namespace veltrune
