// The app's five fonts. Each starts as a system font and is replaced by load() with the face
// shipped in the resource folder "fonts" when that face can be found. Sizes are given in
// points, which are logical pixels: 13.5 is 13.5 pixels on a 96 dpi Linux screen as on a Mac.
// Qt renders a QFont at whole pixels; drawText() and drawWrapped() keep the fraction, the
// text fields (QLineEdit) show the body font at 14 pixels.
//
//   Fonts::load();                       // once, before the first view is built
//   painter.setFont(Fonts::body());
#pragma once

#include <QFont>
#include <QString>
#include <optional>

namespace veltrune::tray {

struct Fonts {
  static QFont& body();   // Sarabun-Regular 13.5; fields, check box, form labels
  static QFont& small();  // Sarabun-Regular 12; subtitle, footer, notes, detail labels
  static QFont& bold();   // Prompt-Medium 13; button, badge, detail values
  static QFont& title();  // Prompt-SemiBold 25; product name
  static QFont& big();    // Prompt-SemiBold 17; the state line

  // Registers the .ttf files (exact, lower-case extension) of the app's resource folder
  // "fonts" for this process and looks the five faces up by PostScript name. Silent on every
  // failure: a role whose face is missing keeps its system font.
  static void load();
  // The same with the resource folder given; nothing when the app has none.
  static void loadFrom(const std::optional<QString>& resourceDir);
};

// base at the given size in logical pixels, which may be fractional.
QFont sizedFont(QFont base, double pixels);

// The PostScript name (name ID 6) of the face that font resolves to, or "" when unknown.
QString postScriptName(const QFont& font);

}  // namespace veltrune::tray
