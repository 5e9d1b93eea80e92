/*
 * Tests the logs dialog against a fake dialog host. Each test writes a configuration whose
 * data_dir points into a temporary folder, opens the dialog through ShowLogs, and drives it with a
 * script that reads and presses controls while the fake form is open. The host records every form
 * spec it was asked to show and every action-line message; the tests check these afterwards,
 * together with the log file on disk. The all-users tests inject LogsDeps, so no real elevation
 * prompt is used; one case leaves the real snapshot reader in place.
 */
#include "dashui/logs_dialog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fspath.h"
#include "platform/system_programs.h"
#include "runtime/paths.h"
#include "support/dashui/fake_host.h"
#include "support/temp_dir.h"

namespace tavrune::dashui {
namespace {

using testing::FakeDialogHost;
using testing::FakeForm;

class LogsDialogTest : public ::testing::Test {
 protected:
  // log_ is derived through runtime::NewPaths from the same data folder the configuration names,
  // so the tests and the dialog agree on the file.
  void SetUp() override {
    data_ = dir_.Join("data");
    config_ = dir_.WriteFile("agent.yaml",
                             "controller_url: https://controller.example\n"
                             "data_dir: '" +
                                 data_ + "'\n");
    log_ = runtime::NewPaths(data_).LogFile;
  }
  // Creates the logs folder first, because the tests remove the whole data folder between cases.
  void WriteLog(const std::string& text) {
    std::filesystem::create_directories(PathFromUtf8(runtime::NewPaths(data_).LogDir));
    std::ofstream(PathFromUtf8(log_), std::ios::binary) << text;
  }
  std::string ReadLog() {
    std::ifstream in(PathFromUtf8(log_), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Opens the dialog for `config`; `play` is the user. Returns the text box
  // as the dialog opened.
  std::string Show(const std::string& config, std::function<void(FakeForm&)> play = {},
                   LogsDeps deps = {}) {
    std::string opened;
    // The script runs while the dialog is open. It records the box text before the user acts, then
    // copies the box control again after play, so last_form_ holds what the dialog showed as it
    // closed.
    host_.script = [&](FakeForm& f) {
      opened = f.Text(kLogsText);
      last_form_.reset(new FakeForm::Control(*f.Find(kLogsText)));
      if (play) play(f);
      last_form_.reset(new FakeForm::Control(*f.Find(kLogsText)));
    };
    ShowLogs(host_.Host(config), deps);
    return opened;
  }

  testing::TempDir dir_;
  std::string data_, config_, log_;
  FakeDialogHost host_;
  std::unique_ptr<FakeForm::Control> last_form_;  // the text box as the dialog closed
};

TEST_F(LogsDialogTest, PerUserLogShowsItsLastLinesWithWindowsLineBreaks) {
  std::string thousand, last220, fifty, fifty_shown;
  for (int i = 1; i <= 1000; ++i) {
    thousand += "line " + std::to_string(i) + "\n";
    if (i > 780) last220 += (last220.empty() ? "" : "\r\n") + ("line " + std::to_string(i));
    if (i <= 50) {
      fifty += "line " + std::to_string(i) + "\n";
      fifty_shown += "line " + std::to_string(i) + "\r\n";
    }
  }
  struct Case {
    const char* name;
    std::optional<std::string> log;  // none: no log file
    std::string shown;
  } cases[] = {
      {"1000 lines", thousand, last220},
      {"LF only", "a\nb\n\nc\n", "a\r\nb\r\n\r\nc"},
      {"CR LF", "a\r\nb\r\n", "a\r\nb"},
      {"missing", std::nullopt, "No local log lines yet."},
      {"empty", "", ""},
      {"blank", " \n\t\n", ""},
      // A power cut's lost writes read back as NULs; the lines since the
      // restart follow them.
      {"NULs before the newest lines", fifty + std::string(4096, '\0') + "new 1\nnew 2\nnew 3\n",
       fifty_shown + "new 1\r\nnew 2\r\nnew 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a data folder, so "missing" really has no log and earlier cases
    // leave nothing behind.
    std::filesystem::remove_all(PathFromUtf8(data_));
    if (c.log) WriteLog(*c.log);
    host_.shown.clear();
    // A missing file shows kNoLogLines, while an existing empty or whitespace-only file shows an
    // empty box.
    EXPECT_EQ(Show(config_), c.shown);
    ASSERT_EQ(host_.shown.size(), 1u);
  }
  // No case reaches the action line: reading a per-user log reports nothing there.
  EXPECT_TRUE(host_.actions.empty());

  // The dialog itself, once.
  const form::Spec& spec = host_.shown.back();
  // The spec is the same for every per-user case, so only the last one is checked; the
  // administrator button is present but hidden, and Clear is enabled.
  EXPECT_EQ(spec.title, "Tavrune Agent Logs");
  EXPECT_EQ(spec.background, kColorPage);
  EXPECT_EQ(spec.min, (Size{600, 340}));
  EXPECT_EQ(spec.initial, (Size{650, 380}));
  EXPECT_EQ(spec.cancel_button, kLogsClose);
  ASSERT_EQ(spec.root.children.size(), 2u);
  const form::Node& box = spec.root.children[0];
  EXPECT_EQ(box.kind, form::Kind::kTextBox);
  EXPECT_FALSE(box.editable);
  EXPECT_EQ(box.font, form::Consolas(9));
  EXPECT_EQ(box.background, kColorInput);
  EXPECT_EQ(box.foreground, kColorText);
  EXPECT_TRUE(box.scroll_h && box.scroll_v);
  EXPECT_EQ(box.stretch, 1);
  const form::Node& row = spec.root.children[1];
  ASSERT_EQ(row.children.size(), 4u);
  EXPECT_EQ(row.children[0].text, "Open as administrator");
  EXPECT_FALSE(row.children[0].visible);
  EXPECT_EQ(row.children[1].text, "Clear");
  EXPECT_TRUE(row.children[1].enabled);
  EXPECT_EQ(row.children[1].tooltip, "Clear the local agent log.");
  EXPECT_EQ(row.children[1].min, (Size{82, 30}));
  EXPECT_EQ(row.children[2].kind, form::Kind::kStretch);
  EXPECT_EQ(row.children[3].text, "Close");
}

TEST_F(LogsDialogTest, ClearEmptiesTheLogAndMakesAMissingFolderAgain) {
  // Runs once with the log in place and once with its folder deleted while the dialog is open,
  // just before Clear is pressed.
  for (bool folder_deleted : {false, true}) {
    SCOPED_TRACE(folder_deleted ? "logs folder deleted" : "log present");
    WriteLog("one\ntwo\n");
    host_.actions.clear();
    bool pressed = false;
    Show(config_, [&](FakeForm& f) {
      if (folder_deleted)
        std::filesystem::remove_all(PathFromUtf8(runtime::NewPaths(data_).LogDir));
      // Press reports whether the button could be pressed; for a per-user configuration Clear is
      // enabled.
      pressed = f.Press(kLogsClear);
      EXPECT_FALSE(f.closed());
    });
    EXPECT_TRUE(pressed);
    EXPECT_EQ(last_form_->text, "");
    ASSERT_EQ(host_.actions.size(), 1u);
    EXPECT_EQ(host_.actions[0], (Text{"Logs cleared.", kColorMuted}));
    // The file exists afterwards even when its folder had been removed, because ClearLogFile
    // creates the folder again.
    ASSERT_TRUE(std::filesystem::exists(PathFromUtf8(log_)));
    EXPECT_EQ(ReadLog(), "");
#ifndef _WIN32
    using std::filesystem::perms;
    auto folder =
        std::filesystem::status(PathFromUtf8(runtime::NewPaths(data_).LogDir)).permissions();
    auto file = std::filesystem::status(PathFromUtf8(log_)).permissions();
    // A new folder and file are the owner's only; an existing file keeps its mode.
    if (folder_deleted) {
      // owner_all is 0700 and owner_read with owner_write is 0600, the modes ClearLogFile passes
      // for a new folder and file.
      EXPECT_EQ(folder & perms::all, perms::owner_all);
      EXPECT_EQ(file & perms::all, perms::owner_read | perms::owner_write);
    }
#endif
  }
}

TEST_F(LogsDialogTest, AFailedClearShowsWhyAndKeepsTheLog) {
  // The log's place is taken by a folder: it cannot be emptied.
  std::filesystem::create_directories(PathFromUtf8(log_) / "keep");
  // The clear fails: the message goes into the text box after its prefix, nothing reaches the
  // action line, and the folder in the log's place stays.
  Show(config_, [&](FakeForm& f) { EXPECT_TRUE(f.Press(kLogsClear)); });
  EXPECT_EQ(last_form_->text.rfind("Unable to clear logs: ", 0), 0u) << last_form_->text;
  EXPECT_GT(last_form_->text.size(), std::string("Unable to clear logs: ").size());
  EXPECT_TRUE(host_.actions.empty());
  EXPECT_TRUE(std::filesystem::exists(PathFromUtf8(log_) / "keep"));
}

TEST_F(LogsDialogTest, AnUnreadableConfigurationOpensNoDialog) {
  // A folder in the configuration's place, with a long name.
  std::string unreadable = dir_.Join(std::string(120, 'x') + ".yaml");
  std::filesystem::create_directories(PathFromUtf8(unreadable));
  Show(unreadable);
  EXPECT_TRUE(host_.shown.empty());
  ASSERT_EQ(host_.actions.size(), 1u);
  const Text& a = host_.actions[0];
  EXPECT_EQ(a.color, kColorBad);
  ASSERT_EQ(a.text.rfind("Unable to read logs: ", 0), 0u) << a.text;
  // The error is shortened in the middle to 90 bytes.
  std::string err = a.text.substr(std::string("Unable to read logs: ").size());
  EXPECT_LE(err.size(), 90u);
  EXPECT_NE(err.find("..."), std::string::npos);
}

TEST_F(LogsDialogTest, ADialogThatCannotOpenIsReported) {
  WriteLog("x\n");
  // The runner fails in place of the modal run; its short message is reported whole, after the
  // prefix and in kColorBad.
  host_.runner = [](const form::Spec&, const form::Handlers&) {
    return Error::New("no window for the dialog");
  };
  ShowLogs(host_.Host(config_));
  ASSERT_EQ(host_.actions.size(), 1u);
  EXPECT_EQ(host_.actions[0], (Text{"Unable to open logs: no window for the dialog", kColorBad}));
}

TEST_F(LogsDialogTest, AllUsersShowsTheNoticeAndOpensTheLogElevated) {
  // The protected log exists but must not be read.
  WriteLog("secret machine line\n");
  // Every dependency is injected: the configuration counts as all-users, the prompt only records
  // its arguments, and the snapshot names a data folder whose name holds a quotation mark.
  LogsDeps deps;
  deps.is_machine_config = [](const std::string&) { return true; };
  std::vector<std::pair<std::string, std::string>> opened;
  deps.open_elevated = [&](const std::string& file, const std::string& params) {
    opened.emplace_back(file, params);
    return Error();
  };
  const std::string data_dir = dir_.Join("Tav\"rune");
  deps.read_machine_snapshot = [&](const std::string& path) -> Result<runtime::DashboardSnapshot> {
    // The snapshot is requested with the dialog's own configuration path.
    EXPECT_EQ(path, config_);
    runtime::DashboardSnapshot s;
    s.SchemaVersion = 1;
    s.Config.DataDir = data_dir;
    return s;
  };

  bool admin_visible = false, clear_enabled = true;
  std::string notice = Show(
      config_,
      [&](FakeForm& f) {
        admin_visible = f.Visible(kLogsOpenAsAdmin);
        clear_enabled = f.Enabled(kLogsClear);
        // Clear is disabled, so its press fails and the log is not emptied; the administrator
        // button goes through the injected prompt, and Close ends the dialog.
        EXPECT_FALSE(f.Press(kLogsClear));
        EXPECT_TRUE(f.Press(kLogsOpenAsAdmin));
        EXPECT_TRUE(f.Press(kLogsClose));
        EXPECT_TRUE(f.closed());
      },
      deps);
  EXPECT_EQ(notice,
            "Machine-service logs are protected from unelevated local users. Use the appliance "
            "diagnostics workflow or open the log as an administrator.");
  EXPECT_TRUE(admin_visible);
  EXPECT_FALSE(clear_enabled);
  const form::Node& row = host_.shown.at(0).root.children.at(1);
  EXPECT_EQ(row.children[0].tooltip,
            "Open the protected service log in Notepad after Windows administrator approval.");
  EXPECT_EQ(row.children[0].min, (Size{150, 30}));
  EXPECT_EQ(row.children[1].tooltip, "All-users service logs are read-only in the desktop app.");
  // The log still holds its line, and the notice was shown in its place.
  EXPECT_EQ(ReadLog(), "secret machine line\n");
  EXPECT_TRUE(host_.actions.empty());

  // Notepad of the system folder, the log path without its quotation mark
  // as one quoted argument.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].first, platform::SystemProgramPath("notepad.exe").value());
  std::string log = runtime::NewPaths(data_dir).LogFile;
  // Builds the expected argument the way QuotedArgument does: every quotation mark is removed from
  // the path, then the path is quoted.
  log.erase(std::remove(log.begin(), log.end(), '"'), log.end());
  EXPECT_EQ(opened[0].second, "\"" + log + "\"");
}

TEST_F(LogsDialogTest, ProtectedLogFailuresReachTheActionLine) {
  struct Case {
    const char* name;
    bool fake_snapshot;  // else the real reader: this path is no installed configuration
    Error open_error;    // of the elevation prompt
    std::string action_start;
  } cases[] = {
      {"no published snapshot", false, {}, "Unable to open protected log: read machine status: "},
      {"prompt refused", true, Error::New("The operation was canceled by the user."),
       "Unable to open protected log: The operation was canceled by the user."},
  };
  // In the first case the real reader fails on this temporary configuration before any prompt, so
  // prompts stays 0. In the second the prompt runs once and its error is passed on unwrapped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.actions.clear();
    LogsDeps deps;
    deps.is_machine_config = [](const std::string&) { return true; };
    int prompts = 0;
    deps.open_elevated = [&](const std::string&, const std::string&) {
      ++prompts;
      return c.open_error;
    };
    if (c.fake_snapshot) {
      deps.read_machine_snapshot = [](const std::string&) -> Result<runtime::DashboardSnapshot> {
        runtime::DashboardSnapshot s;
        // /srv/agent only feeds NewPaths; with the prompt faked, nothing is read from it.
        s.Config.DataDir = "/srv/agent";
        return s;
      };
    }
    Show(
        config_, [](FakeForm& f) { EXPECT_TRUE(f.Press(kLogsOpenAsAdmin)); }, deps);
    ASSERT_EQ(host_.actions.size(), 1u);
    EXPECT_EQ(host_.actions[0].color, kColorBad);
    EXPECT_EQ(host_.actions[0].text.rfind(c.action_start, 0), 0u) << host_.actions[0].text;
    // ActionError limits the error part to 90 bytes, so the whole message stays within the prefix
    // plus 90.
    EXPECT_LE(host_.actions[0].text.size(),
              std::string("Unable to open protected log: ").size() + 90);
    EXPECT_EQ(prompts, c.fake_snapshot ? 1 : 0);
  }
}

}  // namespace
}  // namespace tavrune::dashui
