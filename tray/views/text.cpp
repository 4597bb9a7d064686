#include "tray/views/text.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPaintDevice>
#include <QScreen>
#include <QTextLayout>
#include <cmath>

namespace veltrune::tray {
namespace {

// Qt rounds a font's size to whole pixels when it picks the glyphs (13.5 becomes 14), so text
// of a fractional size is laid out and drawn k times larger, at a whole pixel size, through a
// painter scaled by 1/k: the glyphs are then rendered at the fractional size itself.
struct ScaledFont {
  QFont font;  // the font k times larger
  double k = 1;
};

// A font without a device is sized for the screen, as sizedFont() sizes it.
double dpiOf(const QPaintDevice* device) {
  if (device) return device->logicalDpiY();
  if (auto* screen = QGuiApplication::primaryScreen()) return screen->logicalDotsPerInchY();
  return 96;
}

ScaledFont scaledFont(const QFont& font, const QPaintDevice* device) {
  if (font.pixelSize() > 0) return {font, 1};  // set in whole pixels
  double pixels = font.pointSizeF() * dpiOf(device) / 72.0;
  int k = 8;  // an eighth of a pixel off at worst
  for (int i = 1; i < k; ++i) {
    if (std::abs(pixels * i - std::round(pixels * i)) < 0.01) {
      k = i;
      break;
    }
  }
  if (k == 1) return {font, 1};
  QFont big = font;
  big.setPointSizeF(font.pointSizeF() * k);
  big.setHintingPreference(QFont::PreferNoHinting);  // hinted outlines would not scale evenly
  return {big, double(k)};
}

// Lays text out in lines of width, from y 0 downwards; returns the total height.
double layOut(QTextLayout& layout, double width) {
  QTextOption option(Qt::AlignHCenter);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  double y = 0;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLeadingIncluded(true);
    line.setLineWidth(width);
    line.setPosition(QPointF(0, y));
    y += line.height();
  }
  layout.endLayout();
  return y;
}

}  // namespace

void drawText(QPainter& p, const QString& text, const QRectF& r, const QColor& color,
              const QFont& font, TextAlign align) {
  auto [big, k] = scaledFont(font, p.device());
  QFontMetricsF fm(big, p.device());
  double h = std::ceil(fm.lineSpacing() / k);
  QString shown = fm.elidedText(text, Qt::ElideRight, r.width() * k);
  double x = r.x();
  if (align == TextAlign::center) x += (r.width() - fm.horizontalAdvance(shown) / k) * 0.5;
  double top = r.y() + (r.height() - h) * 0.5;
  p.save();
  p.scale(1 / k, 1 / k);
  p.setFont(big);
  p.setPen(color);
  p.drawText(QPointF(x * k, top * k + fm.ascent()), shown);
  p.restore();
}

QStringList wrappedLines(const QString& text, double width, const QFont& font) {
  auto [big, k] = scaledFont(font, nullptr);
  QTextLayout layout(text, big);
  layOut(layout, width * k);
  QStringList lines;
  for (int i = 0; i < layout.lineCount(); ++i) {
    QTextLine line = layout.lineAt(i);
    lines << text.mid(line.textStart(), line.textLength());
  }
  return lines;
}

void drawWrapped(QPainter& p, const QString& text, const QRectF& r, const QColor& color,
                 const QFont& font) {
  auto [big, k] = scaledFont(font, p.device());
  QTextLayout layout(text, big, p.device());
  double h = std::min(std::ceil(layOut(layout, r.width() * k) / k), r.height());
  double top = r.bottom() - h;
  p.save();
  p.scale(1 / k, 1 / k);
  p.setPen(color);
  for (int i = 0; i < layout.lineCount(); ++i) {
    QTextLine line = layout.lineAt(i);
    if ((line.y() + line.height()) / k > h + 0.01) break;
    line.draw(&p, QPointF(r.x() * k, top * k));
  }
  p.restore();
}

}  // namespace veltrune::tray
