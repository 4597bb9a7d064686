// A controller stand-in for the main view: plain fields the test sets, and a count of the
// error-line clears.
#pragma once

#include "tray/views/main/main_view_host.h"

namespace veltrune::tray {

class FakeHost : public MainViewHost {
 public:
  int state = 0;
  bool clickable = false;
  bool isBusy = false;
  UiStatus st;
  QString noteText, versionText = QStringLiteral("1.0.0"), errorText;
  bool isNoteError = false;
  int clears = 0;

  int uiState() const override { return state; }
  bool updClickable() const override { return clickable; }
  bool busy() const override { return isBusy; }
  const UiStatus& status() const override { return st; }
  const QString& note() const override { return noteText; }
  bool noteError() const override { return isNoteError; }
  const QString& version() const override { return versionText; }
  const QString& lastError() const override { return errorText; }
  void clearError() override { ++clears; }
};

}  // namespace veltrune::tray
