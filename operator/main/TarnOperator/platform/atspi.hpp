// The accessibility tree over AT-SPI2, translated to the attribute vocabulary
// of accessibility.hpp. Roles (AT-SPI → here):
//   push button → AXButton; toggle button, check box → AXCheckBox;
//   radio button → AXRadioButton; entry, single-line text → AXTextField;
//   multi-line text → AXTextArea; password text → AXTextField with the subrole
//   AXSecureTextField; combo box → AXComboBox; push button menu → AXMenuButton;
//   link → AXLink; menu item, check/radio menu item → AXMenuItem; slider →
//   AXSlider; label, static, caption → AXStaticText; frame, window, dialog →
//   AXWindow; panel, filler → AXGroup; anything else AXUnknown. AT-SPI has no
//   role for a disclosure triangle or a search field, so none maps to them.
// Attributes: name → AXTitle (a static text has its words as AXValue
//   instead), description → AXDescription, the "placeholder-text" object
//   attribute → AXPlaceholderValue, the "help" object attribute → AXHelp;
//   screen extents → AXPosition/AXSize; the ENABLED state → AXEnabled, the
//   MODAL state → AXModal; the text of a text or static text → AXValue;
//   children → AXChildren (at most 1,000 per element). The application's
//   active window → AXFocusedWindow, its windows → AXWindows, the FOCUSED
//   descendant → AXFocusedUIElement (and `focused` of a window: the FOCUSED
//   descendant of that window).
// Actions: "click", "press" or "activate" → AXPress; EditableText's contents
//   ← AXValue; grab_focus ← AXFocused; EditableText's insertion at the caret
//   ← insert. Text goes in only where the role, read again just before, is
//   no password's and the element is EDITABLE; an insertion that leaves the
//   character count as it was took nothing.
// Trusted means the accessibility bus answers. Every call is bounded by the
// library's timeout and the reads of each step of a request by a budget that
// renew_budget starts afresh; once an application fails to answer in time,
// or while the budget is spent, every read gives nothing at once.
#pragma once
#include <memory>

#include "operator/main/TarnOperator/platform/accessibility.hpp"

namespace tarn_operator {

std::unique_ptr<Accessibility> make_atspi_accessibility();

}  // namespace tarn_operator
