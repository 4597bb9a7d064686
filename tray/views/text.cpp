#include "tray/views/text.h"

#include <QFontMetricsF>
#include <QTextLayout>
#include <cmath>

namespace veltrune::tray {
namespace {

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
  QFontMetricsF fm(font, p.device());
  double h = std::ceil(fm.lineSpacing());
  QString shown = fm.elidedText(text, Qt::ElideRight, r.width());
  double x = r.x();
  if (align == TextAlign::center) x += (r.width() - fm.horizontalAdvance(shown)) * 0.5;
  double top = r.y() + (r.height() - h) * 0.5;
  p.save();
  p.setFont(font);
  p.setPen(color);
  p.drawText(QPointF(x, top + fm.ascent()), shown);
  p.restore();
}

QStringList wrappedLines(const QString& text, double width, const QFont& font) {
  QTextLayout layout(text, font);
  layOut(layout, width);
  QStringList lines;
  for (int i = 0; i < layout.lineCount(); ++i) {
    QTextLine line = layout.lineAt(i);
    lines << text.mid(line.textStart(), line.textLength());
  }
  return lines;
}

void drawWrapped(QPainter& p, const QString& text, const QRectF& r, const QColor& color,
                 const QFont& font) {
  QTextLayout layout(text, font, p.device());
  double h = std::min(std::ceil(layOut(layout, r.width())), r.height());
  double top = r.bottom() - h;
  p.save();
  p.setPen(color);
  for (int i = 0; i < layout.lineCount(); ++i) {
    QTextLine line = layout.lineAt(i);
    if (line.y() + line.height() > h + 0.01) break;
    line.draw(&p, QPointF(r.x(), top));
  }
  p.restore();
}

}  // namespace veltrune::tray
