// Demo mode's sample status, for presentation material: `--demo 2 --shot out.png` pictures a
// connected session without a service.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>

#include "tray/service/ui_status.h"

namespace veltrune::tray {

// The user name the sample status and the form show.
inline constexpr const char* demoUser = "somchai.k";

// The state of `--demo value`: a decimal integer with an optional sign; 0 when there is no
// value or it is not an integer.
int demoState(const std::optional<QString>& value);

// The sample status for state n: n = -2 is a service that does not answer, n = 2 a session
// connected since now - 4523 s (01:15:23), n = 3 and 5 carry their messages. A non-empty
// updateVersion offers an update to that version.
UiStatus demoStatus(int n, const QString& updateVersion, int64_t now);

}  // namespace veltrune::tray
