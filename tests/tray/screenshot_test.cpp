// Runs the program in demo and screenshot mode and checks the pictures where the window's colours
// are fixed. The pictures stay in the build folder, under tray-shots/, to be looked at.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include "tray/views/palette.h"

namespace veltrune::tray {
namespace {

QImage shoot(const QString& name, const QStringList& args) {
  QDir().mkpath(VELTRUNE_SHOTS);
  QString path = QString(VELTRUNE_SHOTS) + "/" + name + ".png";
  QFile::remove(path);
  QTemporaryDir home;
  QDir(home.path()).mkpath("run");
  QFile::setPermissions(home.path() + "/run",
                        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("HOME", home.path());
  env.insert("XDG_CONFIG_HOME", home.path() + "/.config");
  env.insert("XDG_RUNTIME_DIR", home.path() + "/run");
  QProcess program;
  program.setProcessEnvironment(env);
  program.start(VELTRUNE_TRAY_PROGRAM, args + QStringList{"--shot", path});
  EXPECT_TRUE(program.waitForFinished(30000)) << name.toStdString();
  EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
  return QImage(path);
}

bool near(QColor a, QColor b, int tolerance = 3) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

// Whether some pixel of r has colour c: the core of a glyph drawn in c.
bool holds(const QImage& img, const QRect& r, QColor c) {
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x)
      if (near(img.pixelColor(x, y), c, 6)) return true;
  return false;
}

TEST(Screenshot, EveryDemoStateAsDrawn) {
  const QColor disabled = rgb(203, 210, 217), danger = rgb(220, 38, 38);
  struct Case {
    const char* name;
    QStringList args;
    QColor shield;      // state colour of the header shield
    QColor stateLine;   // colour of the state text
    QColor secondLine;  // colour of the second status line, when it has text
    QColor button;
    bool form;    // the login form rather than the connection details
    bool update;  // the update badge and dot
  } cases[] = {
      {"demo-0", {"--demo", "0"}, C::gray, C::text, C::muted, C::teal, true, false},
      {"demo-2", {"--demo", "2"}, C::green, C::green, C::muted, danger, false, false},
      {"demo-3", {"--demo", "3"}, C::amber, C::amber, C::muted, danger, false, false},
      {"demo-5", {"--demo", "5"}, C::red, C::red, C::red, C::teal, true, false},
      {"demo-minus-2", {"--demo", "-2"}, C::red, C::red, C::red, disabled, true, false},
      {"demo-0-update",
       {"--demo", "0", "--upd", "1.1.0"},
       C::gray,
       C::text,
       C::muted,
       C::teal,
       true,
       true},
      {"demo-2-update",
       {"--demo", "2", "--upd", "1.1.0"},
       C::green,
       C::green,
       C::muted,
       danger,
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QImage img = shoot(c.name, c.args);
    ASSERT_EQ(img.size(), QSize(700, 292));
    EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0);  // rounded corner
    EXPECT_EQ(img.pixelColor(10, 60), C::side);
    EXPECT_EQ(img.pixelColor(219, 150), C::line);
    EXPECT_EQ(img.pixelColor(92, 61), C::teal);  // the emblem, left half
    EXPECT_EQ(img.pixelColor(450, 60), C::card);
    EXPECT_EQ(img.pixelColor(350, 72), C::line);  // header separator
    EXPECT_TRUE(near(img.pixelColor(255, 30), c.shield));
    EXPECT_TRUE(holds(img, QRect(294, 14, 310, 24), c.stateLine));
    EXPECT_TRUE(holds(img, QRect(294, 38, 378, 20), c.secondLine));
    EXPECT_TRUE(near(img.pixelColor(530, 236), c.button));
    // Form: the server box's left border; details: the received bytes in the text colour,
    // where the form has only the password box.
    EXPECT_EQ(near(img.pixelColor(348, 106), C::line), c.form);
    EXPECT_EQ(holds(img, QRect(472, 190, 200, 20), C::text), !c.form);
    EXPECT_EQ(near(img.pixelColor(26, 246), C::teal), c.update);
    EXPECT_EQ(near(img.pixelColor(631, 13), C::amber), c.update);
    EXPECT_EQ(holds(img, QRect(0, 258, 220, 22), C::muted), !c.update);  // the footer
  }
}

}  // namespace
}  // namespace veltrune::tray
