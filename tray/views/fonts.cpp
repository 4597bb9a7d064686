/*
 * Finds fonts by PostScript name and puts them in place of the system fonts that the accessors
 * start with. loadFrom() registers the font files, reads each one's name table for its family and
 * style, and lets findFace() build and verify a font for each role. The fonts are static objects
 * handed out by reference, so a replacement reaches later callers but not QFont copies taken
 * before; loading therefore comes before the views are built.
 */
#include "tray/views/fonts.h"

#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHash>
#include <QRawFont>
#include <QScreen>
#include <QtEndian>

#include "tray/platform/bundle.h"
#include "tray/platform/system_font.h"

namespace veltrune::tray {
namespace {

// The strings of a font's "name" table by name ID, Windows Unicode entries preferred.
QHash<int, QString> nameTable(const QByteArray& table) {
  QHash<int, QString> names;
  // Reads past the end give 0, so an empty table yields a count of 0 and an empty result.
  auto u16 = [&](int at) {
    return at + 2 <= table.size() ? qFromBigEndian<quint16>(table.constData() + at) : 0;
  };
  int count = u16(2);
  int strings = u16(4);
  QHash<int, QString> mac;
  for (int i = 0; i < count; ++i) {
    // A 6-byte header is followed by 12-byte records: record 2 starts at 6 + 24 = 30.
    int rec = 6 + 12 * i;
    if (rec + 12 > table.size()) break;
    int platform = u16(rec), encoding = u16(rec + 2), language = u16(rec + 4);
    int id = u16(rec + 6), length = u16(rec + 8), offset = u16(rec + 10);
    int at = strings + offset;
    // A string that runs past the table costs only its own record; the rest are still read.
    if (at + length > table.size()) continue;
    QByteArray raw = table.mid(at, length);
    if (platform == 3 && (encoding == 1 || encoding == 10)) {
      QString s;
      for (int k = 0; k + 1 < raw.size(); k += 2)
        s += QChar(qFromBigEndian<quint16>(raw.constData() + k));
      // US English replaces what is there, other languages only fill a gap, so the order of the
      // records does not matter.
      if (language == 0x409 || !names.contains(id)) names.insert(id, s);
    } else if (platform == 1 && encoding == 0) {
      // Kept apart until all records are read, so that these entries serve only IDs without a
      // Windows one.
      mac.insert(id, QString::fromLatin1(raw));
    }
  }
  for (auto it = mac.cbegin(); it != mac.cend(); ++it)
    if (!names.contains(it.key())) names.insert(it.key(), it.value());
  return names;
}

struct Face {
  QString family;
  QString style;
};

// Qt looks faces up by family and style, not by PostScript name; the registered files tell
// which family and style each PostScript name belongs to.
Face faceOf(const QHash<int, QString>& names) {
  Face f;
  // IDs 16 and 17 hold the typographic family and style. Fonts leave them out when they equal the
  // older IDs 1 and 2, hence the fallback.
  f.family = names.value(16, names.value(1));
  f.style = names.value(17, names.value(2));
  return f;
}

std::optional<QFont> findFace(const QString& postScript, double pixels,
                              const QHash<QString, Face>& registered) {
  Face face = registered.value(postScript);
  if (face.family.isEmpty()) {
    // Not in our folder; an installed copy is found by the usual naming, Family-Style.
    int dash = postScript.indexOf('-');
    // "Prompt-SemiBold" splits into "Prompt" and "SemiBold". Without a dash, left(-1) returns the
    // whole name and the style stays empty.
    face.family = postScript.left(dash);
    face.style = dash < 0 ? QString() : postScript.mid(dash + 1);
  }
  QFont font(face.family);
  if (!face.style.isEmpty()) font.setStyleName(face.style);
  font = sizedFont(font, pixels);
  // Qt silently substitutes another font for an unknown family, so the face it really resolved to
  // is checked by name.
  if (postScriptName(font) != postScript) return std::nullopt;
  return font;
}

}  // namespace

QFont sizedFont(QFont base, double pixels) {
  double dpi = 96;
  if (auto* screen = QGuiApplication::primaryScreen()) dpi = screen->logicalDotsPerInchY();
  // Points are 1/72 inch: 13.5 pixels at 96 dpi become 10.125 points, and at 72 dpi stay 13.5.
  base.setPointSizeF(pixels * 72.0 / dpi);
  return base;
}

QString postScriptName(const QFont& font) {
  QRawFont raw = QRawFont::fromFont(font);
  if (!raw.isValid()) return {};
  return nameTable(raw.fontTable("name")).value(6);
}

QFont& Fonts::body() {
  static QFont f = systemUiFont(13, QFont::Normal);
  return f;
}
QFont& Fonts::small() {
  static QFont f = systemUiFont(12, QFont::Normal);
  return f;
}
QFont& Fonts::bold() {
  static QFont f = systemUiFont(13, QFont::Medium);
  return f;
}
QFont& Fonts::title() {
  static QFont f = systemUiFont(25, QFont::DemiBold);
  return f;
}
QFont& Fonts::big() {
  static QFont f = systemUiFont(17, QFont::DemiBold);
  return f;
}

void Fonts::load() { loadFrom(resourceDirectory()); }

void Fonts::loadFrom(const std::optional<QString>& resourceDir) {
  if (!resourceDir) return;
  QDir dir(*resourceDir + "/fonts");
  if (!dir.exists()) return;
  QHash<QString, Face> registered;
  for (const QFileInfo& entry : dir.entryInfoList(QDir::Files, QDir::Unsorted)) {
    if (entry.suffix() != QLatin1String("ttf")) continue;
    if (QFontDatabase::addApplicationFont(entry.filePath()) < 0) continue;
    // The size is arbitrary, since only the name table is read from this font.
    QRawFont raw(entry.filePath(), 12);
    if (!raw.isValid()) continue;
    auto names = nameTable(raw.fontTable("name"));
    if (names.contains(6)) registered.insert(names.value(6), faceOf(names));
  }
  struct Role {
    QFont& font;
    const char* postScript;
    double pixels;
  } roles[] = {
      {body(), "Sarabun-Regular", 13.5}, {small(), "Sarabun-Regular", 12},
      {bold(), "Prompt-Medium", 13},     {title(), "Prompt-SemiBold", 25},
      {big(), "Prompt-SemiBold", 17},
  };
  // role.font refers to the static object itself, so the assignment changes what body() and the
  // others return.
  for (auto& role : roles) {
    if (auto f = findFace(role.postScript, role.pixels, registered)) role.font = *f;
  }
}

}  // namespace veltrune::tray
