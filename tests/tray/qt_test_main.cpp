// Runs the tray's Qt tests headless: one QApplication on the offscreen platform, with the
// app's fonts loaded from the build tree as the program would load them.
#include <gtest/gtest.h>

#include <QApplication>

#include "tray/views/fonts.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  veltrune::tray::Fonts::loadFrom(QStringLiteral(VELTRUNE_TRAY_RESOURCES));
  return RUN_ALL_TESTS();
}
