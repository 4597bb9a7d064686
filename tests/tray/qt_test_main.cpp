// Runs the tray's Qt tests headless: one QApplication on the offscreen platform, with the
// app's fonts loaded from the build tree as the program would load them, and a private home
// and runtime folder so the user's settings are neither read nor written.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "tray/views/fonts.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  testing::InitGoogleTest(&argc, argv);
  QTemporaryDir home;
  if (qEnvironmentVariableIsEmpty("VELTRUNE_KEEP_HOME")) {
    QDir(home.path()).mkdir("run");
    QFile::setPermissions(home.path() + "/run",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8());
    qputenv("XDG_RUNTIME_DIR", (home.path() + "/run").toUtf8());
  }
  QApplication app(argc, argv);
  veltrune::tray::Fonts::loadFrom(QStringLiteral(VELTRUNE_TRAY_RESOURCES));
  return RUN_ALL_TESTS();
}
