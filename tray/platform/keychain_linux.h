// The Secret Service schema of the app's items on Linux: generic passwords with the
// attributes "service" and "account", the same schema other desktop tools use for them.
#pragma once

#include <libsecret/secret.h>

namespace veltrune::tray {

const SecretSchema* genericPasswordSchema();

}  // namespace veltrune::tray
