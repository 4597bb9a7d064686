#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

#include "tray/platform/app_platform.h"

namespace veltrune::tray {

// Linux desktops have no Dock: each shown window has its own taskbar entry, so there is no
// policy to switch.
void setActivationPolicy(ActivationPolicy) {}

void useLightAppearance(QWidget* window) {
  static QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"));
  if (!fusion) return;
  window->setPalette(fusion->standardPalette());
}

}  // namespace veltrune::tray
