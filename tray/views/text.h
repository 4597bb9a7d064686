// The two ways the app draws text into a painter.
//
//   drawText(p, "เชื่อมต่อแล้ว", QRectF(294, 14, 310, 24), C::green, Fonts::big(), TextAlign::left);
//   drawWrapped(p, note, QRectF(12, 228, 196, 52), C::tealDark, Fonts::small());
#pragma once

#include <QColor>
#include <QFont>
#include <QPainter>
#include <QRectF>
#include <QString>

namespace veltrune::tray {

enum class TextAlign { left, center };

// One line, vertically centred in r, cut at r's width with an ending ellipsis.
void drawText(QPainter& p, const QString& text, const QRectF& r, const QColor& color,
              const QFont& font, TextAlign align);

// Centred lines wrapped between words (Thai words included), sitting on r's bottom edge and
// growing upwards, at most r's height: lines beyond that are not drawn.
void drawWrapped(QPainter& p, const QString& text, const QRectF& r, const QColor& color,
                 const QFont& font);

// The lines drawWrapped breaks text into at width.
QStringList wrappedLines(const QString& text, double width, const QFont& font);

}  // namespace veltrune::tray
