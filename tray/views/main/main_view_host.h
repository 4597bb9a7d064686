// What the main view reads from its controller when it lays itself out and paints, and the
// one thing it tells it directly. The view holds its host weakly: when the host is gone the
// view paints nothing and its clicks do nothing.
#pragma once

#include <QObject>
#include <QString>

#include "tray/service/ui_status.h"

namespace veltrune::tray {

class MainViewHost : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // -2 service not answering, -1 no status yet, 0 to 5 the tunnel states.
  virtual int uiState() const = 0;
  // A downloaded update can be installed now.
  virtual bool updClickable() const = 0;
  // A connect or disconnect is running.
  virtual bool busy() const = 0;
  virtual const UiStatus& status() const = 0;
  virtual const QString& note() const = 0;
  virtual bool noteError() const = 0;
  virtual const QString& version() const = 0;
  virtual const QString& lastError() const = 0;
  // Empties the error line; the view calls it whenever the user edits a field.
  virtual void clearError() = 0;
};

}  // namespace veltrune::tray
