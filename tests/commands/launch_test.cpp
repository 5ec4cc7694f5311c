#include "commands/commands.hpp"
#include "common/errors.hpp"
#include "support.hpp"

using namespace corlumo;
using namespace corlumo::testing;

namespace {

// A stand-in `open` that writes each argument on its own line, then ends as
// `ending` says.
void stand_in_open(StandIns& tools, const std::string& ending) {
  tools.script("open", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + tools.file("open-args").string() +
                           "'\n" + ending);
}

Answer open_app(const std::string& path, const std::string& lang) {
  return call("mac_open_app", Json{{"path", path}, {"lang", lang}});
}

}  // namespace

TEST(MacOpenApp, ArgumentsAndOutcomes) {
  struct Case {
    std::string ending;
    Answer answer;
  };
  const Case cases[] = {
      {"exit 0", ok("null")},
      {"exit 1", err("open fail Some(1)")},
      {"exit 255", err("open fail Some(255)")},
      {"kill -9 $$", err("open fail None")},
      {"kill -TERM $$", err("open fail None")},
  };
  for (const auto& c : cases) {
    StandIns tools;
    stand_in_open(tools, c.ending);
    EXPECT_EQ(open_app("/Applications/Corlumo.app", "ja"), c.answer) << c.ending;
    EXPECT_EQ(read_text(tools.file("open-args")), "-n\n/Applications/Corlumo.app\n--env\nSTART_LANG=ja\n") << c.ending;
  }
}

// Nothing in the arguments reaches a shell: each arrives as one argument.
TEST(MacOpenApp, ArgumentsAreNeverInterpreted) {
  StandIns tools;
  stand_in_open(tools, "exit 0");
  const std::string path = "/tmp/a b;$(touch " + tools.file("pwned").string() + ")`id`'\"";
  EXPECT_EQ(open_app(path, "en; rm -rf ~"), ok("null"));
  EXPECT_EQ(read_text(tools.file("open-args")), "-n\n" + path + "\n--env\nSTART_LANG=en; rm -rf ~\n");
  EXPECT_FALSE(fs::exists(tools.file("pwned")));
}

// A NUL byte would cut the path or the language short on its way to `open`:
// refused like the other commands refuse one, and `open` never runs.
TEST(MacOpenApp, ANulByteIsRefused) {
  StandIns tools;
  stand_in_open(tools, "exit 0");
  const std::string cut_path = std::string("/Applications/Corlumo.app\0/../Other.app", 39);
  const std::string cut_lang = std::string("en\0x", 4);
  EXPECT_EQ(open_app(cut_path, "en"), err(errors::os_error(EINVAL)));
  EXPECT_EQ(open_app("/Applications/Corlumo.app", cut_lang), err(errors::os_error(EINVAL)));
  EXPECT_FALSE(fs::exists(tools.file("open-args")));
}

// A path that begins with "-" would reach `open` as one of its switches:
// refused like a NUL byte, and `open` never runs. Any other path, and any
// language, keeps the four arguments as they are.
TEST(MacOpenApp, APathThatWouldBeReadAsASwitchIsRefused) {
  for (const std::string path : {"-a", "-", "--", "-n", "--env", "-a Other"}) {
    StandIns tools;
    stand_in_open(tools, "exit 0");
    EXPECT_EQ(open_app(path, "de"), err(errors::os_error(EINVAL))) << path;
    EXPECT_FALSE(fs::exists(tools.file("open-args"))) << path;
  }
  struct Case {
    std::string path, lang;
  };
  const Case passed_on[] = {
      {"Corlumo-1.app", "de"},
      {"./-a", "de"},
      {" -a", "de"},
      {"/Applications/Corlumo.app", "-a"},
  };
  for (const auto& c : passed_on) {
    StandIns tools;
    stand_in_open(tools, "exit 0");
    EXPECT_EQ(open_app(c.path, c.lang), ok("null")) << c.path;
    EXPECT_EQ(read_text(tools.file("open-args")), "-n\n" + c.path + "\n--env\nSTART_LANG=" + c.lang + "\n") << c.path;
  }
}

TEST(MacOpenApp, OpenThatCannotStart) {
  TempDir empty;
  ScopedEnv env{{"PATH", empty.path().string()}};
  EXPECT_EQ(open_app("/x.app", "en"), err(errors::os_error(ENOENT)));
  // A program file that may not be run.
  write_file(empty / "open", "#!/bin/sh\nexit 0\n", 0644);
  if (::geteuid() != 0) {
    EXPECT_EQ(open_app("/x.app", "en"), err(errors::os_error(EACCES)));
  }
}

TEST(MachineUid, ReadsTheUuidLine) {
  struct Case {
    std::string output;
    Answer answer;
  };
  const std::string none = "No matching IOPlatformUUID in `ioreg -rd1 -c IOPlatformExpertDevice` command.";
  const Case cases[] = {
      {"+-o J314sAP  <class IOPlatformExpertDevice>\n"
       "    \"IOPlatformSerialNumber\" = \"C02XYZ\"\n"
       "    \"IOPlatformUUID\" = \"8A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9\"\n"
       "    \"IOPlatformUUID\" = \"SECOND\"\n",
       ok(R"("8a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9")")},
      {"\t \"IOPlatformUUID\"  \t\r\n", ok(R"("ioplatformuuid")")},  // no "=": the whole line, trimmed
      {"  \"IOPlatformUUID\" = a=b=\"CD\"", ok(R"("cd")")},              // after the last "=", no final line feed
      {"  \"IOPlatformUUID\" = \"\"\n", ok(R"("")")},
      {"x \"IOPlatformUUID\" = \"\xff" "AB\"\n", ok("\"\xef\xbf\xbd" "ab\"")},  // invalid bytes replaced
      // White space beyond ASCII (no-break space, ideographic space) is trimmed too.
      {"\"IOPlatformUUID\" =\xc2\xa0\"AB-CD\"\xe3\x80\x80\n", ok(R"("ab-cd")")},
      {"\"IOPlatformUUID\" = \"A\xc2\xa0" "B\"\n", ok("\"a\xc2\xa0" "b\"")},  // kept inside
      {"\"IOPlatformSerialNumber\" = \"C02XYZ\"\n", err(none)},
      {"", err(none)},
  };
  for (const auto& c : cases) {
    StandIns tools;
    write_file(tools.file("out"), c.output);
    tools.script("ioreg", "printf '%s\\n' \"$@\" > '" + tools.file("args").string() + "'\ncat '" +
                              tools.file("out").string() + "'\necho noise >&2\nexit 3");
    EXPECT_EQ(call("machine_uid", Json::object()), c.answer) << c.output;
    EXPECT_EQ(read_text(tools.file("args")), "-rd1\n-c\nIOPlatformExpertDevice\n");
  }
  // The plain function gives the same, for the crash report.
  StandIns tools;
  tools.script("ioreg", "echo '\"IOPlatformUUID\" = \"F00D\"'");
  auto uid = machine_uid();
  ASSERT_TRUE(uid.ok());
  EXPECT_EQ(uid.value(), "f00d");
}

TEST(MachineUid, IoregThatCannotStart) {
  TempDir empty;
  ScopedEnv env{{"PATH", empty.path().string()}};
  EXPECT_EQ(call("machine_uid", Json::object()), err(errors::os_error(ENOENT)));
}

// A large output on both streams is read in full without stalling.
TEST(MachineUid, LargeOutputOnBothStreams) {
  StandIns tools;
  tools.script("ioreg",
               "i=0; while [ $i -lt 3000 ]; do echo 'padding padding padding padding padding padding padding'; "
               "echo 'error error error error error error error error error error' >&2; i=$((i+1)); done\n"
               "echo '\"IOPlatformUUID\" = \"END\"'");
  EXPECT_EQ(call("machine_uid", Json::object()), ok(R"("end")"));
}
