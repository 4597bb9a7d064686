// The UI state the window, the tray icon and the menus are drawn from: the service's state
// code while it answers, else one of the two states of the app itself below 0. It stays a
// plain int, since any other number may arrive from the service (it is drawn like idle).
//
//   if (uiState() == UiState::connected) ...
#pragma once

namespace veltrune::tray::UiState {

enum : int {
  serviceDown = -2,  // the service did not answer, or not with success
  checking = -1,     // no status yet in this run
  idle = 0,
  connecting = 1,
  connected = 2,
  reconnecting = 3,
  disconnecting = 4,
  failed = 5,  // the last connection attempt failed
};

}  // namespace veltrune::tray::UiState
