#include <sys/stat.h>

#include <clocale>

#include "commands/commands.hpp"
#include "common/errors.hpp"
#include "platform/process/process.hpp"
#include "support.hpp"

using namespace corlumo;
using namespace corlumo::testing;

namespace {

const std::string kIoError = "Io error. Look inside err_kind for more details.";

Answer mkdir_call(const fs::path& p, Json recursive = Json(Json::value_t::discarded)) {
  Json args{{"path", p.string()}};
  if (!recursive.is_discarded()) args["recursive"] = recursive;
  return call("fs_mkdir", args);
}


}  // namespace

TEST(FsMkdir, Cases) {
  TempDir t;
  write_file(t / "file", "content");
  fs::create_directory(t / "dir");
  fs::create_directory_symlink(t / "dir", t / "link-to-dir");
  fs::create_symlink(t / "file", t / "link-to-file");

  // Something already there: success, nothing changes.
  for (const char* existing : {"file", "dir", "link-to-dir", "link-to-file"}) {
    EXPECT_EQ(mkdir_call(t / existing), ok("null")) << existing;
    EXPECT_EQ(mkdir_call(t / existing, true), ok("null")) << existing;
  }
  EXPECT_EQ(read_text(t / "file"), "content");

  // A single folder, with `recursive` absent, null or false.
  EXPECT_EQ(mkdir_call(t / "one"), ok("null"));
  EXPECT_EQ(mkdir_call(t / "two", nullptr), ok("null"));
  EXPECT_EQ(mkdir_call(t / "three", false), ok("null"));
  for (const char* d : {"one", "two", "three"}) EXPECT_TRUE(fs::is_directory(t / d)) << d;

  // Three missing levels: only with `recursive`.
  EXPECT_EQ(mkdir_call(t / "a/b/c"), err(errors::os_error(ENOENT)));
  EXPECT_EQ(mkdir_call(t / "a/b/c", false), err(errors::os_error(ENOENT)));
  EXPECT_FALSE(fs::exists(t / "a"));
  EXPECT_EQ(mkdir_call(t / "a/b/c", true), ok("null"));
  EXPECT_TRUE(fs::is_directory(t / "a/b/c"));
  EXPECT_EQ(mkdir_call(t / "x/y/z/", true), ok("null"));
  EXPECT_TRUE(fs::is_directory(t / "x/y/z"));

  // A file in the way of a parent.
  EXPECT_EQ(mkdir_call(t / "file/sub", true), err(errors::os_error(ENOTDIR)));
  // A path that cuts short at a NUL byte would name another folder.
  EXPECT_EQ(mkdir_call((t / "nul").string() + std::string("\0rest", 5)), err(errors::os_error(EINVAL)));
  EXPECT_FALSE(fs::exists(t / "nul"));
  EXPECT_EQ(mkdir_call(""), err(errors::os_error(ENOENT)));
  EXPECT_EQ(mkdir_call(t / std::string(300, 'n')), err(errors::os_error(ENAMETOOLONG)));
}

TEST(FsMkdir, ModeFollowsTheCreationMask) {
  TempDir t;
  mode_t old = ::umask(027);
  Answer a = mkdir_call(t / "p/q", true);
  ::umask(old);
  EXPECT_EQ(a, ok("null"));
  struct stat st;
  ASSERT_EQ(::stat((t / "p/q").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat((t / "p").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

// The error numbers 13 and 17, with their system texts.
TEST(FsMkdir, PermissionAndExistingEntry) {
  TempDir t;
  ::chmod(t.path().c_str(), 0777);
  fs::create_directory(t / "locked");
  ::chmod((t / "locked").c_str(), 0555);
  auto text = [](const Status& s) { return s.ok() ? std::string("ok") : s.error(); };
  EXPECT_EQ(unprivileged([&] { return text(fs_mkdir((t / "locked/sub").string(), std::nullopt)); }),
            "Permission denied (os error 13)");
  EXPECT_EQ(unprivileged([&] { return text(fs_mkdir((t / "locked/sub/deeper").string(), true)); }),
            "Permission denied (os error 13)");
  EXPECT_FALSE(fs::exists(t / "locked/sub"));
  // A link whose target is gone: nothing to look at, yet the name is taken.
  fs::create_symlink(t / "gone", t / "dangling");
  EXPECT_EQ(mkdir_call(t / "dangling"), err("File exists (os error 17)"));
  EXPECT_EQ(mkdir_call(t / "dangling", true), err("File exists (os error 17)"));
}

TEST(FsRemove, Cases) {
  TempDir t;
  // A tree with files, hidden entries, an inner link out of the tree and
  // a link whose target is gone.
  fs::create_directories(t / "tree/a/b");
  write_file(t / "tree/a/b/f", "x");
  write_file(t / "tree/.hidden", "x");
  fs::create_directory(t / "outside");
  write_file(t / "outside/keep", "keep");
  fs::create_directory_symlink(t / "outside", t / "tree/a/out-link");
  fs::create_symlink(t / "gone", t / "tree/dangling");
  EXPECT_EQ(call("fs_remove", Json{{"dir", (t / "tree").string()}}), ok("null"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "tree")));
  EXPECT_EQ(read_text(t / "outside/keep"), "keep");

  // Nothing there, or a link whose target is gone: success, nothing changes.
  EXPECT_EQ(call("fs_remove", Json{{"dir", (t / "missing").string()}}), ok("null"));
  fs::create_symlink(t / "gone", t / "dangling");
  EXPECT_EQ(call("fs_remove", Json{{"dir", (t / "dangling").string()}}), ok("null"));
  EXPECT_TRUE(fs::is_symlink(t / "dangling"));

  // A link to a folder: the link goes, the folder and its content stay.
  fs::create_directory_symlink(t / "outside", t / "link");
  EXPECT_EQ(call("fs_remove", Json{{"dir", (t / "link").string()}}), ok("null"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "link")));
  EXPECT_EQ(read_text(t / "outside/keep"), "keep");
  // Named with a trailing slash, it is still the link that goes.
  fs::create_directory_symlink(t / "outside", t / "link");
  EXPECT_EQ(call("fs_remove", Json{{"dir", (t / "link").string() + "//"}}), ok("null"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "link")));
  EXPECT_EQ(read_text(t / "outside/keep"), "keep");
  // A folder named with a trailing slash goes with its content.
  fs::create_directories(t / "slashed/in");
  EXPECT_EQ(call("fs_remove", Json{{"dir", (t / "slashed/").string()}}), ok("null"));
  EXPECT_FALSE(fs::exists(t / "slashed"));

  // A file is no folder.
  write_file(t / "file", "x");
  EXPECT_EQ(call("fs_remove", Json{{"dir", (t / "file").string()}}), err(kIoError));
  EXPECT_TRUE(fs::exists(t / "file"));
}

TEST(FsRemove, NoPermissionGivesTheSystemText) {
  TempDir t;
  ::chmod(t.path().c_str(), 0777);
  fs::create_directories(t / "locked/inner");
  write_file(t / "locked/inner/f", "x");
  ::chmod((t / "locked/inner").c_str(), 0777);
  ::chmod((t / "locked").c_str(), 0555);  // its entries cannot be removed
  EXPECT_EQ(unprivileged([&] {
              Status s = fs_remove((t / "locked").string());
              return s.ok() ? std::string("ok") : s.error();
            }),
            "Permission denied (os error 13)");
  EXPECT_TRUE(fs::exists(t / "locked/inner"));
  // A folder that may not be looked into: nothing can be looked at below
  // it, so removing something there succeeds and changes nothing.
  fs::create_directories(t / "closed/kept");
  ::chmod((t / "closed").c_str(), 0000);
  EXPECT_EQ(unprivileged([&] {
              Status s = fs_remove((t / "closed/kept").string());
              return s.ok() ? std::string("ok") : s.error();
            }),
            "ok");
  ::chmod((t / "closed").c_str(), 0755);
  EXPECT_TRUE(fs::exists(t / "closed/kept"));
}

TEST(FsRemove, ErrorKinds) {
  // Numbers with their own text, and the fixed text for everything else.
  EXPECT_EQ(errors::os_error(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(errors::os_error(EEXIST), "File exists (os error 17)");
  EXPECT_EQ(errors::os_error(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(errors::os_error(ENOSPC), "No space left on device (os error 28)");
  EXPECT_EQ(errors::os_error(4242), "Unknown error 4242 (os error 4242)");
}

// The shell sets the user's locale; the system's descriptions stay as they
// are and are not translated.
TEST(FsRemove, ErrorTextsUnderATranslatedLocale) {
  TempDir t;
  std::string denied;
  Answer missing_parent;
  {
    ScopedGermanLocale german(LC_MESSAGES);
    if (!german.unavailable().empty()) GTEST_SKIP() << german.unavailable();
    denied = errors::os_error(EACCES);
    missing_parent = call("fs_mkdir", Json{{"path", (t / "a/b").string()}});
  }
  EXPECT_EQ(denied, "Permission denied (os error 13)");
  EXPECT_EQ(missing_parent, err("No such file or directory (os error 2)"));
}

TEST(FsExists, Cases) {
  TempDir t;
  write_file(t / "file", "");
  fs::create_directory(t / "dir");
  fs::create_directory_symlink(t / "dir", t / "good-link");
  fs::create_symlink(t / "gone", t / "dangling");
  struct Case {
    std::string path;
    bool exists;
  };
  std::vector<Case> cases = {
      {(t / "file").string(), true},        {(t / "dir").string(), true},
      {(t / "good-link").string(), true},   {(t / "dangling").string(), false},
      {(t / "missing").string(), false},    {"", false},
      {(t / "file/below").string(), false}, {(t / "file").string() + std::string("\0x", 2), false},
      {std::string(1 << 20, 'p'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("fs_exists", Json{{"path", c.path}}), ok(c.exists ? "true" : "false")) << c.path.substr(0, 200);
  }
  // A path that may not be looked at.
  ::chmod(t.path().c_str(), 0777);
  fs::create_directory(t / "closed");
  write_file(t / "closed/inside", "");
  ::chmod((t / "closed").c_str(), 0000);
  EXPECT_EQ(unprivileged([&] { return fs_exists((t / "closed/inside").string()) ? "true" : "false"; }), "false");
}
