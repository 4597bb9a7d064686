/*
 * Builds the popup's controls once at fixed places, then routes pointer, key and text events
 * between them, the hand-drawn areas and the host. layoutForState() switches between the form and
 * the connection details; nothing here watches the host, so it has to be called again after each
 * change of state. Moves over the view and over its children meet in followPointer(), which keeps
 * hover_ for the painter. A press leaves its area in pressed_, and the release acts only when it
 * ends in the same one.
 */
#include "tray/views/main/main_view.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTextBoundaryFinder>
#include <QWindow>
#include <cmath>

#include "tray/service/service_client.h"
#include "tray/views/fonts.h"
#include "tray/views/palette.h"
#include "tray/views/ui_state.h"

namespace veltrune::tray {
namespace {

// The right and bottom edges are outside: minRect covers x from 640 up to, but not including, 664.
bool inside(const QRectF& r, QPointF p) {
  return r.left() <= p.x() && p.x() < r.right() && r.top() <= p.y() && p.y() < r.bottom();
}

void styleField(QLineEdit* field, const QString& placeholder) {
  field->setFrame(false);
  field->setAttribute(Qt::WA_MacShowFocusRect, false);
  field->setFont(Fonts::body());
  QPalette pal = field->palette();
  // The view paints the box behind the field, so an opaque base would cover part of it.
  pal.setColor(QPalette::Base, Qt::transparent);
  pal.setColor(QPalette::Text, C::text);
  pal.setColor(QPalette::PlaceholderText, rgb(160, 168, 178));
  field->setPalette(pal);
  field->setPlaceholderText(placeholder);
}

}  // namespace

QString firstCharacters(const QString& text, int limit) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  int count = 0;
  while (finder.toNextBoundary() >= 0) {
    // Each boundary ends one grapheme, so a Thai consonant with its tone mark counts once though
    // it takes two QChars. The cut never falls inside such a group, and a text of fewer than limit
    // graphemes comes back whole. limit must be at least 1, as count is already 1 at the first
    // comparison.
    if (++count == limit) return text.left(finder.position());
  }
  return text;
}

MainView::MainView(QWidget* parent)
    : QWidget(parent),
      server_(new Field(this)),
      user_(new Field(this)),
      pass_(new SecureField(this)),
      remember_(new CheckBox(QStringLiteral("จำรหัสผ่านในเครื่องนี้"), this)),
      button_(new FlatButton(this)) {
  setFixedSize(int(baseW), int(baseH));
  // A click on the view's own surface can thus take the focus out of a field.
  setFocusPolicy(Qt::ClickFocus);
  // Without tracking, moves arrive only while a button is held and hover would not work.
  setMouseTracking(true);

  struct Row {
    Field* field;
    QString placeholder;
  } rows[] = {
      {server_, QStringLiteral("เช่น ") + QString::fromUtf8(Service::defaultServer)},
      {user_, QStringLiteral("ชื่อผู้ใช้ VPN")},
      {pass_, QStringLiteral("รหัสผ่าน VPN")},
  };
  QFontMetricsF fm(Fonts::body());
  double lh = std::ceil(fm.ascent() + fm.descent());
  for (int i = 0; i < 3; ++i) {
    Field* field = rows[i].field;
    styleField(field, rows[i].placeholder);
    QRectF box = fieldBox(i);
    // Centres a field one text line plus 2 px high in its box. With a 20 px line, row 0 gets a
    // height of 22 and y = 90 + (32 - 22) / 2 = 95.
    field->setGeometry(
        QRectF(box.x() + 8, box.y() + (box.height() - (lh + 2)) * 0.5, box.width() - 16, lh + 2)
            .toRect());
    // textEdited, unlike textChanged, is not sent for setText(), so cutting the text in the
    // handler does not call the handler again.
    connect(field, &QLineEdit::textEdited, this, [this, field] { textEdited(field); });
  }

  remember_->setFont(Fonts::body());
  QPalette pal = remember_->palette();
  pal.setColor(QPalette::WindowText, C::text);
  pal.setColor(QPalette::Text, C::teal);  // the tick, in the app's accent
  pal.setColor(QPalette::Base, C::card);
  remember_->setPalette(pal);
  remember_->setGeometry(348, 235, 162, 24);

  button_->setText(QString());
  button_->setGeometry(522, 229, 150, 36);
  button_->setReturnKey(true);

  // The controls would keep the pointer's moves to themselves and the view would never see it
  // leave a hot area for them: it watches their moves too.
  for (QWidget* child :
       {static_cast<QWidget*>(server_), static_cast<QWidget*>(user_), static_cast<QWidget*>(pass_),
        static_cast<QWidget*>(remember_), static_cast<QWidget*>(button_)}) {
    child->setMouseTracking(true);
    child->installEventFilter(this);
  }

  setTabOrder(server_, user_);
  setTabOrder(user_, pass_);
  setTabOrder(pass_, remember_);
  setTabOrder(remember_, button_);
  setTabOrder(button_, server_);
}

// Rows are 44 px apart, 12 px of it gap: row 2 starts at y = 90 + 88 = 178.
QRectF MainView::fieldBox(int row) { return QRectF(348, 90 + 44 * row, 324, 32); }

int MainView::uiState() const { return app_ ? app_->uiState() : int(UiState::checking); }

bool MainView::updClickable() const { return app_ && app_->updClickable(); }

void MainView::layoutForState() {
  int st = uiState();
  bool active = isActive(st);
  for (QWidget* w : {static_cast<QWidget*>(server_), static_cast<QWidget*>(user_),
                     static_cast<QWidget*>(pass_), static_cast<QWidget*>(remember_)})
    w->setVisible(!active);
  if (active) {
    button_->setLabel(st == UiState::connected ? QStringLiteral("ตัดการเชื่อมต่อ")
                                               : QStringLiteral("ยกเลิก"));
  } else {
    button_->setLabel(QStringLiteral("เชื่อมต่อ"));
  }
  button_->setDanger(active);
  bool busy = app_ && app_->busy();
  button_->setEnabled(!busy && st != UiState::serviceDown && st != UiState::disconnecting);
  // The window-wide shortcut works only over the form, so it cannot trigger a disconnect or
  // cancel.
  button_->setReturnKey(!active);
  // The focus leaves the hidden fields.
  if (active && window() != this && !button_->hasFocus()) setFocus(Qt::OtherFocusReason);
  update();
}

Hot MainView::hot(QPointF p) const {
  if (inside(closeRect, p)) return Hot::close;
  if (inside(minRect, p)) return Hot::min;
  if (inside(menuRect, p)) return Hot::menu;
  if (app_ && app_->updClickable() && inside(updRect, p)) return Hot::upd;
  return Hot::none;
}

bool MainView::dragsWindow(QPointF p) const {
  return hot(p) == Hot::none && (p.y() < headH || p.x() < sideW);
}

int MainView::lengthLimit(const QLineEdit* field) const {
  if (field == server_) return 253;
  if (field == user_) return 32;
  return 64;
}

void MainView::textEdited(QLineEdit* field) {
  int limit = lengthLimit(field);
  QString kept = firstCharacters(field->text(), limit);
  // setText() moves the cursor to the end, so it is called only when something was cut; otherwise
  // typing in the middle of a text would throw the cursor out.
  if (kept.size() != field->text().size()) field->setText(kept);
  if (app_) app_->clearError();
}

void MainView::mouseMoveEvent(QMouseEvent* e) {
  if (dragOffset_ && (e->buttons() & Qt::LeftButton)) {
    // The offset is the pointer's place within the window at the press. Pressed at (500, 300) with
    // the window at (400, 200), it is (100, 100); a pointer at (520, 310) then puts the window at
    // (420, 210).
    window()->move((e->globalPosition() - *dragOffset_).toPoint());
    return;
  }
  followPointer(e->position());
}

void MainView::followPointer(QPointF p) {
  Hot h = hot(p);
  if (h != hover_) {
    hover_ = h;
    update();
  }
  setCursor(h != Hot::none ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

bool MainView::eventFilter(QObject* watched, QEvent* e) {
  auto* child = qobject_cast<QWidget*>(watched);
  if (child && child->parentWidget() == this) {
    if (e->type() == QEvent::MouseMove) {
      // The event's position is relative to the child, while the hot areas are in view
      // coordinates.
      followPointer(child->mapTo(this, static_cast<QMouseEvent*>(e)->position()));
    } else if (e->type() == QEvent::Enter) {
      followPointer(child->mapTo(this, static_cast<QEnterEvent*>(e)->position()));
    }
  }
  // The event is only observed; the child still gets it.
  return QWidget::eventFilter(watched, e);
}

void MainView::leaveEvent(QEvent*) {
  if (hover_ != Hot::none) {
    hover_ = Hot::none;
    update();
  }
  setCursor(Qt::ArrowCursor);
}

void MainView::mousePressEvent(QMouseEvent* e) {
  QPointF p = e->position();
  pressed_ = hot(p);
  dragOffset_.reset();
  if (e->button() != Qt::LeftButton || !dragsWindow(p)) return;
  QWindow* handle = window()->windowHandle();
  // Once the system has taken over the move, dragOffset_ stays empty and mouseMoveEvent() leaves
  // the window alone.
  if (handle && handle->startSystemMove()) return;
  // Where the window system cannot move the window itself, it follows the pointer.
  dragOffset_ = e->globalPosition() - QPointF(window()->pos());
}

void MainView::mouseReleaseEvent(QMouseEvent* e) {
  dragOffset_.reset();
  Hot h = hot(e->position());
  // Sliding off an area before letting go cancels the click.
  if (h != pressed_ || !app_) return;
  switch (h) {
    case Hot::none:
      break;
    case Hot::close:
      Q_EMIT closeRequested();
      break;
    case Hot::min:
      Q_EMIT minimizeRequested();
      break;
    case Hot::menu:
      // The menu opens 4 px below its button: (612, 6 + 24 + 4) = (612, 34).
      Q_EMIT optionsMenuRequested(QPoint(int(menuRect.left()), int(menuRect.bottom() + 4)));
      break;
    case Hot::upd:
      Q_EMIT installUpdateRequested();
      break;
  }
}

void MainView::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    if (app_) Q_EMIT closeRequested();
    // Escape ends here even without a host and is not passed to the base class.
    return;
  }
  QWidget::keyPressEvent(e);
}

}  // namespace veltrune::tray
