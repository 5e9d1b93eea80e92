// Windows and dialogs made of standard controls (labels, text boxes, check
// boxes, radio buttons, buttons, a progress bar, group boxes and a scroll
// area), described as a tree, laid out by the portable Layout and realised
// by the system's toolkit: Win32 and the common controls on Windows, nothing
// elsewhere. The setup program's windows and the dashboard's dialogs are
// controllers over Form: they read and change controls only through it, on
// the form's GUI thread, and their workers reach that thread only through
// Poster. Tests drive the same controllers with the in-memory form of
// tests/support/fake_form.h.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "brand/brand.h"
#include "dashui/dashboard_tree.h"
#include "dashui/layout.h"

namespace tavrune::dashui::form {

// A font: an empty face is the toolkit's default (the system's message
// font, used for buttons, radio buttons, check boxes and group titles).
struct FontFace {
  std::string face;
  int points = 0;
  bool bold = false;
  bool operator==(const FontFace&) const = default;
};

inline FontFace SegoeUI(int points, bool bold = false) {
  return {"Segoe UI", points, bold};
}
inline FontFace Consolas(int points) {
  return {"Consolas", points, false};
}

enum class Kind {
  // Containers: their children laid out as a column, a row, or a grid of
  // `columns` columns filled row by row. A container with a `title` is a
  // group box around its children (the title's height comes on top of the
  // margins).
  kColumn,
  kRow,
  kGrid,
  // A vertical scroll area over one column; the content keeps the view's
  // width, and scrolls when the view is lower than the content's minimum.
  kScroll,
  kStretch,   // flexible space
  kLabel,     // one line of text
  kNote,      // wrapping text
  kEdit,      // one-line text box (`cue` shown while empty)
  kTextBox,   // multi-line text box; read-only unless `editable`
  kCheck,     // check box
  kRadio,     // radio button; the radios of one container are one group
  kButton,    // push button
  kProgress,  // progress bar, 0 to 100
  kImage,     // a picture of fixed size (`min`), `image` scaled into it
};

struct Node {
  Kind kind = Kind::kColumn;
  int id = 0;         // > 0: the controller addresses the control by it; ids are unique per form
  std::string text;   // caption, label text or initial content
  std::string title;  // containers: a group box's title
  std::optional<Rgb> background;            // containers, bands, text boxes; none: the parent's
  std::optional<Rgb> foreground;            // texts
  FontFace font;                            // empty face: the toolkit's default
  Size min;                                 // at 96 DPI
  int fixed_height = 0;                     // > 0: a band of exactly this height (96 DPI)
  Margins margins;                          // containers
  int spacing = 0;                          // containers
  int columns = 2;                          // kGrid
  int stretch = 0;                          // share of the spare space along the parent's axis
  bool align_top_left = false;              // containers: children keep their own size
  bool editable = false;                    // kTextBox
  bool scroll_h = false, scroll_v = false;  // kTextBox
  bool enabled = true;
  bool visible = true;
  std::string cue;      // kEdit: the banner shown while empty
  std::string tooltip;  // any control
  brand::Image image;   // kImage
  std::vector<Node> children;
};

// The window: a top-level window or a modal dialog.
struct Spec {
  std::string window_class;  // empty: the toolkit's own class for forms
  std::string title;
  brand::Image icon;  // empty: the program's icon 1
  Rgb background = kColorPage;
  Size min;                // the window's outer size at 96 DPI
  Size initial;            // the window's outer size at 96 DPI
  int default_button = 0;  // id pressed by Enter (0: none)
  int cancel_button = 0;   // id pressed by Escape (0: none)
  Node root;
};

class Form;

// Runs functions on a form's GUI thread from any thread, in the order in
// which they were posted, after the message being handled. Posts to a form
// that no longer exists are dropped. Holders keep it by shared_ptr: it
// outlives the form.
class Poster {
 public:
  virtual ~Poster() = default;
  // False when the form is gone and `fn` was dropped.
  virtual bool Post(std::function<void(Form&)> fn) = 0;
  virtual bool Alive() const = 0;
};

// A live form. Every call on its GUI thread only. An id that names no
// control (an absent optional control) is ignored by the setters and reads
// as empty, unchecked and disabled.
class Form {
 public:
  virtual ~Form() = default;
  virtual bool Exists(int id) const = 0;
  virtual std::string Text(int id) const = 0;
  virtual void SetText(int id, std::string_view text) = 0;
  // Adds text at the end of a text box and scrolls it into view.
  virtual void AppendText(int id, std::string_view text) = 0;
  virtual void SetForeground(int id, Rgb color) = 0;
  virtual bool Checked(int id) const = 0;
  // Ticking a radio clears the others of its group.
  virtual void SetChecked(int id, bool on) = 0;
  virtual bool Enabled(int id) const = 0;
  virtual void Enable(int id, bool on) = 0;
  virtual bool Visible(int id) const = 0;
  virtual void Show(int id, bool on) = 0;
  virtual void SetProgress(int id, int percent) = 0;
  // Asks to close as the title bar's close button does: the `may_close`
  // handler can refuse.
  virtual void RequestClose() = 0;
  // Closes without asking.
  virtual void Close() = 0;
  virtual std::shared_ptr<Poster> poster() = 0;
};

struct Handlers {
  // After the form was created and before it is shown.
  std::function<void(Form&)> opened;
  // A button was pressed, a check box or radio button clicked (its new
  // state is already set).
  std::function<void(Form&, int id)> command;
  // A close request (title bar, Alt+F4, Escape without a cancel button,
  // RequestClose); false keeps the form open.
  std::function<bool(Form&)> may_close;
};

// Shows `spec` as a top-level window and runs its message loop until it
// closes. Fails at once when the window cannot be created; where there is
// no toolkit, fails with ErrorKind::kUnavailable.
Error Run(const Spec& spec, const Handlers& handlers);

// Shows `spec` as a modal dialog over `owner` (a native window handle;
// nullptr: none): the owner is disabled and a nested message loop with the
// dialog keys (Tab, Enter, Escape) runs until the dialog closes, then the
// owner is enabled and activated again. Errors as Run.
Error RunModal(const Spec& spec, const Handlers& handlers, void* owner);

// How the controllers open a modal dialog: the real one over the
// dashboard's window, the tests' in-memory one.
using ModalRunner = std::function<Error(const Spec&, const Handlers&)>;

// The modal dialogs open in this process: whether one is open; bringing
// the innermost forward (the tray's Open); closing all of them, innermost
// first, so that their nested loops unwind (the tray's Quit).
bool ModalOpen();
bool BringModalForward();
void CloseAllModal();

}  // namespace tavrune::dashui::form
