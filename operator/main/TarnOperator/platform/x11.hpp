// The desktop over X11. The approved application is the process (_NET_WM_PID)
// of the first client window (_NET_CLIENT_LIST) whose WM_CLASS instance or
// class equals the identifier. Shareable windows are the viewable clients
// with their pid, root geometry and title (_NET_WM_NAME, else WM_NAME).
// Pictures are XGetImage of the window (of its Composite pixmap when the
// extension is present, so covered parts are drawn too). Input is XTest; text
// goes through libxdo, with the characters the keyboard map lacks bound to
// spare keys for the rest of the request; the eight keys are
// keysyms; 350 pixels of scroll are seven clicks of button 4 (up) or 5 (down),
// about 50 pixels each in GTK and browsers. Idle time is XScreenSaver's, which
// covers every kind of pointer and keyboard input. Activation asks the window
// manager through _NET_ACTIVE_WINDOW, and the front application is that
// window's pid. Points are pixels. Screen Recording is granted once the
// display opens; TARN_OPERATOR_SCREEN=denied refuses it.
#pragma once
#include <memory>

#include "operator/main/TarnOperator/platform/desktop.hpp"

namespace tarn_operator {

std::unique_ptr<Desktop> make_x11_desktop();

}  // namespace tarn_operator
