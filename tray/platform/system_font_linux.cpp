#include <QFontDatabase>
#include <QStringList>

#include "tray/platform/system_font.h"
#include "tray/views/fonts.h"

namespace veltrune::tray {

// The desktop's general font often has no Thai (DejaVu has none), so a sans-serif Thai face
// follows it in the family list.
QFont systemUiFont(double pixels, QFont::Weight weight) {
  QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  f.setFamilies(QStringList{f.family(), QStringLiteral("Loma"), QStringLiteral("Garuda")});
  f.setWeight(weight);
  return sizedFont(f, pixels);
}

}  // namespace veltrune::tray
