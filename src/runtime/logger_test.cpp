#include "runtime/logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/fspath.h"
#include "support/secret_texts.h"
#include "support/temp_dir.h"

namespace tavrune::runtime {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

std::shared_ptr<Logger> MustLogger(const std::string& path, bool console = false) {
  auto logger = NewLogger(path, console);
  EXPECT_TRUE(logger.ok()) << logger.error().message();
  return logger.ok() ? *logger : nullptr;
}

// The file's lines without their stamps; fails when a stamp is missing.
std::vector<std::string> Messages(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(PathFromUtf8(path)));
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, kStamp)) << line;
    out.push_back(m.suffix());
  }
  return out;
}

TEST(LoggerTest, StampsEachLineInUtcAndEndsItWithOneLineFeed) {
  TempDir dir;
  std::string path = dir.Join("logs/agent.log");
  auto logger = MustLogger(path);
  ASSERT_TRUE(logger);
  Time before = Now();
  logger->Print("agent starting");
  logger->Print("already ended\n");
  logger->Print("");
  logger->Printf("uploaded %d batch(es); queue_depth=%d spool_bytes=%lld", 2, 5, 1234LL);
  ASSERT_TRUE(logger->Close().ok());

  std::string content = ReadFile(PathFromUtf8(path));
  std::string stamp = content.substr(0, 19);
  // The stamp is the UTC time of the write (allowing a second boundary).
  std::string now_a = FormatLogStamp(before);
  std::string now_b = FormatLogStamp(Now());
  EXPECT_TRUE(stamp == now_a || stamp == now_b) << stamp;
  EXPECT_EQ(Messages(path),
            (std::vector<std::string>{"agent starting", "already ended", "",
                                      "uploaded 2 batch(es); queue_depth=5 spool_bytes=1234"}));
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 4);
}

TEST(LoggerTest, RedactsCredentialsBeforeTheyReachTheFile) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"enroll with enrollment_token=abc123XYZ then retry",
       "enroll with enrollment_token=REDACTED then retry"},
      {"header Authorization: Bearer eyJhbGciOi.J9-x_y~z", "header Authorization: Bearer REDACTED"},
      {"saved credential: 'k3y-value' ok", "saved credential: 'REDACTED' ok"},
      {"token tve_AbC.123-x~y_z in text", "token tve_REDACTED in text"},
      {"token tv_enroll_abcdef", "token tv_enroll_REDACTED"},
      {"TVE_upper TV_ENROLL_Upper", "TVE_REDACTED TV_ENROLL_REDACTED"},
      {"Token = \"abc\", next=1", "Token = \"REDACTED\", next=1"},
      {"GET /x?token=abc&page=2", "GET /x?token=REDACTED&page=2"},
      {"token=a;token=b", "token=REDACTED;token=REDACTED"},
      {"BEARER\tabc;rest", "BEARER\tREDACTED;rest"},
      {"bearer abc\xff\xfe"
       "def tail",
       "bearer REDACTED tail"},
      // Every rule of the dashboard's too: one redaction for every text.
      {"mytoken=abc access_token=def", "mytoken=REDACTED access_token=REDACTED"},
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic REDACTED"},
      {"password=hunter2; secret=s1, api_key: k2",
       "password=REDACTED; secret=REDACTED, api_key: REDACTED"},
      {R"({"client_secret":"abc","next":1})", R"({"client_secret":"REDACTED","next":1})"},
      {std::string(testing::kSecretText), std::string(testing::kSecretTextRedacted)},
      {"token refresh failed", "token refresh failed"},
      {"no secrets here", "no secrets here"},
  };
  TempDir dir;
  std::string path = dir.Join("agent.log");
  auto logger = MustLogger(path);
  ASSERT_TRUE(logger);
  for (const auto& c : cases) logger->Print(c.in);
  ASSERT_TRUE(logger->Close().ok());
  auto got = Messages(path);
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].want) << cases[i].in;
}

TEST(LoggerTest, EveryMessageStaysOnOneLine) {
  using namespace std::string_literals;
  const struct {
    std::string in, want;
  } cases[] = {
      {"backpressure: slow down\n2026/01/01 00:00:00 forged line",
       "backpressure: slow down\\n2026/01/01 00:00:00 forged line"},
      {"etag \"a\"\r\nX-Injected: 1", "etag \"a\"\\r\\nX-Injected: 1"},
      {"nul\0byte and \x1b[31mred\x1b[0m"s, "nul\\x00byte and \\x1b[31mred\\x1b[0m"},
      {"del\x7f c1 \xc2\x9b"
       "2J end",
       "del\\x7f c1 \\u009b2J end"},
      {"tab\tstays, C:\\ProgramData\\Tavrune stays, caf\xc3\xa9 stays",
       "tab\tstays, C:\\ProgramData\\Tavrune stays, caf\xc3\xa9 stays"},
      {"integrity: row 1 bad\nrow 2 bad\n", "integrity: row 1 bad\\nrow 2 bad"},
      // Redaction sees the line breaks before they are escaped.
      {"Authorization: Bearer\r\nsecret-value", "Authorization: Bearer\\r\\nREDACTED"},
      // Bytes that are no UTF-8 are replaced, as control bytes are escaped.
      {"controller_url: http://h\xff/ record \x9e end",
       "controller_url: http://h\xef\xbf\xbd/ record \xef\xbf\xbd end"},
      {"c1 \xc2\x9b and \xfe", "c1 \\u009b and \xef\xbf\xbd"},
  };
  TempDir dir;
  std::string path = dir.Join("agent.log");
  auto logger = MustLogger(path);
  ASSERT_TRUE(logger);
  for (const auto& c : cases) logger->Print(c.in);
  ASSERT_TRUE(logger->Close().ok());
  auto got = Messages(path);
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].want) << cases[i].in;
}

TEST(LoggerTest, UserInformationOfUrlsIsRedacted) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"starting controller=https://admin:s3cret@ctl.example.com:8443/base",
       "starting controller=https://REDACTED@ctl.example.com:8443/base"},
      {"GET \"http://user@127.0.0.1/x\" failed", "GET \"http://REDACTED@127.0.0.1/x\" failed"},
      {"proxy HTTP://a:b@c@proxy:3128", "proxy HTTP://REDACTED@proxy:3128"},
      {"https://ctl.example.com/x?mail=a@b.example", "https://ctl.example.com/x?mail=a@b.example"},
      {"mail admin@example.com", "mail admin@example.com"},
      // The HTTP library's texts quote a proxy address as it was given: an
      // "@" or a single quote in its user information, and a scheme it does
      // not speak.
      {"Unsupported proxy syntax in 'http://a@b:pw@proxy:3128'",
       "Unsupported proxy syntax in 'http://REDACTED@proxy:3128'"},
      {"Unsupported proxy scheme for 'htp://ops:s3cret@proxy:3128'",
       "Unsupported proxy scheme for 'htp://REDACTED@proxy:3128'"},
      {"Unsupported proxy scheme for 'htp://ops:s3c'ret@proxy:3128'",
       "Unsupported proxy scheme for 'htp://REDACTED@proxy:3128'"},
      // The URL ends at a line break, a blank, or a byte no URL holds, as
      // at its path: a mail address further on is no user information.
      {"at https://ctl.example.com\nmail admin@example.com",
       "at https://ctl.example.com\nmail admin@example.com"},
      {"connect to http://proxy.corp:3128 failed; ask ops@corp.example",
       "connect to http://proxy.corp:3128 failed; ask ops@corp.example"},
      {"connect to http://proxy.corp:3128\tfailed; ask ops@corp.example",
       "connect to http://proxy.corp:3128\tfailed; ask ops@corp.example"},
      {R"({"url":"http://proxy.corp","mail":"ops@corp.example"})",
       R"({"url":"http://proxy.corp","mail":"ops@corp.example"})"},
      {"<http://proxy.corp>ops@corp.example", "<http://proxy.corp>ops@corp.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
}

TEST(LoggerTest, ConsoleGetsTheSameRedactedLinesFirst) {
  TempDir dir;
  std::string path = dir.Join("agent.log");
  auto logger = MustLogger(path, /*console=*/true);
  ASSERT_TRUE(logger);
  ::testing::internal::CaptureStdout();
  logger->Print("enrolled with enrollment_token=secret123");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(logger->Close().ok());
  EXPECT_TRUE(std::regex_search(out, kStamp)) << out;
  EXPECT_NE(out.find("enrolled with enrollment_token=REDACTED\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("secret123"), std::string::npos);
  EXPECT_EQ(ReadFile(PathFromUtf8(path)), out);
}

TEST(LoggerTest, WithoutConsoleNothingReachesStandardOutput) {
  TempDir dir;
  auto logger = MustLogger(dir.Join("agent.log"));
  ASSERT_TRUE(logger);
  ::testing::internal::CaptureStdout();
  logger->Print("quiet");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(LoggerTest, LinesAfterCloseAreAcceptedAndDropped) {
  TempDir dir;
  std::string path = dir.Join("agent.log");
  auto logger = MustLogger(path, /*console=*/true);
  ASSERT_TRUE(logger);
  LogFunc log = logger->Func();
  log("before close");
  ASSERT_TRUE(logger->Close().ok());
  EXPECT_TRUE(logger->Close().ok());
  ::testing::internal::CaptureStdout();
  log("after close");
  logger->Print("after close too");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(Messages(path), std::vector<std::string>{"before close"});
}

TEST(LoggerTest, FuncKeepsTheLoggerAlive) {
  TempDir dir;
  std::string path = dir.Join("agent.log");
  LogFunc log;
  {
    auto logger = MustLogger(path);
    ASSERT_TRUE(logger);
    log = logger->Func();
  }
  log("still logging");
  log = nullptr;  // the last owner closes the file
  EXPECT_EQ(Messages(path), std::vector<std::string>{"still logging"});
}

TEST(LoggerTest, LoggerWithoutFileClosesNothing) {
  Logger logger(nullptr, false);
  logger.Print("nowhere");
  EXPECT_TRUE(logger.Close().ok());
}

// A deferred logger prints at once and writes its file only once it is
// opened: one never opened leaves the file as it was.
TEST(LoggerTest, DeferredLoggerWritesItsFileOnlyOnceOpened) {
  TempDir dir;
  const std::string path = dir.WriteFile("logs/agent.log", "2026/12/16 09:00:00 another's line\n");
  const std::string before = ReadFile(PathFromUtf8(path));
  {
    auto never = NewDeferredLogger(/*console=*/true);
    ::testing::internal::CaptureStdout();
    never->Print("starting with token=secret123");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("starting with token=REDACTED\n"), std::string::npos) << out;
    EXPECT_TRUE(never->Close().ok());
  }
  EXPECT_EQ(ReadFile(PathFromUtf8(path)), before);

  auto logger = NewDeferredLogger(/*console=*/false);
  logger->Print("starting with token=secret123");
  logger->Print("spool opened");
  EXPECT_EQ(ReadFile(PathFromUtf8(path)), before);
  ASSERT_TRUE(logger->OpenFile(path).ok());
  logger->Print("running");
  EXPECT_FALSE(logger->OpenFile(path).ok()) << "a second file";
  ASSERT_TRUE(logger->Close().ok());
  EXPECT_EQ(Messages(path),
            (std::vector<std::string>{"another's line", "starting with token=REDACTED",
                                      "spool opened", "running"}));
}

// What a deferred logger keeps is bounded; the file says how much the
// console alone received.
TEST(LoggerTest, DeferredLoggerKeepsItsBoundAndCountsTheRest) {
  TempDir dir;
  const std::string path = dir.Join("agent.log");
  auto logger = NewDeferredLogger(false);
  const std::string line(999, 'x');  // 1020 bytes with the stamp and line feed
  const size_t kept = kDeferredLogBytes / (line.size() + 21);
  for (size_t i = 0; i < kept + 3; ++i) logger->Print(line);
  ASSERT_TRUE(logger->OpenFile(path).ok());
  ASSERT_TRUE(logger->Close().ok());
  std::vector<std::string> got = Messages(path);
  ASSERT_EQ(got.size(), kept + 1);
  EXPECT_EQ(got[kept - 1], line);
  EXPECT_EQ(got.back(), "3 earlier line(s) reached the console only: more than " +
                            std::to_string(kDeferredLogBytes) +
                            " bytes were printed before the log file was open");
}

TEST(LoggerTest, NewLoggerCreatesFoldersAndRefusesAFolderAtThePath) {
  TempDir dir;
  std::string path = dir.Join("data/logs/agent.log");
  auto logger = MustLogger(path);
  ASSERT_TRUE(logger);
  EXPECT_TRUE(fs::is_regular_file(PathFromUtf8(path)));
#ifndef _WIN32
  auto perms = fs::status(dir.path() / "data" / "logs").permissions();
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  auto file_perms = fs::status(PathFromUtf8(path)).permissions();
  EXPECT_EQ(file_perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
#endif
  fs::create_directories(dir.path() / "folder.log");
  auto refused = NewLogger(dir.Join("folder.log"), false);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), ErrLogNotRegularFile()));
}

TEST(LoggerTest, EmptyPathMeansAgentLogInTheWorkingFolder) {
  TempDir dir;
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  auto logger = NewLogger("", false);
  bool ok = logger.ok();
  if (ok) {
    (*logger)->Print("here");
    (*logger)->Close();
  }
  fs::current_path(old);
  ASSERT_TRUE(ok) << logger.error().message();
  EXPECT_EQ(Messages(dir.Join("agent.log")), std::vector<std::string>{"here"});
}

TEST(LoggerTest, ConcurrentLinesArriveWhole) {
  TempDir dir;
  std::string path = dir.Join("agent.log");
  auto logger = MustLogger(path);
  ASSERT_TRUE(logger);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kLines; ++i) {
        logger->Printf("worker=%d line=%d token=secret%d padding=%s", t, i, i,
                       std::string(100, 'p').c_str());
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(logger->Close().ok());
  auto lines = Messages(path);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  const std::regex whole(R"(^worker=\d line=\d+ token=REDACTED padding=p{100}$)");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, whole)) << line;
}

}  // namespace
}  // namespace tavrune::runtime
