// The desktop over X11. The approved application is the process (_NET_WM_PID)
// of the first client window (_NET_CLIENT_LIST) whose WM_CLASS instance or
// class equals the identifier. Shareable windows are the viewable clients
// with their pid, root geometry, the frame the window manager draws around
// them (_NET_FRAME_EXTENTS) and title (_NET_WM_NAME, else WM_NAME).
// Pictures are XGetImage of the window (of its Composite pixmap when the
// extension is present, so covered parts are drawn too). Input is XTest,
// posted with the server grabbed right after checking that the person has
// not touched a device meanwhile (XInput 2 raw events from any but the XTest
// devices, or any at all while this program is not posting), that the
// window is _NET_ACTIVE_WINDOW and holds the keyboard focus (keys) or is the
// topmost window at the point and has not moved (pointer). Text goes as key
// presses, four characters to a check (a Tab ends its chunk), and before
// each chunk the application must have answered a _NET_WM_PING sent after
// the keys before it, so it has handled them (an answer comes to the root
// window for either StructureNotify or SubstructureNotify, and only those
// with this program's serials count); characters the keyboard map
// lacks are bound to spare keys until the action ends. The eight keys are
// keysyms; 350 pixels of scroll are seven clicks of button 4 (up) or 5
// (down), about 50 pixels each in GTK and browsers. Idle time is
// XScreenSaver's, which covers every kind of pointer and keyboard input.
// Activation asks the window manager through _NET_ACTIVE_WINDOW. Points are
// pixels. Screen Recording is granted once the display opens;
// TARN_OPERATOR_SCREEN=denied refuses it.
#pragma once
#include <memory>

#include "operator/main/TarnOperator/platform/desktop.hpp"

namespace tarn_operator {

std::unique_ptr<Desktop> make_x11_desktop();

}  // namespace tarn_operator
