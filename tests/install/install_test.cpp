#include "commands/install_mac.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "calls.hpp"
#include "common/errors.hpp"
#include "loopback.hpp"

using namespace corlumo;
namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::write_file;

namespace {

// A home folder, a stand-in for "/Applications" and a folder for stand-in
// extractors, all temporary.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(system_);
    fs::create_directories(bin_);
    places_.home = home_;
    places_.system_folder = system_.string();
  }

  // Writes a stand-in extractor that logs its arguments (one per line, runs
  // separated by "--") and then runs `body` with $out the target argument.
  void extractor(const std::string& body) {
    const fs::path p = bin_ / "7z";
    write_file(p, "#!/bin/bash\n"
                  "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log_.string() + "'; done\n"
                  "echo -- >> '" + log_.string() + "'\n"
                  "out=\"$4\"\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
    places_.extractor = [p] { return Result<fs::path>(p); };
  }

  // The extractor body that unpacks a bundle into its target and ends with 0.
  static std::string unpacks() { return "mkdir -p \"${out#-o}/Corlumo.app\"; exit 0"; }

  std::string first_target() const { return "-o" + system_.string(); }
  std::string second_target() const { return "-o" + (home_ / "Applications").string(); }
  std::string runs() const { return fs::exists(log_) ? read_file(log_) : ""; }

  Result<std::string> install(const std::string& zip = "/tmp/archive dir/installer-1.0.zip") {
    ::testing::internal::CaptureStdout();
    auto r = install_from_archive(zip, places_);
    printed_ = ::testing::internal::GetCapturedStdout();
    return r;
  }

  testsupport::TempDir dir_;
  fs::path home_ = dir_ / "home";
  fs::path system_ = dir_ / "Applications";
  fs::path bin_ = dir_ / "bin";
  fs::path log_ = dir_ / "runs.log";
  InstallPlaces places_;
  std::string printed_;
};

}  // namespace

TEST_F(InstallTest, FirstTargetSucceedsAndOldBundlesAreGone) {
  fs::create_directories(home_ / "Applications" / "Corlumo.app" / "Contents");
  write_file(home_ / "Applications" / "Corlumo.app" / "Contents" / "old", "x");
  fs::create_directories(system_ / "Corlumo.app");
  extractor(unpacks());
  auto r = install();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), system_.string() + "/Corlumo.app");
  EXPECT_FALSE(fs::exists(home_ / "Applications" / "Corlumo.app"));
  EXPECT_FALSE(fs::exists(system_ / "Corlumo.app" / "Contents"));  // the old one went, a new one came
  EXPECT_TRUE(fs::exists(system_ / "Corlumo.app"));
  EXPECT_TRUE(fs::exists(home_ / "Applications"));
  EXPECT_EQ(runs(), "x\n-y\n/tmp/archive dir/installer-1.0.zip\n" + first_target() + "\n--\n");
  EXPECT_EQ(printed_, "args [\"x\", \"-y\", \"/tmp/archive dir/installer-1.0.zip\", \"" + first_target() + "\"]\n");
}

TEST_F(InstallTest, FallsBackToTheHomeApplicationsFolder) {
  extractor(R"(if [ "$out" = ")" + first_target() + R"(" ]; then echo "no access"; echo "denied" >&2; exit 2; fi; )" + unpacks());
  auto r = install("a.zip");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), (home_ / "Applications" / "Corlumo.app").string());
  EXPECT_EQ(runs(), "x\n-y\na.zip\n" + first_target() + "\n--\nx\n-y\na.zip\n" + second_target() + "\n--\n");
  EXPECT_EQ(printed_, "args [\"x\", \"-y\", \"a.zip\", \"" + first_target() + "\"]\n"
                      "args [\"x\", \"-y\", \"a.zip\", \"" + second_target() + "\"]\n");
}

TEST_F(InstallTest, BothRunsFailing) {
  struct Case {
    const char* label;
    std::string script;
    std::string error;
  };
  const Case cases[] = {
      {"codes", R"(echo "out $out"; echo "err" >&2; if [ "$out" = ")" + first_target() + R"(" ]; then exit 2; fi; exit 1)",
       "Applications: code: 2, stdout: out " + first_target() + "\n, stderr: err\n,\n code: 1, stdout: out " +
           second_target() + "\n, stderr: err\n"},
      // Ending with 0 installs nothing unless the bundle is there afterwards.
      {"nothing unpacked", "echo done; exit 0",
       "Applications: code: 0, stdout: done\n, stderr: , no bundle at " + system_.string() +
           "/Corlumo.app,\n code: 0, stdout: done\n, stderr: , no bundle at " +
           (home_ / "Applications" / "Corlumo.app").string()},
      {"signal", "kill -KILL $$", "Applications: code: -1, stdout: , stderr: ,\n code: -1, stdout: , stderr: "},
      {"not utf-8", R"(printf 'bad \xff\n'; printf '\xc3(' >&2; exit 7)",
       "Applications: code: 7, stdout: unzip error stdout to utf8, stderr: unzip error stderr to utf8,\n"
       " code: 7, stdout: unzip error stdout to utf8, stderr: unzip error stderr to utf8"},
      // Standard input is a pipe that stays open: the read times out
      // (status above 128) instead of meeting the end of input (status 1).
      {"stdin", R"(read -t 0.3 line; echo "read $?"; exit 3)",
       "Applications: code: 3, stdout: read 142\n, stderr: ,\n code: 3, stdout: read 142\n, stderr: "},
  };
  for (const auto& c : cases) {
    fs::remove(log_);
    extractor(c.script);
    auto r = install();
    ASSERT_FALSE(r.ok()) << c.label;
    EXPECT_EQ(r.error(), c.error) << c.label;
    const std::string log = runs();
    EXPECT_EQ(log, "x\n-y\n/tmp/archive dir/installer-1.0.zip\n" + first_target() +
                       "\n--\nx\n-y\n/tmp/archive dir/installer-1.0.zip\n" + second_target() + "\n--\n")
        << c.label;
  }
}

TEST_F(InstallTest, ExtractorThatCannotStartStopsAfterTheRemoval) {
  fs::create_directories(home_ / "Applications" / "Corlumo.app");
  places_.extractor = [this] { return Result<fs::path>(bin_ / "no-such-7z"); };
  auto r = install();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), errors::os_error(2));
  EXPECT_FALSE(fs::exists(home_ / "Applications" / "Corlumo.app"));
  EXPECT_EQ(std::count(printed_.begin(), printed_.end(), '\n'), 1) << printed_;  // no second run

  // Not executable: the operating system's permission error.
  write_file(bin_ / "7z", "#!/bin/sh\nexit 0\n");
  fs::permissions(bin_ / "7z", fs::perms::owner_read | fs::perms::owner_write);
  places_.extractor = [this] { return Result<fs::path>(bin_ / "7z"); };
  r = install();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), errors::os_error(EACCES));

  places_.extractor = [] { return Result<fs::path>::failure("dir parent is none"); };
  EXPECT_EQ(install().error(), "dir parent is none");
}

TEST_F(InstallTest, RemovalProblemsArePrintedAndTheInstallationGoesOn) {
  // A plain file where the user bundle goes cannot be removed as a folder.
  fs::create_directories(home_ / "Applications");
  write_file(home_ / "Applications" / "Corlumo.app", "not a bundle");
  // A link to a folder is removed itself; the folder stays.
  fs::create_directories(dir_ / "elsewhere" / "keep");
  fs::create_directory_symlink(dir_ / "elsewhere", system_ / "Corlumo.app");
  extractor(unpacks());
  auto r = install("z.zip");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(printed_, "remove applications \"" + (home_ / "Applications" / "Corlumo.app").string() +
                          "\" , Error { kind: NotADirectory, message: \"Not a directory (os error 20)\" }\n"
                          "args [\"x\", \"-y\", \"z.zip\", \"" + first_target() + "\"]\n");
  EXPECT_FALSE(fs::is_symlink(system_ / "Corlumo.app"));
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / "keep"));
}

// An archive path that would reach the extractor as a switch, or cut short
// by a NUL byte, is refused before anything is removed or run.
TEST_F(InstallTest, ArchivePathsThatCannotBePassedOnAreRefused) {
  struct Case {
    std::string zip, error;
  };
  const Case cases[] = {
      {"-", "archive path begins with \"-\""},
      {"-y", "archive path begins with \"-\""},
      {"-o/tmp/elsewhere", "archive path begins with \"-\""},
      {"--", "archive path begins with \"-\""},
      {std::string("a.zip\0b.zip", 11), "a program argument contains a NUL byte"},
  };
  extractor(unpacks());
  for (const auto& c : cases) {
    fs::create_directories(system_ / "Corlumo.app" / "Contents");
    auto r = install(c.zip);
    ASSERT_FALSE(r.ok()) << c.zip;
    EXPECT_EQ(r.error(), c.error) << c.zip;
    EXPECT_EQ(runs(), "") << c.zip;  // the extractor never ran
    EXPECT_EQ(printed_, "") << c.zip;
    EXPECT_TRUE(fs::exists(system_ / "Corlumo.app" / "Contents")) << c.zip;  // nothing removed
  }
  // A relative path whose name only contains a "-" further on is passed on.
  EXPECT_TRUE(install("a-1.zip").ok());
}

// The extractor reads the archive as a file: what stands at the path (links
// followed) and is not a regular file is refused with the system's text
// before anything is removed, printed or run; a FIFO would hold the
// extractor until a writer came. A path where nothing can be looked at goes
// on to the extractor as before, which answers for it.
TEST_F(InstallTest, ArchivePathsThatAreNoRegularFileAreRefused) {
  const fs::path fifo = dir_ / "archive.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir_ / "fifo-link.zip");
  fs::create_directories(dir_ / "folder.zip");
  const fs::path socket_path = dir_ / "archive.sock";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  write_file(dir_ / "real.zip", "PK");
  fs::create_symlink(dir_ / "real.zip", dir_ / "link.zip");
  fs::create_symlink(dir_ / "gone.zip", dir_ / "dangling.zip");

  struct Case {
    fs::path zip;
    std::optional<std::string> error;  // nullopt: passed on to the extractor
  };
  const Case cases[] = {
      {fifo, errors::os_error(ENXIO)},
      {dir_ / "fifo-link.zip", errors::os_error(ENXIO)},
      {socket_path, errors::os_error(ENXIO)},
      {"/dev/zero", errors::os_error(ENXIO)},
      {dir_ / "folder.zip", errors::os_error(EISDIR)},
      {dir_ / "real.zip", std::nullopt},
      {dir_ / "link.zip", std::nullopt},
      {dir_ / "dangling.zip", std::nullopt},
      {dir_ / "missing.zip", std::nullopt},
  };
  extractor(unpacks());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zip.string());
    fs::remove(log_);
    fs::create_directories(system_ / "Corlumo.app" / "Contents");
    auto r = install(c.zip.string());
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_EQ(runs(), "");  // the extractor never ran
      EXPECT_EQ(printed_, "");
      EXPECT_TRUE(fs::exists(system_ / "Corlumo.app" / "Contents"));  // nothing removed
    } else {
      EXPECT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(runs(), "x\n-y\n" + c.zip.string() + "\n" + first_target() + "\n--\n");
      EXPECT_FALSE(fs::exists(system_ / "Corlumo.app" / "Contents"));  // the old bundle went
    }
  }
  ::close(sock);
  EXPECT_EQ(errors::os_error(ENXIO), "No such device or address (os error 6)");
  EXPECT_EQ(errors::os_error(EISDIR), "Is a directory (os error 21)");
}

TEST_F(InstallTest, ArgumentsAreShownInDebugForm) {
  extractor(unpacks());
  install("we\"ird\\name\t.zip");
  EXPECT_EQ(printed_.substr(0, printed_.find('\n')),
            "args [\"x\", \"-y\", \"we\\\"ird\\\\name\\t.zip\", \"" + first_target() + "\"]");
  EXPECT_NE(runs().find("we\"ird\\name\t.zip\n"), std::string::npos);
}

TEST_F(InstallTest, RealExtractorUnpacksIntoTheHomeFolderWhenTheFirstTargetFails) {
  const fs::path real = CORLUMO_TEST_EXTRACTOR;
  ASSERT_TRUE(fs::exists(real)) << real;
  // Make the archive with the same program.
  const fs::path src = dir_ / "src";
  fs::create_directories(src / "Corlumo.app" / "Contents" / "MacOS");
  write_file(src / "Corlumo.app" / "Contents" / "Info.plist", "<plist>corlumo</plist>\n");
  write_file(src / "Corlumo.app" / "Contents" / "MacOS" / "Corlumo", "#!/bin/sh\necho hi\n");
  const fs::path zip = dir_ / "installer-2.0.zip";
  const std::string make = "cd '" + src.string() + "' && '" + real.string() + "' a -tzip '" + zip.string() +
                           "' Corlumo.app >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);

  // A file where the first target folder would be: the first run must fail
  // whoever runs the test.
  fs::remove(system_);
  write_file(system_, "in the way");
  places_.extractor = [real] { return Result<fs::path>(real); };
  auto r = install(zip.string());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), (home_ / "Applications" / "Corlumo.app").string());
  EXPECT_EQ(read_file(home_ / "Applications" / "Corlumo.app" / "Contents" / "Info.plist"), "<plist>corlumo</plist>\n");
  EXPECT_EQ(read_file(system_), "in the way");

  // An archive that holds nothing (only its end record): the extractor ends
  // with 0 in both targets, and no bundle is reported as installed.
  fs::remove_all(home_ / "Applications");
  fs::remove(system_);
  fs::create_directories(system_);
  const fs::path empty_zip = dir_ / "empty.zip";
  write_file(empty_zip, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  r = install(empty_zip.string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Applications: code: 0, stdout: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find(", no bundle at " + system_.string() + "/Corlumo.app,\n code: 0, stdout: "),
            std::string::npos) << r.error();
  EXPECT_TRUE(r.error().ends_with(", no bundle at " + (home_ / "Applications" / "Corlumo.app").string())) << r.error();
  EXPECT_FALSE(fs::exists(system_ / "Corlumo.app"));
  EXPECT_FALSE(fs::exists(home_ / "Applications" / "Corlumo.app"));

  // Both targets blocked: the real extractor's own texts in the failure.
  fs::remove(system_);
  write_file(system_, "in the way");
  fs::remove_all(home_ / "Applications");
  write_file(home_ / "Applications", "in the way too");
  r = install(zip.string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Applications: code: 2, stdout: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find(",\n code: 2, stdout: "), std::string::npos) << r.error();
}

TEST(InstallCommand, AnswersThroughTheCommandHandler) {
  // The command's first target is the real "/Applications": an old bundle
  // there would be removed, so the test does not run on such a machine.
  if (fs::exists(fs::symlink_status("/Applications/Corlumo.app")))
    GTEST_SKIP() << "this machine has a /Applications/Corlumo.app";
  testsupport::TempDir dir;
  auto app = std::make_shared<testsupport::FakeApp>();

  // No home folder.
  auto a = testsupport::call(app, "install_mac", Json{{"zipPath", "x.zip"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "unknown path");

  app->home = dir.path();
  a = testsupport::call(app, "install_mac", Json::object());
  EXPECT_EQ(a.text, errors::missing_key("install_mac", "zipPath"));
  a = testsupport::call(app, "install_mac", Json{{"zipPath", 1}});
  EXPECT_EQ(a.text.rfind("invalid args `zipPath` for command `install_mac`: ", 0), 0u) << a.text;

  // This test's own folder holds no extractor, so the command stops at the
  // first run with the no-such-file error (and never unpacks anything).
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  ASSERT_FALSE(fs::exists(fs::path(self).parent_path() / "7z"));
  fs::create_directories(dir / "Applications" / "Corlumo.app");
  a = testsupport::call(app, "install_mac", Json{{"zipPath", "x.zip"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir / "Applications" / "Corlumo.app"));

  // A FIFO as the archive is refused before anything is removed.
  const fs::path fifo = dir / "archive.zip";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir / "Applications" / "Corlumo.app");
  a = testsupport::call(app, "install_mac", Json{{"zipPath", fifo.string()}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "No such device or address (os error 6)");
  EXPECT_TRUE(fs::exists(dir / "Applications" / "Corlumo.app"));
}
