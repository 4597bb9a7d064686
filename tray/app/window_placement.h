// Where the popup window opens: centred under the tray icon when the tray tells where the icon
// is, else at the top right of the screen's available area; 12 from either side edge (the
// right edge winning on a narrow screen) and 8 below the top. Plain geometry, in the screen's
// top-left-origin coordinates.
//
//   QPoint at = windowOrigin(screen->availableGeometry(), tray->geometry(), window->size());
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

namespace veltrune::tray {

// icon: the tray icon's rectangle on the screen; an empty one when it is not known.
QPoint windowOrigin(const QRect& available, const QRect& icon, QSize window);

}  // namespace veltrune::tray
