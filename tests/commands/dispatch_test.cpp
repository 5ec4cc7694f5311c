#include "commands/decode.hpp"
#include "support.hpp"

#include <sstream>
#include <thread>

#include "loopback.hpp"

using namespace corlumo;
using namespace corlumo::testing;
using namespace std::string_literals;

namespace {

const char* kAll[] = {"get_env",     "fs_mkdir",    "download",    "fs_remove",        "fs_exists",
                      "verify_file", "install_mac", "machine_uid", "mac_open_app",     "get_system_info",
                      "get_system_proxy", "get_app_machine_code"};

}  // namespace

// Names that are not exactly one of the twelve are left to the shell: no
// answer, the reply untouched.
TEST(Dispatch, NamesThatMatchNoCommand) {
  const std::string names[] = {
      "",
      "abc",                         // 3 bytes
      std::string(25, 'a'),          // 25 bytes
      "get_environ",                 // 11 bytes, no such command
      "Get_env", "GET_ENV", "fs_Mkdir", "Verify_file", "get_system_Info",  // letter case
      "get_envx", "fs_mkdirs", "xdownload", "fs_exists ", "machine_uid_", "get_app_machine_code1",
      "get_env\0"s.substr(0, 8),      // an added NUL byte
      "abcdefghij", "abcdefghijklm", "abcdefghijklmn", "abcdefghijklmnopq", "abcdefghijklmnopqr",
      "abcdefghijklmnopqrs",          // lengths 10, 13, 14, 17, 18, 19
      "plugin:app|version",
  };
  for (const auto& name : names) {
    Dispatched d = dispatch(name, Json::object(), std::make_shared<TestApp>(), std::chrono::seconds(0));
    EXPECT_FALSE(d.matched) << "'" << name << "'";
    EXPECT_EQ(d.answers, 0) << "'" << name << "'";
  }
}

TEST(Dispatch, EveryCommandIsFoundAndAnsweredOnce) {
  TempDir tmp;
  StandIns tools;
  tools.script("ioreg", "echo '  \"IOPlatformUUID\" = \"ABC\"'");
  tools.script("open", "exit 0");
  ScopedEnv env{{"HOME", tmp.path().string()}, {"XDG_DATA_HOME", std::nullopt}};
  for (const char* name : kAll) {
    Dispatched d = dispatch(name, bytes());
    EXPECT_TRUE(d.matched) << name;
    EXPECT_TRUE(d.answer.has_value()) << name;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A second answer never gets through the reply.
    EXPECT_LE(d.answers, 1) << name;
  }
}

// Every decoding failure, in the order in which the keys are decoded.
TEST(Dispatch, DecodingErrorTexts) {
  TempDir tmp;
  const std::string dir = (tmp / "made").string();
  struct Case {
    std::string command;
    Payload payload;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"get_env", Json::object(), "invalid args `name` for command `get_env`: command get_env missing required key name"},
      {"get_env", Json{{"name", nullptr}}, "invalid args `name` for command `get_env`: invalid type: null, expected a string"},
      {"get_env", Json{{"name", 5}}, "invalid args `name` for command `get_env`: invalid type: integer `5`, expected a string"},
      {"get_env", Json{{"name", -1.5}}, "invalid args `name` for command `get_env`: invalid type: floating point `-1.5`, expected a string"},
      {"get_env", Json{{"name", true}}, "invalid args `name` for command `get_env`: invalid type: boolean `true`, expected a string"},
      {"get_env", Json{{"name", Json::array()}}, "invalid args `name` for command `get_env`: invalid type: sequence, expected a string"},
      {"get_env", Json{{"name", Json::object()}}, "invalid args `name` for command `get_env`: invalid type: map, expected a string"},
      {"get_env", Json{{"Name", "HOME"}}, "invalid args `name` for command `get_env`: command get_env missing required key name"},
      {"get_env", bytes(), "invalid args `name` for command `get_env`: command get_env expected a value for key name but the IPC call used a bytes payload"},
      {"fs_exists", Json{{"Path", "/"}}, "invalid args `path` for command `fs_exists`: command fs_exists missing required key path"},
      {"fs_mkdir", Json{{"path", dir}, {"recursive", "true"}}, "invalid args `recursive` for command `fs_mkdir`: invalid type: string \"true\", expected a boolean"},
      {"fs_mkdir", Json{{"path", dir}, {"recursive", 1}}, "invalid args `recursive` for command `fs_mkdir`: invalid type: integer `1`, expected a boolean"},
      {"fs_mkdir", bytes(), "invalid args `path` for command `fs_mkdir`: command fs_mkdir expected a value for key path but the IPC call used a bytes payload"},
      {"fs_remove", Json{{"path", dir}}, "invalid args `dir` for command `fs_remove`: command fs_remove missing required key dir"},
      {"fs_remove", bytes({}), "invalid args `dir` for command `fs_remove`: command fs_remove expected a value for key dir but the IPC call used a bytes payload"},
      {"mac_open_app", Json{{"path", "/x"}}, "invalid args `lang` for command `mac_open_app`: command mac_open_app missing required key lang"},
      {"mac_open_app", Json{{"lang", "en"}}, "invalid args `path` for command `mac_open_app`: command mac_open_app missing required key path"},
      {"mac_open_app", Json{{"path", "/x"}, {"lang", nullptr}}, "invalid args `lang` for command `mac_open_app`: invalid type: null, expected a string"},
      {"verify_file", Json::object(), "invalid args `filepath` for command `verify_file`: command verify_file missing required key filepath"},
      {"verify_file", Json{{"filepath", "/x"}}, "invalid args `sha512` for command `verify_file`: command verify_file missing required key sha512"},
      {"verify_file", Json{{"filePath", "/x"}, {"sha512", "a"}}, "invalid args `filepath` for command `verify_file`: command verify_file missing required key filepath"},
      {"verify_file", Json{{"filepath", "/x"}, {"sha512", 12}}, "invalid args `sha512` for command `verify_file`: invalid type: integer `12`, expected a string"},
      {"verify_file", bytes(), "invalid args `filepath` for command `verify_file`: command verify_file expected a value for key filepath but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.command, c.payload), err(c.error)) << c.command;
  }
  // The rejected fs_mkdir calls created nothing.
  EXPECT_FALSE(fs::exists(dir));
}

// The argument kinds that only the task commands use, and optional keys,
// through the decoder itself; keys a command does not read are ignored.
TEST(Dispatch, DecoderKinds) {
  auto app = std::make_shared<TestApp>();
  auto download_like = [&](const Json& args, std::string& error) {
    const Payload p = args;
    ArgDecoder a("download", p, app.get());
    std::string url, file;
    Headers headers;
    std::optional<std::string> body;
    std::optional<bool> no_proxy;
    ChannelPtr progress;
    bool ok_ = a.text("url", url) && a.text("filePath", file) && a.headers("headers", headers) &&
               a.optional_text("body", body) && a.optional_bool("noProxy", no_proxy) && a.channel("onProgress", progress);
    error = a.error();
    if (ok_) {
      EXPECT_EQ(url, "http://127.0.0.1/x");
      EXPECT_EQ(headers, (Headers{{"User-Agent", "ua"}}));
      EXPECT_TRUE(progress);
    }
    return ok_;
  };
  Json base = {{"url", "http://127.0.0.1/x"}, {"filePath", "/tmp/f"}, {"headers", {{"User-Agent", "ua"}}},
               {"onProgress", {{"$channel", 7}}}};
  std::string e;
  Json with_id = base;
  with_id["id"] = 3;
  EXPECT_TRUE(download_like(with_id, e)) << e;
  Json nulls = base;
  nulls["body"] = nullptr;
  nulls["noProxy"] = nullptr;
  EXPECT_TRUE(download_like(nulls, e)) << e;

  const std::string p = "invalid args `";
  struct Case {
    const char* key;
    Json value;  // replaces (or, when discarded, removes) the key
    std::string error;
  };
  const std::vector<Case> cases = {
      {"headers", Json(Json::value_t::discarded), p + "headers` for command `download`: command download missing required key headers"},
      {"headers", nullptr, p + "headers` for command `download`: invalid type: null, expected a map"},
      {"headers", Json{{"a", 1}}, p + "headers` for command `download`: invalid type: integer `1`, expected a string"},
      {"headers", Json::array({"a"}), p + "headers` for command `download`: invalid type: sequence, expected a map"},
      {"body", 5, p + "body` for command `download`: invalid type: integer `5`, expected a string"},
      {"noProxy", "yes", p + "noProxy` for command `download`: invalid type: string \"yes\", expected a boolean"},
      {"onProgress", Json(Json::value_t::discarded), p + "onProgress` for command `download`: command download missing required key onProgress"},
      {"onProgress", nullptr, p + "onProgress` for command `download`: invalid type: null, expected a channel reference"},
      {"onProgress", 7, p + "onProgress` for command `download`: invalid type: integer `7`, expected a channel reference"},
      {"onProgress", Json{{"channel", 7}}, p + "onProgress` for command `download`: invalid type: map, expected a channel reference"},
      {"url", Json(Json::value_t::discarded), p + "url` for command `download`: command download missing required key url"},
  };
  for (const auto& c : cases) {
    Json args = base;
    if (c.value.is_discarded()) args.erase(c.key);
    else args[c.key] = c.value;
    EXPECT_FALSE(download_like(args, e)) << c.key;
    EXPECT_EQ(e, c.error);
  }
  // A byte payload fails at the first key, optional ones included.
  const Payload raw = bytes();
  ArgDecoder a("x", raw, app.get());
  std::optional<bool> b;
  EXPECT_FALSE(a.optional_bool("flag", b));
  EXPECT_EQ(a.error(), "invalid args `flag` for command `x`: command x expected a value for key flag but the IPC call used a bytes payload");
  // Arguments that are not an object have none of the keys.
  const Payload list_args = Json::array({1});
  ArgDecoder list("x", list_args, app.get());
  std::string s;
  EXPECT_FALSE(list.text("k", s));
  EXPECT_EQ(list.error(), "invalid args `k` for command `x`: command x missing required key k");
}

TEST(Dispatch, GetEnv) {
  ScopedEnv env{{"CORLUMO_T_SET", "value with \"quotes\" and ü"},
                {"CORLUMO_T_EMPTY", ""},
                {"CORLUMO_T_BAD", "\xff\xfe"},
                {"CORLUMO_T_UNSET", std::nullopt},
                {"CORLUMO_T", "B=C"}};
  EXPECT_EQ(call("get_env", Json{{"name", "CORLUMO_T_SET"}}), ok(R"("value with \"quotes\" and ü")"));
  EXPECT_EQ(call("get_env", Json{{"name", "CORLUMO_T_EMPTY"}}), ok(R"("")"));
  EXPECT_EQ(call("get_env", Json{{"name", "CORLUMO_T_BAD"}}), ok("null"));
  EXPECT_EQ(call("get_env", Json{{"name", "CORLUMO_T_UNSET"}}), ok("null"));
  EXPECT_EQ(call("get_env", Json{{"name", ""}}), ok("null"));
  // Names that no variable can have do not find another variable.
  EXPECT_EQ(call("get_env", Json{{"name", "CORLUMO_T=B"}}), ok("null"));
  EXPECT_EQ(call("get_env", Json{{"name", std::string("CORLUMO_T\0_SET", 14)}}), ok("null"));
  EXPECT_EQ(call("get_env", Json{{"name", std::string(1 << 20, 'A')}}), ok("null"));
  // Keys that the command does not read are ignored.
  EXPECT_EQ(call("get_env", Json{{"name", "CORLUMO_T_EMPTY"}, {"id", 1}, {"other", nullptr}}), ok(R"("")"));
}

TEST(Dispatch, AnswerWriting) {
  Answer a;
  Reply good([&](bool o, std::string t) { a = {o, std::move(t)}; });
  answer_json(good, Json{{"b", 1}, {"a", Json::array({true, nullptr, "x\n"})}});
  EXPECT_EQ(a, ok(R"({"a":[true,null,"x\n"],"b":1})"));
  Reply bad([&](bool o, std::string t) { a = {o, std::move(t)}; });
  answer_json(bad, Json("\xff"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text.rfind("JSON error: ", 0), 0u) << a.text;
}

// Under a process limit that lets only part of 400 tasks and their transfers
// start threads, dispatch_command never throws and every call is answered
// exactly once, by the work itself: a job that finds no thread to start waits
// for one of the pool's threads. Every verify_file of the good file answers
// true, and every download answers with its file or its transfer's own
// error. The server answers every request after holding it a while, so that
// the transfers fill the pools and still end in bounded time. The calls run
// in a probe under a user of its own, since root passes the limit.
TEST(Dispatch, UnderAThreadLimitEveryCallIsAnsweredByItsWork) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the probe under a user of its own";
  testsupport::RawServer server(
      [](int fd, const std::atomic<bool>& stopping) {
        if (!testsupport::RawServer::read_head(fd, stopping)) return;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!stopping && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        testsupport::RawServer::send_all(
            fd, "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\nConnection: close\r\n\r\n" + std::string(20000, 'd'));
      },
      /*backlog=*/512);

  TempDir t;
  ::chmod(t.path().c_str(), 0755);
  fs::copy_file(CORLUMO_THREAD_PROBE, t / "probe");
  ::chmod((t / "probe").c_str(), 0755);
  for (int nproc : {150, 40}) {
    SCOPED_TRACE("nproc " + std::to_string(nproc));
    const fs::path work = t / ("work-" + std::to_string(nproc));
    fs::create_directories(work);
    ::chmod(work.c_str(), 0777);
    // A user id that nothing else runs under, so that the limit counts the
    // probe's threads alone.
    const std::string uid = std::to_string(300000 + ::getpid() % 100000);
    process::Command probe{"setpriv",
                           {"--reuid=" + uid, "--regid=" + uid, "--clear-groups", "prlimit",
                            "--nproc=" + std::to_string(nproc), (t / "probe").string(), std::to_string(server.port()),
                            work.string()}};
    probe.stdin_mode = process::Stdio::Discard;
    probe.stdout_mode = process::Stdio::Capture;
    probe.stderr_mode = process::Stdio::Capture;
    auto out = process::run(probe);
    ASSERT_TRUE(out.success()) << out.stdout_data << out.stderr_data;

    std::map<std::string, int> counts;
    std::vector<std::string> other, failed;
    std::istringstream lines(out.stdout_data);
    for (std::string line; std::getline(lines, line);) {
      auto sp = line.find(' ');
      if (line.rfind("other ", 0) == 0) other.push_back(line);
      else if (line.rfind("failed ", 0) == 0) failed.push_back(line.substr(sp + 1));
      else counts[line.substr(0, sp)] = std::stoi(line.substr(sp + 1));
    }
    EXPECT_EQ(counts["throws"], 0);
    EXPECT_EQ(counts["unanswered"], 0);
    EXPECT_EQ(counts["twice"], 0);
    EXPECT_EQ(counts["os-error-11"], 0) << out.stdout_data;
    EXPECT_EQ(counts["verify-true"], 200) << out.stdout_data;
    EXPECT_EQ(counts["download-ok"] + counts["download-failed"], 200) << out.stdout_data;
    EXPECT_TRUE(other.empty()) << out.stdout_data;
    // A failed download fails in its transfer, never for want of a thread.
    for (const auto& f : failed) {
      EXPECT_TRUE(f.rfind("error sending request for url (", 0) == 0 ||
                  f.rfind("error reading response body from url (", 0) == 0)
          << f;
    }
    // The limit was reached.
    EXPECT_GE(counts["peak-threads"], nproc - 5) << out.stdout_data;
  }
}
