/*
 * Checks the tray's text formatters and state looks against tables, and its drawing by rendering
 * into images in memory and examining the pixels. canvas() supplies a white image, a painter draws
 * on it in an inner block so that painting has ended before a pixel is read, and inkColumns() and
 * inkRows() reduce the dark pixels to extents that can be compared. Font sizes are judged against
 * a second rendering made straight from the glyph outlines. Application fonts are shared by the
 * whole process, so the test that removes them loads them again before it ends.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QGlyphRun>
#include <QImage>
#include <QPainter>
#include <QRawFont>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTextBoundaryFinder>

#include "tray/views/check_box.h"
#include "tray/views/fonts.h"
#include "tray/views/palette.h"
#include "tray/views/shield.h"
#include "tray/views/text.h"

namespace veltrune::tray {
namespace {

// The unit is picked before rounding: 1048575 is still below 1 MB, and its 1023.999 KB rounds to
// "1024.0 KB" instead of moving up to "1.0 MB". KB and MB carry one decimal, GB two.
TEST(Format, Bytes) {
  struct Case {
    uint64_t in;
    const char* out;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.00 GB"},
      {52428800, "50.0 MB"},
      {734003200, "700.0 MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmtBytes(c.in), c.out) << c.in;
}

// Negative input shows as zero, and hours run on past a day: 90061 is 25 * 3600 + 61, hence
// 25:01:01. Two digits are only a minimum for the hours, as 360000 shows.
TEST(Format, Duration) {
  struct Case {
    int64_t in;
    const char* out;
  } cases[] = {
      {-5, "00:00:00"},    {0, "00:00:00"},     {4523, "01:15:23"},
      {86399, "23:59:59"}, {90061, "25:01:01"}, {360000, "100:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmtDuration(c.in), c.out) << c.in;
}

// Numbers with no look of their own, here -3 and 7, must come out like state 0, so an unexpected
// value reads as not connected and inactive.
TEST(StatePresentation, EveryState) {
  struct Case {
    int state;
    bool active;
    QColor color;
    int mark;
    const char* text;
  } cases[] = {
      {-3, false, C::gray, 0, "ไม่ได้เชื่อมต่อ"},   {-2, false, C::red, 2, "บริการ Veltrune ไม่ทำงาน"},
      {-1, false, C::gray, 0, "กำลังตรวจสอบ"},  {0, false, C::gray, 0, "ไม่ได้เชื่อมต่อ"},
      {1, true, C::amber, 0, "กำลังเชื่อมต่อ"},    {2, true, C::green, 1, "เชื่อมต่อแล้ว"},
      {3, true, C::amber, 0, "กำลังเชื่อมต่อใหม่"}, {4, true, C::amber, 0, "กำลังตัดการเชื่อมต่อ"},
      {5, false, C::red, 2, "เชื่อมต่อไม่สำเร็จ"},  {7, false, C::gray, 0, "ไม่ได้เชื่อมต่อ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isActive(c.state), c.active) << c.state;
    EXPECT_EQ(stateColor(c.state), c.color) << c.state;
    EXPECT_EQ(stateMark(c.state), c.mark) << c.state;
    EXPECT_EQ(stateText(c.state), QString::fromUtf8(c.text)) << c.state;
  }
  // Teal belongs to no state in the table, so its components are pinned here by value.
  EXPECT_EQ(C::teal, QColor(13, 148, 136));
}

// QImage leaves its pixels uninitialised, so the fill is required. White has a grey value of 255,
// well clear of the 128 below which the scans count a pixel as ink.
QImage canvas(int w, int h) {
  QImage img(w, h, QImage::Format_ARGB32);
  img.fill(Qt::white);
  return img;
}

// The columns of img that hold any pixel darker than mid grey: first and last.
std::pair<int, int> inkColumns(const QImage& img) {
  // -1 means no ink has been seen yet; a blank image therefore returns {-1, -1}.
  int left = -1, right = -1;
  for (int x = 0; x < img.width(); ++x)
    for (int y = 0; y < img.height(); ++y)
      if (qGray(img.pixel(x, y)) < 128) {
        if (left < 0) left = x;
        right = x;
        // One dark pixel settles the column, so the rest of it need not be read.
        break;
      }
  return {left, right};
}

// The distance between the outer columns, one less than the number of columns spanned: ink from 10
// to 14 gives 4. Both sides of a comparison are measured this way, so the difference cancels out.
// A blank image gives 0.
int inkWidth(const QImage& img) {
  auto [left, right] = inkColumns(img);
  return right - left;
}

// text drawn straight from the face's outlines at exactly pixels (QRawFont keeps fractions),
// with the unhinted advances.
QImage drawnFromOutlines(const QFont& font, double pixels, const QString& text) {
  QRawFont raw = QRawFont::fromFont(font);
  raw.setPixelSize(pixels);
  QList<quint32> glyphs = raw.glyphIndexesForString(text);
  QList<QPointF> advances = raw.advancesForGlyphIndexes(glyphs, QRawFont::UseDesignMetrics);
  QList<QPointF> positions;
  QPointF at(0, 0);
  // Each glyph starts where the advances before it end: advances of 9, 9 and 9 give positions 0, 9
  // and 18. Fractions are kept, so no rounding error builds up along the row.
  for (const QPointF& a : advances) {
    positions << at;
    at += a;
  }
  QGlyphRun run;
  run.setRawFont(raw);
  run.setGlyphIndexes(glyphs);
  run.setPositions(positions);
  QImage img = canvas(900, 60);
  QPainter p(&img);
  // The point is the left end of the baseline, not a top corner; at 40 of 60 rows it leaves room
  // for the letters above it.
  p.drawGlyphRun(QPointF(10, 40), run);
  return img;
}

// Sizes as rendered: a row of 40 letters is about 14 pixels wider at 14 px than at 13.5 px.
TEST(Fonts, ShippedFacesAreFoundByPostScriptNameAndDrawnAtTheirPixelSizes) {
  struct Case {
    QFont font;
    const char* postScript;
    double pixels;
  } cases[] = {
      {Fonts::body(), "Sarabun-Regular", 13.5}, {Fonts::small(), "Sarabun-Regular", 12},
      {Fonts::bold(), "Prompt-Medium", 13},     {Fonts::title(), "Prompt-SemiBold", 25},
      {Fonts::big(), "Prompt-SemiBold", 17},
  };
  // Repeating one letter multiplies a small error in size until it exceeds the tolerance of 2
  // pixels used below.
  const QString row(40, 'H');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.postScript);
    EXPECT_EQ(postScriptName(c.font), QString::fromLatin1(c.postScript));
    QImage drawn = canvas(900, 60);
    {
      QPainter p(&drawn);
      drawText(p, row, QRectF(10, 0, 880, 60), Qt::black, c.font, TextAlign::left);
    }
    int expected = inkWidth(drawnFromOutlines(c.font, c.pixels, row));
    EXPECT_NEAR(inkWidth(drawn), expected, 2) << c.pixels << " px";
  }
}

// The check box's title is drawn at the body font's size, like the form's labels.
TEST(Fonts, CheckBoxTitleAtTheBodySize) {
  const QString title = QStringLiteral("จำรหัสผ่านในเครื่องนี้");
  CheckBox box(title);
  box.setFont(Fonts::body());
  box.setGeometry(0, 0, 300, 24);
  // Black on white makes the title count as ink and keeps the background out of it, whatever
  // palette the platform supplies.
  QPalette pal = box.palette();
  pal.setColor(QPalette::WindowText, Qt::black);
  pal.setColor(QPalette::Window, Qt::white);
  box.setPalette(pal);
  QImage shown = canvas(300, 24);
  box.render(&shown);
  QStyleOptionButton option;
  option.initFrom(&box);
  option.text = title;
  // The style decides where the title starts beside the indicator, so the position is asked for
  // rather than assumed.
  QRect contents = box.style()->subElementRect(QStyle::SE_CheckBoxContents, &option, &box);
  // Cuts the indicator away, since its dark pixels would otherwise widen the measured ink. With
  // contents starting at 20, the copy begins at column 21 and is 279 wide, reaching the right edge
  // of the box.
  QImage label = shown.copy(QRect(contents.left() + 1, 0, 300 - contents.left() - 1, 24));
  QImage expected = canvas(300, 24);
  {
    QPainter p(&expected);
    drawText(p, title, QRectF(0, 0, 300, 24), Qt::black, Fonts::body(), TextAlign::left);
  }
  EXPECT_NEAR(inkWidth(label), inkWidth(expected), 1);
}

TEST(Fonts, OnlyLowerCaseTtfFilesAreRegistered) {
  // Puts a copy of one and the same face under the given name, so the folders differ in nothing
  // but the file's extension. The directory is taken by reference because QTemporaryDir deletes
  // its folder when it is destroyed.
  auto folderWith = [](QTemporaryDir& dir, const QString& name) {
    QDir(dir.path()).mkdir("fonts");
    QFile::copy(VELTRUNE_TRAY_RESOURCES "/fonts/Prompt-Medium.ttf", dir.path() + "/fonts/" + name);
    return dir.path();
  };
  QFontDatabase::removeAllApplicationFonts();
  // With the family installed on the system, its presence would say nothing about loadFrom(). The
  // fonts removed above are loaded again before the skip, because later tests in this process draw
  // with them.
  if (QFontDatabase::families().contains("Prompt")) {
    Fonts::loadFrom(QStringLiteral(VELTRUNE_TRAY_RESOURCES));
    GTEST_SKIP() << "Prompt is installed on this machine";
  }
  QFont before = Fonts::bold();
  QTemporaryDir upper, otf, lower, none;
  Fonts::loadFrom(folderWith(upper, "A.TTF"));
  Fonts::loadFrom(folderWith(otf, "B.otf"));
  // This directory has no fonts folder at all, which must be as harmless as one without a matching
  // file.
  Fonts::loadFrom(none.path());
  EXPECT_FALSE(QFontDatabase::families().contains("Prompt"));
  EXPECT_EQ(Fonts::bold(), before);  // a face that is not found leaves the role alone
  Fonts::loadFrom(folderWith(lower, "c.ttf"));
  EXPECT_TRUE(QFontDatabase::families().contains("Prompt"));
  Fonts::loadFrom(QStringLiteral(VELTRUNE_TRAY_RESOURCES));  // as the other tests expect
}

TEST(Text, ThaiNotesWrapBetweenWords) {
  // Word boundaries of the note, as a Thai reader splits it.
  const QStringList words = {"ยัง", "เชื่อมต่อ", " ",  "VPN", " ",   "อยู่",  " ",   "คลิก",   "ไอคอน",
                             "รูป", "โล่",     "บน", "แถบ", "เมนู", "เพื่อ", "เปิด", "หน้าต่าง"};
  QString note = words.join(QString());
  // Offsets in UTF-16 units at which a line may begin. Zero is for the first line; the loop adds
  // the end of each word, so words of 3, 9 and 1 units give 3, 12 and 13.
  QSet<int> boundaries{0};
  int at = 0;
  for (const QString& w : words) boundaries.insert(at += w.size());

  QStringList lines = wrappedLines(note, 196, Fonts::small());
  ASSERT_GE(lines.size(), 2);
  int start = 0;
  for (const QString& line : lines) {
    EXPECT_TRUE(boundaries.contains(start)) << line.toStdString();
    // Trimmed because a space at the break may hang over the edge without being seen; the extra
    // half pixel allows for fractional advances.
    EXPECT_LE(QFontMetricsF(Fonts::small()).horizontalAdvance(line.trimmed()), 196.5);
    // Counts the untrimmed line, so the starts stay true offsets into the note and the final sum
    // shows that no character was dropped or repeated.
    start += line.size();
  }
  EXPECT_EQ(start, note.size());
}

// The rows of img that hold any pixel darker than mid grey.
std::pair<int, int> inkRows(const QImage& img) {
  int top = -1, bottom = -1;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (qGray(img.pixel(x, y)) < 128) {
        if (top < 0) top = y;
        bottom = y;
      }
  return {top, bottom};
}

// The rectangle spans rows 228 to 280 on a canvas of 300, which leaves rows above and below it
// where text that escaped would show up as ink.
TEST(Text, WrappedTextSitsOnTheBottomEdgeAndStaysInside) {
  QImage one = canvas(220, 300);
  {
    QPainter p(&one);
    drawWrapped(p, "กำลังอัปเดต Veltrune", QRectF(12, 228, 196, 52), Qt::black, Fonts::small());
  }
  auto [top, bottom] = inkRows(one);
  EXPECT_GT(top, 228 + 20);  // one line, far below the rectangle's top
  EXPECT_LE(bottom, 280);
  EXPECT_GE(bottom, 280 - 8);

  QImage tall = canvas(220, 300);
  QString longNote;
  // Twelve repeats need far more lines than 52 pixels can hold, so this covers the overflowing
  // case.
  for (int i = 0; i < 12; ++i) longNote += "ติดต่อบริการ Veltrune ไม่ได้ ";
  {
    QPainter p(&tall);
    drawWrapped(p, longNote, QRectF(12, 228, 196, 52), Qt::black, Fonts::small());
  }
  auto [tallTop, tallBottom] = inkRows(tall);
  EXPECT_GE(tallTop, 228 - 4);  // Thai marks may rise a little above the first line
  EXPECT_LE(tallBottom, 280);
}

TEST(Text, OneLineIsCentredAndCutWithAnEllipsis) {
  QImage img = canvas(200, 40);
  {
    QPainter p(&img);
    drawText(p, QString(60, 'W'), QRectF(10, 0, 100, 40), Qt::black, Fonts::body(),
             TextAlign::left);
  }
  int right = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 200; ++x)
      if (qGray(img.pixel(x, y)) < 128) right = std::max(right, x);
  EXPECT_LE(right, 110);
  auto [top, bottom] = inkRows(img);
  // This also catches an empty drawing, which would pass the check on the right edge: with no ink
  // both rows are -1, and so is their mean, far from 20.
  EXPECT_NEAR((top + bottom) / 2.0, 20, 4);
}

// The expected widths are a ninth of the size with a floor of 1.5, which takes over below a size
// of 13.5: 17 / 9 is about 1.89 and stands, while 9 / 9 would be 1 and is raised.
TEST(Shield, MarkWidth) {
  struct Case {
    double s, width;
  } cases[] = {{62, 62.0 / 9}, {34, 34.0 / 9}, {17, 17.0 / 9}, {9, 1.5}, {4, 1.5}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(markWidth(c.s), c.width) << c.s;
}

TEST(Shield, RightHalfIsShadedAndMarksAreWhite) {
  QImage img(100, 100, QImage::Format_ARGB32);
  img.fill(Qt::black);
  {
    QPainter p(&img);
    drawShield(p, Qt::white, 1, 0, 0, 100);
  }
  EXPECT_EQ(QColor(img.pixel(30, 30)), QColor(Qt::white));  // left half
  // White at 89 % is 255 * 0.89, about 227; the tolerance absorbs rounding in the blend.
  EXPECT_NEAR(qRed(img.pixel(80, 50)), 227, 2);             // right, 11 % darker
  EXPECT_EQ(QColor(img.pixel(45, 64)), QColor(Qt::white));  // on the check
  EXPECT_EQ(QColor(img.pixel(50, 1)), QColor(Qt::black));   // above the point
  EXPECT_EQ(QColor(img.pixel(3, 60)), QColor(Qt::black));   // left of the side

  QImage red(100, 100, QImage::Format_ARGB32);
  red.fill(Qt::transparent);
  {
    QPainter p(&red);
    drawShield(p, C::red, 2, 0, 0, 100);
  }
  EXPECT_EQ(QColor(red.pixel(50, 40)), QColor(Qt::white));  // the bar
  EXPECT_EQ(QColor(red.pixel(50, 68)), QColor(Qt::white));  // the dot
  EXPECT_EQ(QColor(red.pixel(30, 60)), C::red);
  EXPECT_EQ(QColor(red.pixel(40, 68)), C::red);  // beside the dot: no check here

  QPixmap icon = shieldImage(C::green, 1, 18).pixmap(36, 36);
  EXPECT_EQ(icon.size(), QSize(36, 36));
  // A point in the unshaded left half and off the mark, so the plain colour is expected; the
  // corner checked next lies outside the outline and must stay transparent.
  EXPECT_EQ(QColor(icon.toImage().pixel(10, 12)), C::green);
  EXPECT_EQ(qAlpha(icon.toImage().pixel(1, 34)), 0);
}

}  // namespace
}  // namespace veltrune::tray
