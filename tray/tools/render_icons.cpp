// Writes the app's desktop icon, the teal shield with its check mark, as PNG files for the
// hicolor theme, drawn by the same shieldImage the app shows:
//
//   render_icons OUTDIR 16 32 48    # OUTDIR/16x16/apps/veltrune.png, ...
#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <cstdio>
#include <cstdlib>

#include "tray/views/palette.h"
#include "tray/views/shield.h"

int main(int argc, char** argv) {
  // Drawing needs a GUI application but no screen: the build machine may have none.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: render_icons OUTDIR SIZE...\n");
    return 2;
  }
  const QString outDir = QString::fromLocal8Bit(argv[1]);
  for (int i = 2; i < argc; i++) {
    const int size = std::atoi(argv[i]);
    if (size <= 0) {
      std::fprintf(stderr, "render_icons: bad size %s\n", argv[i]);
      return 2;
    }
    QIcon icon = veltrune::tray::shieldImage(veltrune::tray::C::teal, 1, size);
    QImage image = icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
    const QString dir = QStringLiteral("%1/%2x%2/apps").arg(outDir).arg(size);
    const QString file = dir + "/veltrune.png";
    if (image.size() != QSize(size, size) || !QDir().mkpath(dir) || !image.save(file, "PNG")) {
      std::fprintf(stderr, "render_icons: cannot write %s\n", qPrintable(file));
      return 1;
    }
  }
  return 0;
}
