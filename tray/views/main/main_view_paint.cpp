// The paint routine of MainView: sidebar, header, body (login form or connection details)
// and the outline, in that order, over the whole view on every paint. Every decision reads
// the controller at the moment of drawing.
#include <QDateTime>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "tray/views/fonts.h"
#include "tray/views/main/main_view.h"
#include "tray/views/palette.h"
#include "tray/views/shield.h"
#include "tray/views/text.h"
#include "tray/views/ui_state.h"

namespace veltrune::tray {
namespace {

// fromStdString() reads the bytes as UTF-8, so Thai text in the status survives.
QString qs(const std::string& s) { return QString::fromStdString(s); }

void fillRounded(QPainter& p, const QRectF& r, double radius, const QColor& color) {
  QPainterPath path;
  path.addRoundedRect(r, radius, radius);
  p.fillPath(path, color);
}

// QPen defaults to square caps, which would lengthen each line by half its width at both ends;
// flat caps stop it at the given points.
QPen linePen(const QColor& color, double width) {
  return QPen(color, width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
}

}  // namespace

void MainView::paintEvent(QPaintEvent*) {
  MainViewHost* app = app_.data();
  if (!app) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF bounds = rect();
  // The window is a card with rounded corners: nothing is painted outside them.
  QPainterPath card;
  card.addRoundedRect(bounds, windowRadius, windowRadius);
  p.setClipPath(card);

  p.fillRect(bounds, C::card);
  paintSidebar(p, *app);
  // Read once and used for both header and body, so the two agree within a paint.
  int st = uiState();
  paintHeader(p, *app, st);
  if (isActive(st)) {
    paintDetails(p, *app);
  } else {
    paintForm(p);
  }

  // The outline comes last so that the sidebar's fill cannot cover it. The half-pixel inset puts
  // the 1 px line wholly inside the view, where the edge would otherwise cut off half its width.
  p.setPen(linePen(rgb(190, 198, 207), 1));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5), windowRadius, windowRadius);
}

void MainView::paintSidebar(QPainter& p, MainViewHost& app) {
  p.fillRect(QRectF(0, 0, sideW, baseH), C::side);
  p.fillRect(QRectF(219, 0, 1, baseH), C::line);
  drawShield(p, C::teal, 1, 79, 40, 62);
  drawText(p, QStringLiteral("Veltrune"), QRectF(0, 110, 220, 32), C::text, Fonts::title(),
           TextAlign::center);
  drawText(p, QStringLiteral("Brenmoor Project Secure Connect"), QRectF(8, 142, 204, 20), C::muted,
           Fonts::small(), TextAlign::center);

  const UiStatus& status = app.status();
  QColor noteColor = app.noteError() ? C::red : C::tealDark;
  QRectF noteRect(12, 228, 196, 52);
  // One area at the foot of the sidebar serves four contents, the first that applies winning: the
  // update button, a running installation, the host's note, the version. An offered update
  // therefore hides a note, even an error.
  if (app.updClickable()) {
    fillRounded(p, updRect, 5, hover_ == Hot::upd ? C::tealDark : C::teal);
    drawText(p, QStringLiteral("อัปเดตเป็นรุ่น ") + qs(status.updVersion), updRect, C::white,
             Fonts::bold(), TextAlign::center);
  } else if (status.updInstalling) {
    drawWrapped(p, QStringLiteral("กำลังอัปเดต Veltrune"), noteRect, noteColor, Fonts::small());
  } else if (!app.note().isEmpty()) {
    drawWrapped(p, app.note(), noteRect, noteColor, Fonts::small());
  } else {
    drawText(p, QStringLiteral("รุ่น ") + app.version() + QStringLiteral(" · Brenmoor Projects."),
             QRectF(0, 258, 220, 22), C::muted, Fonts::small(), TextAlign::center);
  }
}

void MainView::paintHeader(QPainter& p, MainViewHost& app, int st) {
  QColor sc = stateColor(st);
  if (st == UiState::connecting || st == UiState::reconnecting || st == UiState::disconnecting) {
    // Qt counts angles anticlockwise on the screen; the arc turns clockwise as spin grows.
    double a = (spin_ * 30) % 360;
    // The centre (265, 36) is the 248 and 19 passed to drawShield() below, each plus half of its
    // 34, so the ring runs around the shield.
    QRectF circle(265 - 21, 36 - 21, 42, 42);
    QPainterPath arc;
    // arcTo() joins the arc to the path's current point with a line; moving to the start first
    // avoids a stroke from the origin.
    arc.arcMoveTo(circle, -a);
    arc.arcTo(circle, -a, -90);
    p.setPen(QPen(sc, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(arc);
  }
  drawShield(p, sc, stateMark(st), 248, 19, 34);
  double lineW = menuRect.left() - 8 - 294;
  // A state whose colour is grey gets the normal text colour, while the shield keeps the grey.
  drawText(p, stateText(st), QRectF(294, 14, lineW, 24), sc == C::gray ? C::text : sc, Fonts::big(),
           TextAlign::left);

  const UiStatus& status = app.status();
  QString second;
  QColor secondColor = C::muted;
  // The first match wins, so the order ranks the messages. A failure shows the service's message
  // even over lastError(), and a reconnect does so when it has one, in the muted colour.
  // lastError() comes before the fixed texts, so it also replaces the hint and the connected line.
  // Connecting or disconnecting without an error leaves the line empty.
  if (st == UiState::failed) {
    second = qs(status.message);
    secondColor = C::red;
  } else if (st == UiState::reconnecting && !status.message.empty()) {
    second = qs(status.message);
  } else if (!app.lastError().isEmpty()) {
    second = app.lastError();
    secondColor = C::red;
  } else if (st == UiState::serviceDown) {
    second = QStringLiteral("กรุณาติดตั้งโปรแกรมใหม่ หรือเริ่มบริการ Veltrune");
    secondColor = C::red;
  } else if (st == UiState::connected) {
    // Any mode other than "split" gets the general text.
    second = status.mode == "split" ? QStringLiteral("การเชื่อมต่อปลอดภัยด้วย TLS (เฉพาะเครือข่ายที่กำหนด)")
                                    : QStringLiteral("การเชื่อมต่อปลอดภัยด้วย TLS");
  } else if (st == UiState::checking || st == UiState::idle) {
    second = QStringLiteral("กรอกข้อมูลแล้วกดเชื่อมต่อ");
  }
  // This line lies below the window buttons, which end at y = 30, so it can run on to x = 294 +
  // 378 = 672.
  drawText(p, second, QRectF(294, 38, 378, 20), secondColor, Fonts::small(), TextAlign::left);

  p.fillRect(QRectF(248, 72, 424, 1), C::line);

  // The hover fills go down before the symbols, which would otherwise be covered.
  if (hover_ == Hot::close) fillRounded(p, closeRect, 4, rgb(254, 226, 226));
  if (hover_ == Hot::min) fillRounded(p, minRect, 4, rgb(237, 240, 243));
  if (hover_ == Hot::menu) fillRounded(p, menuRect, 4, rgb(237, 240, 243));

  p.setBrush(Qt::NoBrush);
  const QRectF& c = closeRect;
  QPainterPath cross;
  // Two separate strokes, 8 px in from each side of the 24 px area: from (676, 14) to (684, 22),
  // and the other diagonal.
  cross.moveTo(c.left() + 8, c.top() + 8);
  cross.lineTo(c.right() - 8, c.bottom() - 8);
  cross.moveTo(c.right() - 8, c.top() + 8);
  cross.lineTo(c.left() + 8, c.bottom() - 8);
  p.setPen(linePen(hover_ == Hot::close ? C::red : C::muted, 1.5));
  p.drawPath(cross);

  const QRectF& m = minRect;
  QPainterPath dash;
  dash.moveTo(m.left() + 8, m.center().y());
  dash.lineTo(m.right() - 8, m.center().y());
  p.setPen(linePen(C::muted, 1.5));
  p.drawPath(dash);

  QPainterPath dots;
  QPointF mc = menuRect.center();
  // The menu area's centre is (624, 18), so the dots, 3.2 px across, sit at x = 619, 624 and 629.
  for (double dx : {-5.0, 0.0, 5.0})
    dots.addEllipse(QRectF(mc.x() + dx - 1.6, mc.y() - 1.6, 3.2, 3.2));
  p.fillPath(dots, C::muted);

  if (app.updClickable()) {
    QPainterPath dot;
    // The update mark sits in the menu button's upper right corner, 6 px wide from (628, 10).
    dot.addEllipse(QRectF(menuRect.right() - 8, menuRect.top() + 4, 6, 6));
    p.fillPath(dot, C::amber);
  }
}

void MainView::paintForm(QPainter& p) {
  const QString labels[] = {QStringLiteral("Address"), QStringLiteral("ชื่อผู้ใช้"),
                            QStringLiteral("รหัสผ่าน")};
  QLineEdit* fields[] = {server_, user_, pass_};
  for (int i = 0; i < 3; ++i) {
    QRectF box = fieldBox(i);
    // The label column ends 8 px before the box: 348 - 8 - 248 = 92 px.
    drawText(p, labels[i], QRectF(248, box.top(), box.left() - 8 - 248, box.height()), C::text,
             Fonts::body(), TextAlign::left);
    bool focused = fields[i]->hasFocus();
    // Half the pen's width, 2 px with focus and 1 px without, so the outer edge stays on the box
    // in both cases and only the inside gets thicker.
    double inset = focused ? 1.0 : 0.5;
    QPainterPath outline;
    outline.addRoundedRect(box.adjusted(inset, inset, -inset, -inset), 4, 4);
    // The field on top has a transparent base, so this fill is the background its text is read on.
    p.fillPath(outline, C::card);
    p.setPen(focused ? linePen(C::teal, 2) : linePen(C::line, 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(outline);
  }
}

void MainView::paintDetails(QPainter& p, MainViewHost& app) {
  const UiStatus& s = app.status();
  // Taken afresh on each paint, so the connected time advances only when something repaints the
  // view.
  int64_t now = QDateTime::currentSecsSinceEpoch();
  // An address or start time not yet known shows as a dash; a start below 1 counts as unknown,
  // since the difference would otherwise span decades.
  const std::pair<QString, QString> items[] = {
      {QStringLiteral("Address"), qs(s.server)},
      {QStringLiteral("IP ในระบบ VPN"), s.ip.empty() ? QStringLiteral("-") : qs(s.ip)},
      {QStringLiteral("ชื่อผู้ใช้"), qs(s.user)},
      {QStringLiteral("เวลาที่เชื่อมต่อ"),
       s.since < 1 ? QStringLiteral("-") : qs(fmtDuration(now - s.since))},
      {QStringLiteral("ส่งออก"), qs(fmtBytes(s.tx))},
      {QStringLiteral("รับเข้า"), qs(fmtBytes(s.rx))},
  };
  for (int k = 0; k < 6; ++k) {
    // Items fill two columns row by row: k = 3 is odd and 3 / 2 is 1, so it lands at x = 472, y =
    // 86 + 44 = 130, with its value 16 px lower.
    double x = k % 2 ? 472 : 248;
    double y = 86 + 44 * (k / 2);
    drawText(p, items[k].first, QRectF(x, y, 200, 18), C::muted, Fonts::small(), TextAlign::left);
    drawText(p, items[k].second, QRectF(x, y + 16, 200, 20), C::text, Fonts::bold(),
             TextAlign::left);
  }
}

}  // namespace veltrune::tray
