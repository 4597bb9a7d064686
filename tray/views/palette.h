// The shared vocabulary of the app's drawing: the colour palette, the window geometry and the
// presentation of the UI state. All coordinates are logical pixels in a view whose origin is
// the top left corner, y growing downwards.
//
//   p.fillRect(QRectF(0, 0, sideW, baseH), C::side);
//   drawShield(p, stateColor(st), stateMark(st), 248, 19, 34);
#pragma once

#include <QColor>
#include <QString>
#include <cstdint>
#include <string>

#include "tray/views/ui_state.h"

namespace veltrune::tray {

// An sRGB colour from 0-255 components.
QColor rgb(int r, int g, int b, double a = 1);

namespace C {
inline const QColor side = rgb(244, 247, 249);     // sidebar background
inline const QColor card = rgb(255, 255, 255);     // main area background, field boxes
inline const QColor line = rgb(205, 212, 220);     // separators, unfocused field border
inline const QColor text = rgb(33, 41, 52);        // main text, field text
inline const QColor muted = rgb(108, 118, 132);    // secondary text, window-button glyphs
inline const QColor teal = rgb(13, 148, 136);      // accent
inline const QColor tealDark = rgb(15, 118, 110);  // hovered or pressed accent, notes
inline const QColor red = rgb(200, 40, 40);        // errors, failed and service-down states
inline const QColor amber = rgb(217, 140, 18);     // transitional states, the update dot
inline const QColor gray = rgb(140, 150, 160);     // idle and unknown states
inline const QColor green = rgb(22, 163, 74);      // connected
inline const QColor white = rgb(255, 255, 255);    // text on the button and the badge
}  // namespace C

inline constexpr double baseW = 700;  // the popup window and its view
inline constexpr double baseH = 292;
inline constexpr double sideW = 220;  // the sidebar at the left edge
inline constexpr double headH = 72;   // the header band of the right-hand area
inline constexpr double windowRadius = 10;

// The presentation of a UI state (ui_state.h); any other value is presented like idle.
// Active: a connection is being made, is up, re-made or taken down.
bool isActive(int state);
QColor stateColor(int state);
// The mark inside the shield: 0 none, 1 check, 2 exclamation.
int stateMark(int state);
QString stateText(int state);

// "0 B", "1.0 KB", "700.0 MB", "1.00 GB": the unit band is chosen from the raw count.
std::string fmtBytes(uint64_t bytes);
// "01:15:23"; hours are not wrapped at 24. A negative input counts as 0.
std::string fmtDuration(int64_t seconds);

}  // namespace veltrune::tray
