// The crash path in a real process: the printed line, the report that a
// local HTTPS feedback server with a test CA receives, and the abort; and the
// time bound when the server never answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <poll.h>

#include <future>
#include <mutex>

#include "loopback.hpp"
#include "test_support.hpp"

namespace {

using startup_test::RunOptions;
using startup_test::RunResult;
using nlohmann::json;

// Collects the requests the feedback server receives; the server's handler and the test body both
// touch the vector, so every read or write takes the mutex.
struct Received {
  std::mutex m;
  std::vector<httplib::Request> requests;
};

// Script that probe() writes as "ioreg" into the PATH directory; the report's userID is expected
// to be the IOPlatformUUID it prints, in lower case.
const char* kIoregStandIn = R"SH(#!/bin/sh
printf '+-o Root  <class IORegistryEntry>\n  {\n    "IOPlatformUUID" = "8E1F0C2A-77B1-4C3D-9A0B-1234ABCD5678"\n  }\n'
)SH";

// Each test gets a fresh HTTPS server signed by its own test CA, plus a temporary directory that
// serves as PATH entry and HOME for the probe process.
class Crash : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server presents the test CA's certificate and key, and the probe trusts it through the
    // CA path passed as its third argument, so TLS succeeds without any system trust.
    auto server = std::make_unique<httplib::SSLServer>(ca_.cert_path().c_str(), ca_.key_path().c_str());
    // Records every POST on any path, copying the whole request, so a test can count reports and
    // check their path, headers and body afterwards.
    server->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(received_.m);
      received_.requests.push_back(req);
      res.status = 500;  // the hook does not care
      res.set_content("nobody reads this", "text/plain");
    });
    // Running takes ownership of the server; url() reads the bound port from it, so no port is
    // fixed in advance.
    running_ = std::make_unique<testsupport::Running>(std::move(server));
    // Mode 0755 makes the script executable; without execute bits the PATH lookup would skip it.
    startup_test::write_file(bin_.path() / "ioreg", kIoregStandIn, std::filesystem::perms(0755));
  }

  // With with_ioreg false, PATH is only /usr/bin:/bin, so the written script cannot be found.
  RunResult probe(const std::string& mode, const std::string& url, bool with_ioreg = true) {
    RunOptions o;
    o.set_env = {{"PATH", (with_ioreg ? bin_.path().string() + ":" : std::string()) + "/usr/bin:/bin"},
                 {"HOME", bin_.path().string()}};
    // Every proxy variable is removed so the report goes straight to the loopback server and not
    // through a proxy from the test environment.
    o.unset_env = {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy"};
    // This bound lies far above the three-second send limit the tests measure, so timed_out stays
    // false unless the process truly hangs.
    o.limit = std::chrono::seconds(90);
    return startup_test::run_program(CRASH_PROBE, {mode, url, ca_.ca_path()}, o);
  }

  std::string url() const {
    return "https://127.0.0.1:" + std::to_string(running_->port()) + "/feedback/software";
  }

  testsupport::TestCa ca_;
  startup_test::TempDir bin_{"crashbin"};
  Received received_;
  // Declared last, so it is destroyed first: the server stops before received_, which its handler
  // writes, goes away.
  std::unique_ptr<testsupport::Running> running_;
};

TEST_F(Crash, EveryKindOfPanicIsPrintedReportedAndAborts) {
  struct Case {
    std::string mode;
    std::string printed_text;  // after "panic hook panicked at <location>"
    // Only string-literal panics carry their text as payload; composed, expect and exception modes
    // report "unknown panic" even though their printed text is full.
    std::string payload;
    bool has_location;
  } cases[] = {
      {"constant", ":\nthe probe failed on purpose", "the probe failed on purpose", true},
      {"composed", ":\nthe probe failed 4 times", "unknown panic", true},
      {"expect",
       ":\nunable to create thread with 8MiB stack: Resource temporarily unavailable (os error 11)",
       "unknown panic", true},
      {"exception", ":\nescaped exception", "unknown panic", false},
      {"thread", ":\npanic on a worker", "panic on a worker", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    {
      std::lock_guard<std::mutex> lock(received_.m);
      // The server lives across all cases, so each case starts from an empty list before it counts
      // exactly one request.
      received_.requests.clear();
    }
    // before and after bracket the run so the report's timestamp, in whole seconds, can be checked
    // against them.
    const auto before = std::chrono::system_clock::now();
    RunResult r = probe(c.mode, url());
    const auto after = std::chrono::system_clock::now();
    EXPECT_EQ(r.signal, SIGABRT) << r.out << r.err;
    EXPECT_EQ(r.err, "");

    // The printed line, with the location of the panic in the probe.
    ASSERT_EQ(r.out.rfind("panic hook panicked at ", 0), 0u) << r.out;
    std::string location;
    if (c.has_location) {
      std::string rest = r.out.substr(std::string("panic hook panicked at ").size());
      // The location runs up to the first ":\n", which ends the "panicked at" line; colons inside
      // the location itself are kept.
      location = rest.substr(0, rest.find(":\n"));
      EXPECT_EQ(location.rfind("tests/startup/crash_probe.cpp:", 0), 0u) << location;
      EXPECT_EQ(r.out, "panic hook panicked at " + location + c.printed_text + "\n");
    } else {
      EXPECT_EQ(r.out, "panic hook panicked at unknown location" + c.printed_text + "\n");
    }

    std::lock_guard<std::mutex> lock(received_.m);
    ASSERT_EQ(received_.requests.size(), 1u);
    const httplib::Request& req = received_.requests[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/feedback/software");
    EXPECT_EQ(req.get_header_value("Content-Type"), "application/json");

    const std::string& body = req.body;
    std::size_t at = 0;
    // Checks that the keys appear in this sorted order: the first must open the body as
    // {"attachment":, which sets at to 1. Each later key must follow a comma, and the search
    // starts where the previous key matched, so a key out of order gives npos.
    for (const char* key : {"attachment", "content", "event", "file", "os", "product", "userID", "version"}) {
      std::size_t next = body.find("{\"" + std::string(key) + "\":", at) == 0 && at == 0
                             ? 1
                             : body.find(",\"" + std::string(key) + "\":", at);
      ASSERT_NE(next, std::string::npos) << key << " in " << body.substr(0, 300);
      at = next;
    }
    json report = json::parse(body);
    std::vector<std::string> content = startup_test::split_lines(report["content"].get<std::string>());
    ASSERT_EQ(content.size(), 3u);
    EXPECT_EQ(content[0], "error while running the corlumo shell application");
    // The payload line ends with a space after the payload text.
    EXPECT_EQ(content[1], "payload " + c.payload + " ");
    EXPECT_EQ(content[2], "location " + (c.has_location ? location : std::string("unknown location")));
    EXPECT_EQ(report["userID"], "8e1f0c2a-77b1-4c3d-9a0b-1234abcd5678");
    EXPECT_EQ(report["attachment"], "[]");
    EXPECT_EQ(report["version"], "2.8.5");

    // "[<seconds>] SYSTEM INFO \n\n" and the report, its keys sorted.
    const std::string file = report["file"];
    ASSERT_EQ(file.front(), '[');
    std::size_t close = file.find(']');
    // The stamp is the text between '[' and the first ']', e.g. "[1700000000]" gives close = 11
    // and substr(1, 10).
    long long stamp = std::stoll(file.substr(1, close - 1));
    EXPECT_GE(stamp, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
    EXPECT_LE(stamp, std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count());
    const std::string head = "] SYSTEM INFO \n\n";
    ASSERT_EQ(file.substr(close, head.size()), head);
    json system = json::parse(file.substr(close + head.size()));
    EXPECT_TRUE(system.contains("disks"));
    // Re-writing it with sorted keys gives the very same text.
    EXPECT_EQ(system.dump(), file.substr(close + head.size()));
  }
}

// A single check after the loop covers all three modes, because none of them may post anything.
TEST_F(Crash, WithoutTheHookAndInsideItNothingIsSent) {
  struct Case {
    std::string mode;
    std::string err_pattern;
  } cases[] = {
      // The standard path: the description on standard error, then the abort.
      {"unhooked", ":\nbefore the hook\n"},
      // A panic inside the hook stops at once.
      {"nested", "thread panicked while processing panic. aborting.\n"},
      // So does an exception out of the hook: it never reaches the caller.
      {"throwing", "thread panicked while processing panic. aborting.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    RunResult r = probe(c.mode, url());
    EXPECT_EQ(r.signal, SIGABRT) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err_pattern), std::string::npos) << r.err;
    if (c.mode == "unhooked") {
      // Without a hook, standard error must begin with "panicked at"; the other two modes only
      // have to contain the abort message.
      EXPECT_EQ(r.err.rfind("panicked at ", 0), 0u) << r.err;
    }
  }
  std::lock_guard<std::mutex> lock(received_.m);
  EXPECT_TRUE(received_.requests.empty());
}

TEST_F(Crash, WithoutAMachineIdentifierTheZeroIdIsSent) {
  RunResult r = probe("constant", url(), /*with_ioreg=*/false);
  EXPECT_EQ(r.signal, SIGABRT);
  std::lock_guard<std::mutex> lock(received_.m);
  ASSERT_EQ(received_.requests.size(), 1u);
  // When no ioreg is found on PATH, the userID falls back to all zeros in this grouped form.
  EXPECT_EQ(json::parse(received_.requests[0].body)["userID"], "0000-0000-0000-0000");
}

TEST_F(Crash, AServerThatNeverAnswersHoldsTheProcessForAboutThreeSeconds) {
  // A socket that listens but never accepts: the connection completes in the
  // kernel and the TLS greeting never comes back.
  testsupport::SilentListener listener;
  const std::string silent = "https://127.0.0.1:" + std::to_string(listener.port()) + "/feedback/software";

  RunResult r = probe("constant", silent);
  EXPECT_EQ(r.signal, SIGABRT) << r.out << r.err;
  EXPECT_FALSE(r.timed_out);
  // The lower bound of 2900 ms shows the hook waits its full limit; the upper bound of 8000 ms
  // shows it then gives up and aborts.
  EXPECT_GE(r.elapsed, std::chrono::milliseconds(2900));
  EXPECT_LE(r.elapsed, std::chrono::milliseconds(8000));
}

TEST_F(Crash, ARefusedConnectionEndsAtOnce) {
  RunResult r = probe("constant", "https://127.0.0.1:" + std::to_string(testsupport::closed_port()) +
                                      "/feedback/software");
  EXPECT_EQ(r.signal, SIGABRT) << r.out << r.err;
  // A refused connection must finish below the 2900 ms that the silent server needs, so a failed
  // connect does not wait out the send limit.
  EXPECT_LE(r.elapsed, std::chrono::milliseconds(2900));
}

#ifdef CORLUMO_INSTALLER_EXE
// The installer itself, started without a display: building the application
// fails, which is a panic, and the report goes to the configured feedback
// host. Here it can only reach a stand-in proxy on loopback, which records
// the tunnel request and closes.
TEST(CrashInstaller, AFailedBuildIsReportedToTheFeedbackHost) {
  testsupport::SilentListener listener;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(listener.port());
  // Acts as the proxy: it waits up to 15 s for a connection, then reads until the blank line that
  // ends the header, EOF or 5 s of silence, and closes without answering; it returns "" if nobody
  // connects.
  auto tunnel = std::async(std::launch::async, [s = listener.fd()] {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 15000) != 1) return std::string();
    int c = ::accept(s, nullptr, nullptr);
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 5000) != 1) break;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    ::close(c);
    return head;
  });

  startup_test::TempDir home("crash-installer");
  std::filesystem::create_directories(home.path() / "run");
  // The runtime directory is made owner-only before it is handed to the installer as
  // XDG_RUNTIME_DIR.
  std::filesystem::permissions(home.path() / "run", std::filesystem::perms(0700));
  RunOptions o;
  // Removing both display variables makes the application build fail, and clearing NO_PROXY and
  // the other proxy spellings leaves HTTPS_PROXY and ALL_PROXY as the only route out.
  o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "DETACH_VOLUME", "NO_PROXY", "no_proxy",
                 "https_proxy", "all_proxy", "http_proxy", "HTTP_PROXY"};
  o.set_env = {{"HTTPS_PROXY", proxy}, {"ALL_PROXY", proxy}, {"HOME", home.path().string()},
               {"XDG_RUNTIME_DIR", (home.path() / "run").string()},
               {"XDG_DATA_HOME", (home.path() / "data").string()},
               {"XDG_CACHE_HOME", (home.path() / "cache").string()},
               {"TMPDIR", home.path().string()}};
  o.limit = std::chrono::seconds(90);
  RunResult r = startup_test::run_program(CORLUMO_INSTALLER_EXE, {}, o);
  // Called after run_program returns, so the proxy thread has already had its chance to record the
  // tunnel request.
  std::string head = tunnel.get();

  EXPECT_EQ(r.signal, SIGABRT) << r.out << r.err;
  std::vector<std::string> lines = startup_test::split_lines(r.out);
  // Standard output must hold exactly three lines; only the second and third are checked.
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[1].rfind("panic hook panicked at ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[1].rfind("panic hook panicked at src/app/run.cpp:", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("error while running the corlumo shell application: ", 0), 0u) << lines[2];
  // The proxy must have seen a CONNECT to the configured feedback host on port 443, which shows
  // the report was addressed there.
  EXPECT_EQ(head.rfind("CONNECT " CORLUMO_FEEDBACK_HOST ":443 ", 0), 0u) << head;
}
#endif

}  // namespace
