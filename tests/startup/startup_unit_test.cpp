// The pieces of start-up that need no process of their own: debug forms,
// bundle paths, the copy folder and its checks, the folder copy, and the
// crash report's assembly.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "commands/system_report.hpp"
#include "app/crash_report.hpp"
#include "app/diagnostics.hpp"
#include "app/relaunch.hpp"
#include "test_support.hpp"

namespace {

using namespace corlumo::startup;
using namespace startup_test;
using nlohmann::json;
using corlumo::PanicInfo;

TEST(DebugForm, PathsAreQuotedAndEscaped) {
  struct Case {
    std::string path, shown;
  } cases[] = {
      {"/Volumes/Corlumo Installer", R"("/Volumes/Corlumo Installer")"},
      {"/a\"b\\c", R"("/a\"b\\c")"},
      {"/tab\there\nnl\rcr", R"("/tab\there\nnl\rcr")"},
      {std::string("/nul\0x", 6), R"("/nul\0x")"},
      {"/bell\x07", R"("/bell\u{7}")"},
      {"/esc\x1b", R"("/esc\u{1b}")"},
      {"/del\x7f", R"("/del\u{7f}")"},
      {"/caf\xc3\xa9/\xe6\x97\xa5", "\"/caf\xc3\xa9/\xe6\x97\xa5\""},
      {"/bad\xff\xc3", R"("/bad\xff\xc3")"},
      {"", R"("")"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_path(c.path), c.shown) << c.shown;
  // The debug form of an OS error has a symbolic kind plus the system message, with the errno
  // value appended in parentheses.
  EXPECT_EQ(debug_error(os_error(ENOENT)),
            "Error { kind: NotFound, message: \"No such file or directory (os error 2)\" }");
  EXPECT_EQ(os_error(EACCES).kind, "PermissionDenied");
}

// The third ancestor is counted after lexical cleanup: the trailing slash, doubled separators and
// "." components are dropped, so "/x//y/./z/w/" becomes /x/y/z/w and gives "/x". "/a/b/c" reaches
// the root. "/a/b" has too few ancestors. "rel/a/b/c" gives "rel", but "a/b/c" gives nullopt
// because its third ancestor would be empty.
TEST(BundlePath, IsTheThirdAncestorTakenLexically) {
  struct Case {
    std::string exe;
    std::optional<std::string> bundle;
  } cases[] = {
      {"/Volumes/Corlumo Installer/Corlumo Installer.app/Contents/MacOS/corlumo-installer",
       "/Volumes/Corlumo Installer/Corlumo Installer.app"},
      {"/a/b/c/d", "/a"},
      {"/a/b/c", "/"},
      {"/a/b", std::nullopt},
      {"/", std::nullopt},
      {"/x//y/./z/w/", "/x"},
      {"rel/a/b/c", "rel"},
      {"a/b/c", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(bundle_path_of(c.exe), c.bundle) << c.exe;
}

// volume_root_of keeps the root, "Volumes" and the next component, however deep the bundle lies,
// so a bundle placed directly in /Volumes is its own root. volume_prefix has no suffix, so
// "Corlumo Installer 1" and "Corlumo InstallerX" both start with it.
TEST(BundlePath, VolumeRootIsTheFirstThreeComponents) {
  struct Case {
    std::string bundle, root;
  } cases[] = {
      {"/Volumes/Corlumo Installer/Corlumo Installer.app", "/Volumes/Corlumo Installer"},
      {"/Volumes/Corlumo Installer 1/Corlumo Installer.app", "/Volumes/Corlumo Installer 1"},
      {"/Volumes/Corlumo InstallerX/deep/er/Corlumo Installer.app", "/Volumes/Corlumo InstallerX"},
      {"/Volumes/Corlumo Installer.app", "/Volumes/Corlumo Installer.app"},
  };
  for (const Case& c : cases) EXPECT_EQ(volume_root_of(c.bundle), c.root);
  EXPECT_EQ(volume_prefix(), "/Volumes/Corlumo Installer");
}

// Saves the named variable at construction and restores it on destruction, unsetting it if it was
// absent, so tests that change the environment leave it as they found it.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name passed in must outlive the guard; string literals do
  // here.
  const char* name_;
  // Empty means the variable was unset, which is different from being set to an empty string.
  std::optional<std::string> old_;
};

// copy_folder appends "corlumo" to TMPDIR. A trailing slash on TMPDIR does not double the
// separator, and an unset TMPDIR falls back to /tmp.
TEST(CopyFolder, LiesUnderTheTemporaryFolder) {
  EnvGuard guard("TMPDIR");
  ::setenv("TMPDIR", "/var/t/x", 1);
  EXPECT_EQ(copy_folder(), "/var/t/x/corlumo");
  ::setenv("TMPDIR", "/var/t/x/", 1);
  EXPECT_EQ(copy_folder(), "/var/t/x/corlumo");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(copy_folder(), "/tmp/corlumo");
}

// A folder is usable only if it exists, is a real directory and not a symbolic link to one, and is
// owned by this user. The other-owner case runs only as root, because chown to another uid needs
// that privilege.
TEST(CopyFolder, OnlyARealFolderOfThisUserIsUsable) {
  TempDir t("usable");
  fs::create_directory(t.path() / "mine");
  fs::create_directory_symlink(t.path() / "mine", t.path() / "link");
  write_file(t.path() / "file", "x");
  EXPECT_TRUE(usable_copy_folder((t.path() / "mine").string()));
  EXPECT_FALSE(usable_copy_folder((t.path() / "link").string()));
  EXPECT_FALSE(usable_copy_folder((t.path() / "file").string()));
  EXPECT_FALSE(usable_copy_folder((t.path() / "missing").string()));
  if (::geteuid() == 0) {
    fs::create_directory(t.path() / "theirs");
    ASSERT_EQ(::chown((t.path() / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(usable_copy_folder((t.path() / "theirs").string()));
  }
}

// copy_folder_into recreates src under dst with the same folder name. The symbolic link is
// followed and arrives as a regular file with its target's content and bits. The existing longer
// "secret" is truncated to "s" and takes the source's 0600, not its own 0666. Empty folders are
// recreated too.
TEST(FolderCopy, CopiesContentAndPermissionBitsUnderTheFolderName) {
  TempDir t("copy");
  const fs::path src = t.path() / "src" / "App.app";
  write_file(src / "Contents" / "MacOS" / "run", "#!/bin/sh\n", fs::perms(0755));
  write_file(src / "Contents" / "secret", "s", fs::perms(0600));
  write_file(src / "Contents" / "big", std::string(150001, 'b'), fs::perms(0444));
  fs::create_directories(src / "Contents" / "empty");
  fs::create_symlink("secret", src / "Contents" / "alias");
  // An existing file at the destination is overwritten.
  write_file(t.path() / "dst" / "App.app" / "Contents" / "secret", "older and longer", fs::perms(0666));

  // nullopt means success; on failure the result is the error's debug text.
  ASSERT_EQ(copy_folder_into(src.string(), (t.path() / "dst").string()), std::nullopt);
  const fs::path dst = t.path() / "dst" / "App.app";
  struct Case {
    const char* rel;
    std::string content;
    fs::perms perms;
  } cases[] = {
      {"Contents/MacOS/run", "#!/bin/sh\n", fs::perms(0755)},
      {"Contents/secret", "s", fs::perms(0600)},
      {"Contents/big", std::string(150001, 'b'), fs::perms(0444)},
      {"Contents/alias", "s", fs::perms(0600)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    // symlink_status makes a link at the destination fail here, even if it points to the right
    // file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dst / c.rel)));
    EXPECT_EQ(read_file(dst / c.rel), c.content);
    EXPECT_EQ(fs::status(dst / c.rel).permissions(), c.perms);
  }
  EXPECT_TRUE(fs::is_directory(dst / "Contents" / "empty"));
}

TEST(FolderCopy, FailsOnAFolderLoopAndAMissingSource) {
  TempDir t("loop");
  fs::create_directories(t.path() / "A.app" / "Contents");
  // The ".." link inside Contents points back at A.app, so following links would recurse without
  // end. The copy must stop and report a FilesystemLoop kind rather than run out of stack or disk.
  fs::create_directory_symlink("..", t.path() / "A.app" / "Contents" / "up");
  fs::create_directory(t.path() / "out");
  auto loop = copy_folder_into((t.path() / "A.app").string(), (t.path() / "out").string());
  ASSERT_TRUE(loop);
  EXPECT_NE(loop->find("kind: FilesystemLoop"), std::string::npos) << *loop;

  auto missing = copy_folder_into((t.path() / "B.app").string(), (t.path() / "out").string());
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->find("kind: NotFound"), std::string::npos) << *missing;
}

// A constant payload with a full location, shared by several report tests.
PanicInfo constant_panic() {
  return PanicInfo{PanicInfo::Payload::Constant, "window label is not unique",
                   corlumo::PanicLocation{"src/app/run.cpp", 42, 7}};
}

// The description is "panicked at file:line:col:", a line feed, then the text. A default PanicInfo
// has neither location nor text, so only "unknown location" shows. crash_payload_text passes
// through only a Constant payload; a Composed one is reported as "unknown panic".
TEST(CrashReport, DescriptionPayloadAndLocation) {
  PanicInfo composed{PanicInfo::Payload::Composed, "unable to create thread: EAGAIN",
                     corlumo::PanicLocation{"a.cpp", 3, 14}};
  PanicInfo opaque{};
  EXPECT_EQ(corlumo::panic_description(constant_panic()),
            "panicked at src/app/run.cpp:42:7:\nwindow label is not unique");
  EXPECT_EQ(corlumo::panic_description(composed), "panicked at a.cpp:3:14:\nunable to create thread: EAGAIN");
  EXPECT_EQ(corlumo::panic_description(opaque), "panicked at unknown location");
  EXPECT_EQ(crash_payload_text(constant_panic()), "window label is not unique");
  EXPECT_EQ(crash_payload_text(composed), "unknown panic");
  EXPECT_EQ(crash_payload_text(opaque), "unknown panic");
  EXPECT_EQ(crash_location_text(composed), "a.cpp:3:14");
  EXPECT_EQ(crash_location_text(opaque), "unknown location");
}

TEST(CrashReport, TimeStampIsWholeSecondsAndNeverNegative) {
  using namespace std::chrono;
  // Whole seconds are taken by truncation, so the 999 ms are dropped. Any time before the epoch,
  // even 1 ms before, clamps to 0.
  EXPECT_EQ(crash_timestamp(system_clock::time_point(seconds(1765000000) + milliseconds(999))), 1765000000);
  EXPECT_EQ(crash_timestamp(system_clock::time_point(seconds(-5))), 0);
  EXPECT_EQ(crash_timestamp(system_clock::time_point(milliseconds(-1))), 0);
}

TEST(CrashReport, MembersInSortedOrderWithTheirTexts) {
  nlohmann::ordered_json system = {{"b", 1}, {"a", {{"z", 0.5}, {"y", nullptr}}}};
  std::string text = crash_report_text(
      build_crash_report(constant_panic(), crash_system_json(system), "0123-ab", 1765000000));
  // Each search starts where the previous key was found, so a key written out of this order fails
  // even if it is present.
  const char* keys[] = {"attachment", "content", "event", "file", "os", "product", "userID", "version"};
  std::size_t at = 0;
  for (const char* key : keys) {
    std::size_t next = text.find("\"" + std::string(key) + "\":", at);
    ASSERT_NE(next, std::string::npos) << key << " in " << text;
    at = next;
  }
  json report = json::parse(text);
  EXPECT_EQ(report.size(), 8u);
  for (auto& [k, v] : report.items()) EXPECT_TRUE(v.is_string()) << k;
  // Every member is a string, including attachment, whose empty list is carried as the text "[]".
  EXPECT_EQ(report["attachment"], "[]");
  EXPECT_EQ(report["content"], std::string(kCrashHeading) +
                                   "\npayload window label is not unique \n"
                                   "location src/app/run.cpp:42:7");
  EXPECT_EQ(report["event"], "installer");
  // The system JSON is given as b then a, and as z then y, but appears sorted at every level,
  // compactly dumped after the timestamp heading.
  EXPECT_EQ(report["file"], "[1765000000] SYSTEM INFO \n\n{\"a\":{\"y\":null,\"z\":0.5},\"b\":1}");
  EXPECT_EQ(report["os"], "mac");
  EXPECT_EQ(report["product"], "Corlumo");
  EXPECT_EQ(report["userID"], "0123-ab");
  EXPECT_EQ(report["version"], "2.8.5");
  // Line feeds travel escaped, and the text is one compact line.
  EXPECT_NE(text.find("SYSTEM INFO \\n\\n{"), std::string::npos);
  // No raw line feed and no ": " separator: the whole report is one compact line.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find(": "), std::string::npos);
}

TEST(CrashReport, InvalidUtf8InAPanicTextIsReplacedNotFatal) {
  PanicInfo bad{PanicInfo::Payload::Constant, "bad \xff byte", std::nullopt};
  // The 0xff byte becomes U+FFFD instead of failing the build. A missing location reads "unknown
  // location", and a null system value is dumped as "null".
  std::string text = crash_report_text(build_crash_report(bad, json(nullptr), kUnknownMachine, 0));
  json report = json::parse(text);
  // The payload line starts right after the heading and its one line feed.
  EXPECT_EQ(report["content"].get<std::string>().find("payload bad \xef\xbf\xbd byte \nlocation unknown location"),
            std::string(kCrashHeading).size() + 1);
  EXPECT_EQ(report["file"], "[0] SYSTEM INFO \n\nnull");
}

TEST(CrashReport, SystemReportIsSortedAtEveryLevelWithWidenedFloats) {
  // The machine's own report.
  corlumo::SystemReport machine = corlumo::collect_system_report();
  machine.cpus.push_back(corlumo::CpuInfo{"cpu-x", 1000, 0.1f, "v", "b"});
  machine.components.push_back(corlumo::ComponentInfo{std::numeric_limits<float>::quiet_NaN(), 37.5f,
                                                      std::nullopt, "sensor-x"});
  // to_json returns a result whose ok() must be checked before value().
  auto ordered = corlumo::to_json(machine);
  ASSERT_TRUE(ordered.ok()) << ordered.error();
  json sorted = crash_system_json(ordered.value());
  std::string text = sorted.dump();

  // Every object's keys in byte order, checked on the written text.
  std::function<void(const json&)> check = [&](const json& v) {
    // Keys must strictly increase in byte order. Each key is also located in this object's dump
    // from the previous key's position, so the written order matches the iteration order, and
    // objects inside arrays are checked as well.
    if (v.is_object()) {
      std::string last;
      std::size_t at = 0;
      std::string dumped = v.dump();
      for (auto& [k, child] : v.items()) {
        EXPECT_LT(last, k);
        last = k;
        std::size_t next = dumped.find("\"" + k + "\":", at);
        EXPECT_NE(next, std::string::npos);
        at = next;
        check(child);
      }
    } else if (v.is_array()) {
      for (const auto& child : v) check(child);
    }
  };
  check(sorted);
  // The float 0.1f is widened to double, which shows its exact value 0.10000000149011612 rather
  // than 0.1.
  EXPECT_NE(text.find("\"brand\":\"b\",\"cpu_usage\":0.10000000149011612,\"frequency\":1000,"
                      "\"name\":\"cpu-x\",\"vendor_id\":\"v\"}"),
            std::string::npos)
      << text;
  // A NaN temperature and an absent critical both become null, since JSON has no NaN; 37.5
  // survives exactly.
  EXPECT_NE(text.find("{\"critical\":null,\"label\":\"sensor-x\",\"max\":37.5,\"temperature\":null}"),
            std::string::npos)
      << text;
}

}  // namespace
