// Pieces the dashboard's dialogs are built of: the page-coloured column and
// button row, buttons, flexible space, and the action line's error text.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "appstate/display.h"
#include "base/error.h"
#include "dashui/form.h"
#include "dashui/presenter.h"

namespace tavrune::dashui::dialog {

// Error texts in the action line are shortened to this many bytes.
inline constexpr size_t kActionErrorBytes = 90;

// "<prefix><the error shortened in the middle>" in the bad tone.
inline Text ActionError(std::string_view prefix, const Error& err) {
  return {std::string(prefix) + appstate::CompactMiddle(err.message(), kActionErrorBytes),
          kColorBad};
}

inline form::Node Column(Margins margins, int spacing) {
  form::Node n;
  n.kind = form::Kind::kColumn;
  n.background = kColorPage;
  n.margins = margins;
  n.spacing = spacing;
  return n;
}

// A row of buttons: no margins, 8 apart.
inline form::Node ButtonRow() {
  form::Node n;
  n.kind = form::Kind::kRow;
  n.background = kColorPage;
  n.spacing = 8;
  return n;
}

inline form::Node Button(int id, std::string text, Size min) {
  form::Node b;
  b.kind = form::Kind::kButton;
  b.id = id;
  b.text = std::move(text);
  b.min = min;
  return b;
}

inline form::Node Stretch() {
  form::Node s;
  s.kind = form::Kind::kStretch;
  return s;
}

}  // namespace tavrune::dashui::dialog
