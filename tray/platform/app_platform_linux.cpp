#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QPainterPath>
#include <QProcess>
#include <QRegion>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>
#include <cstdlib>
#include <string>

#include "tray/platform/app_platform.h"

namespace veltrune::tray {
namespace {

bool selectionOwned(xcb_connection_t* conn, const std::string& name) {
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      conn, xcb_intern_atom(conn, 1, uint16_t(name.size()), name.c_str()), nullptr);
  if (!atom) return false;
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(conn, xcb_get_selection_owner(conn, atom->atom), nullptr);
  bool owned = atom->atom != XCB_NONE && owner && owner->owner != XCB_NONE;
  free(owner);
  free(atom);
  return owned;
}

// A compositing manager owns the selection _NET_WM_CM_Sn of each screen it composites.
bool x11Composited() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11) return true;  // not X11: Wayland always composites
  xcb_connection_t* conn = x11->connection();
  int screens = xcb_setup_roots_length(xcb_get_setup(conn));
  for (int i = 0; i < screens; ++i)
    if (selectionOwned(conn, "_NET_WM_CM_S" + std::to_string(i))) return true;
  return false;
}

}  // namespace

QString systemName() { return QStringLiteral("Linux"); }

// Linux desktops have no Dock: the counterpart of the policy is whether the window has a
// taskbar entry. A tool window has none, as a menu-bar app's panel should not.
void setActivationPolicy(ActivationPolicy policy, QWidget* window) {
  if (!window || activationPolicy(window) == policy) return;
  bool shown = window->isVisible();
  window->setWindowFlag(Qt::Tool, policy == ActivationPolicy::accessory);
  if (shown) window->show();  // changing the flags hides the window
}

ActivationPolicy activationPolicy(QWidget* window) {
  return window && window->windowFlags().testFlag(Qt::Tool) ? ActivationPolicy::accessory
                                                            : ActivationPolicy::regular;
}

void useLightAppearance(QWidget* window) {
  static QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"));
  if (!fusion) return;
  window->setPalette(fusion->standardPalette());
}

void roundWindowCorners(QWidget* window, double radius) {
  if (QGuiApplication::platformName() != QLatin1String("xcb") || x11Composited()) {
    window->clearMask();
    return;
  }
  QPainterPath path;
  path.addRoundedRect(QRectF(window->rect()), radius, radius);
  window->setMask(QRegion(path.toFillPolygon().toPolygon()));
}

bool hasApplicationMenu() { return false; }

void onReopenRequest(void (*)(void*), void*) {}

int runUninstallScript() {
  // pkexec shows the desktop's own administrator prompt and runs the fixed script as root.
  int status = QProcess::execute(QStringLiteral("/usr/bin/pkexec"),
                                 {QStringLiteral("/usr/lib/veltrune/uninstall.sh")});
  return status < 0 ? -1 : status;
}

}  // namespace veltrune::tray
