// The system font the app falls back to when its own faces are missing.
#pragma once

#include <QFont>

namespace veltrune::tray {

// The platform's interface font at the given size in logical pixels and weight. It must show
// Thai: on Linux the Thai glyphs come from a font of the Thai font package.
QFont systemUiFont(double pixels, QFont::Weight weight);

}  // namespace veltrune::tray
