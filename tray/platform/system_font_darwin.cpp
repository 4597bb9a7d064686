/*
 * Takes the system's general interface font, sets the weight and lets sizedFont apply the pixel
 * size.
 */
#include <QFontDatabase>

#include "tray/platform/system_font.h"
#include "tray/views/fonts.h"

namespace veltrune::tray {

QFont systemUiFont(double pixels, QFont::Weight weight) {
  QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  f.setWeight(weight);
  return sizedFont(f, pixels);
}

}  // namespace veltrune::tray
