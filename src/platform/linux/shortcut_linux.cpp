/*
 * Stores a shortcut as a plain text file of escaped "name=value" lines and reads it back.
 * WriteShortcut writes the six fields in a fixed order and replaces the file atomically;
 * ReadShortcut accepts the lines in any order and fills only the names it knows. A field whose
 * line is missing keeps the ShortcutFields default.
 */
#include <charconv>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/linux/line_escape.h"
#include "platform/shortcut.h"

namespace tavrune::platform {
Error WriteShortcut(const std::string& path, const ShortcutFields& f) {
  // Every text field goes through linefmt::Escape so that a value can never break the
  // one-line-per-field layout; icon_index is written as a plain decimal number.
  std::string text =
      "target=" + linefmt::Escape(f.target) + "\narguments=" + linefmt::Escape(f.arguments) +
      "\nworking_dir=" + linefmt::Escape(f.working_dir) +
      "\ndescription=" + linefmt::Escape(f.description) + "\nicon=" + linefmt::Escape(f.icon_path) +
      "\nicon_index=" + std::to_string(f.icon_index) + "\n";
  AtomicWriteOptions opts;
  // Owner read-write, everyone else read-only.
  opts.mode = 0644;
  return WriteFileAtomic(path, text, opts);
}

Result<ShortcutFields> ReadShortcut(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text.ok()) return text.error();
  ShortcutFields f;
  // A line without '=' (for example the empty piece after the final newline) is skipped, and a
  // name that is not listed below is ignored; when a name appears twice, the later line wins.
  for (const std::string& line : Split(*text, '\n')) {
    // The split is at the first '=', so the value itself may contain '='.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name(line.data(), eq);
    std::string value = linefmt::Unescape(std::string_view(line).substr(eq + 1));
    if (name == "target") {
      f.target = value;
    } else if (name == "arguments") {
      f.arguments = value;
    } else if (name == "working_dir") {
      f.working_dir = value;
    } else if (name == "description") {
      f.description = value;
    } else if (name == "icon") {
      f.icon_path = value;
    } else if (name == "icon_index") {
      // If the text is not a number, from_chars leaves icon_index at its previous value (the
      // default, or an earlier line's value).
      std::from_chars(value.data(), value.data() + value.size(), f.icon_index);
    }
  }
  return f;
}

}  // namespace tavrune::platform
