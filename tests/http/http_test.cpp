/*
 * Exercises http::Client end to end against loopback servers: httplib servers wrapped in
 * testsupport::Running for ordinary exchanges, and testsupport::RawServer for hand-written
 * replies. Each test builds an http::Request and calls one of two methods. fetch returns either a
 * Response or an Error. send streams the head and body into callbacks and returns an optional
 * Error. The tests then check status, echoed headers, error kind and error text. The HttpTest
 * fixture clears the proxy variables around each test, and its ok and failed helpers turn an
 * unexpected outcome into a recorded failure. normalise_url, body_text and
 * builtin_root_certificates are checked without a server.
 */
#include "platform/http/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <variant>

#include "common/errors.hpp"
#include "loopback.hpp"
#include "platform/http/root_certs.hpp"
#include "platform/http/testing.hpp"

using namespace corlumo;
using namespace std::chrono_literals;
using testsupport::Running;

namespace {

// Lower- and upper-case spellings of each proxy variable, cleared by the fixture so that a proxy
// set in the shell running the tests cannot divert loopback requests.
constexpr const char* kProxyVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                      "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

class HttpTest : public ::testing::Test {
 protected:
  // Cleared before each test so none inherits a proxy setting; the proxy test sets HTTP_PROXY and
  // NO_PROXY itself.
  void SetUp() override {
    for (const char* v : kProxyVars) unsetenv(v);
  }
  // Cleared again afterwards because setenv changes the whole process and would otherwise leak
  // into later tests.
  void TearDown() override {
    for (const char* v : kProxyVars) unsetenv(v);
  }

  std::string base(const Running& r, const char* host = "127.0.0.1") const {
    return std::string("http://") + host + ":" + std::to_string(r.port());
  }

  // Shared by several tests; a caller may add routes before handing the server to Running, as the
  // credentials test does.
  static std::unique_ptr<httplib::Server> echo_server() {
    auto s = std::make_unique<httplib::Server>();
    // Answers with the request's method, headers and body.
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      // The method comes first, so tests check the verb with rfind(..., 0) == 0.
      std::string out = req.method + "\n";
      for (const auto& [k, v] : req.headers) {
        std::string name = k;
        // Names are lowered so tests can search for a header whatever case the client used; values
        // are left as received.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out += name + "=" + v + "\n";
      }
      // The body comes last with no trailing newline, so substr from body= yields exactly what
      // arrived, and an empty body leaves just body=.
      out += "body=" + req.body;
      res.set_content(out, "text/plain");
    };
    s->Get("/echo", echo);
    s->Post("/echo", echo);
    s->Put("/echo", echo);
    // /hop/N redirects N more times, then answers "arrived".
    s->Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // The capture group holds only digits, so stoi parses it; /hop/10 takes ten redirects to
      // reach /hop/0.
      int n = std::stoi(req.matches[1]);
      // Returning here ends the handler, so the last hop sets no redirect.
      if (n == 0) return res.set_content("arrived", "text/plain");
      res.set_redirect("/hop/" + std::to_string(n - 1), 302);
    });
    // 303: the test expects the follow-up to be a GET without the body.
    s->Post("/see-other", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/echo", 303);
    });
    // 307: the test expects the method and body to be kept.
    s->Post("/temporary", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/echo", 307);
    });
    return s;
  }

  // Unwraps a successful fetch; on an Error it records a non-fatal failure with the error text and
  // returns a default Response, so the test goes on and reports further mismatches.
  static http::Response ok(const std::variant<http::Response, http::Error>& r) {
    if (auto* e = std::get_if<http::Error>(&r)) {
      ADD_FAILURE() << "request failed: " << e->text;
      return {};
    }
    return std::get<http::Response>(r);
  }
  // Mirror of ok for tests that expect an Error; a success is recorded with its status, and a
  // default Error is returned.
  static http::Error failed(const std::variant<http::Response, http::Error>& r) {
    if (auto* e = std::get_if<http::Error>(&r)) return *e;
    ADD_FAILURE() << "request succeeded with status " << std::get<http::Response>(r).head.status;
    return {};
  }
};

}  // namespace

TEST_F(HttpTest, GetSendsTheDefaultsAndTheGivenHeaders) {
  Running srv(echo_server());
  http::Client client;
  http::Request req;
  req.url = base(srv) + "/echo";
  req.headers = {{"User-Agent", "corlumo-test/1"}};
  auto r = ok(client.fetch(req));
  EXPECT_EQ(r.head.status, 200);
  EXPECT_EQ(r.head.url, req.url);
  // With no redirect the final url equals the requested one, and content_length matches the bytes
  // actually read.
  EXPECT_EQ(r.head.content_length, r.body.size());
  EXPECT_EQ(r.body.rfind("GET\n", 0), 0u) << r.body;
  EXPECT_NE(r.body.find("accept=*/*\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("user-agent=corlumo-test/1\n"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("content-type"), std::string::npos) << r.body;
}

TEST_F(HttpTest, ACallersAcceptReplacesTheDefault) {
  Running srv(echo_server());
  http::Request req;
  req.url = base(srv) + "/echo";
  // The caller's header is spelt in lower case, so replacing the default must not depend on the
  // spelling Accept.
  req.headers = {{"accept", "text/plain"}};
  auto r = ok(http::Client().fetch(req));
  EXPECT_NE(r.body.find("accept=text/plain\n"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("*/*"), std::string::npos) << r.body;
}

TEST_F(HttpTest, PostCarriesItsBodyWithoutAddingAContentType) {
  Running srv(echo_server());
  // Three sizes: empty, a short form string, and 3 << 20 = 3,145,728 bytes, so a body far beyond
  // one read must still be carried whole.
  for (std::string body : {std::string(), std::string("a=1&b=2"), std::string(3 << 20, 'x')}) {
    http::Request req;
    req.method = "POST";
    req.url = base(srv) + "/echo";
    req.body = body;
    auto r = ok(http::Client().fetch(req));
    EXPECT_EQ(r.body.rfind("POST\n", 0), 0u);
    EXPECT_EQ(r.body.find("content-type"), std::string::npos);
    // No expect header means even the large body is sent without waiting for a 100 Continue.
    EXPECT_EQ(r.body.find("expect"), std::string::npos);
    // An empty body still gives content-length=0, so a POST always states its length.
    EXPECT_NE(r.body.find("content-length=" + std::to_string(body.size()) + "\n"), std::string::npos);
    EXPECT_EQ(r.body.substr(r.body.find("body=") + 5), body);
  }
}

TEST_F(HttpTest, FollowsTenRedirectsAndRefusesTheEleventh) {
  Running srv(echo_server());
  http::Request req;
  req.url = base(srv) + "/hop/10";
  // /hop/10 needs exactly ten redirects and succeeds; /hop/11 needs eleven and fails as a Send
  // error carrying the request_error text for the url first asked for.
  auto r = ok(http::Client().fetch(req));
  EXPECT_EQ(r.head.status, 200);
  EXPECT_EQ(r.body, "arrived");
  // head.url reports the last address reached, not the one requested.
  EXPECT_EQ(r.head.url, base(srv) + "/hop/0");

  req.url = base(srv) + "/hop/11";
  auto e = failed(http::Client().fetch(req));
  EXPECT_EQ(e.kind, http::Error::Kind::Send);
  EXPECT_EQ(e.text, errors::request_error(req.url));
}

TEST_F(HttpTest, RedirectMethodRules) {
  Running srv(echo_server());
  http::Request req;
  req.method = "POST";
  req.body = "payload";
  req.headers = {{"Content-Type", "text/plain"}};
  req.url = base(srv) + "/see-other";
  auto r = ok(http::Client().fetch(req));
  EXPECT_EQ(r.body.rfind("GET\n", 0), 0u) << r.body;
  // Content-Type goes with the body when the method turns into GET.
  EXPECT_EQ(r.body.find("content-type"), std::string::npos) << r.body;
  // Nothing may follow body=: the payload was dropped.
  EXPECT_EQ(r.body.substr(r.body.find("body=")), "body=");

  req.url = base(srv) + "/temporary";
  r = ok(http::Client().fetch(req));
  EXPECT_EQ(r.body.rfind("POST\n", 0), 0u) << r.body;
  EXPECT_EQ(r.body.substr(r.body.find("body=")), "body=payload");
}

TEST_F(HttpTest, CredentialsStayBehindOnARedirectToAnotherHost) {
  auto s = echo_server();
  // port is captured by reference and set only after Running has bound the server; the handler
  // reads it when a request arrives, by which time it holds the real port.
  int port = 0;
  s->Get("/elsewhere", [&port](const httplib::Request&, httplib::Response& res) {
    // localhost on the same port is a different host name for the same server, so the echo shows
    // what crossed the host change.
    res.set_redirect("http://localhost:" + std::to_string(port) + "/echo", 302);
  });
  Running srv(std::move(s));
  port = srv.port();
  http::Request req;
  req.url = base(srv) + "/elsewhere";
  req.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "a=b"}, {"X-Keep", "1"}};
  auto r = ok(http::Client().fetch(req));
  // Authorization and Cookie are dropped, while X-Keep shows other headers still go along.
  EXPECT_EQ(r.body.find("secret"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("cookie"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("x-keep=1"), std::string::npos) << r.body;

  // Same host: they go along.
  req.url = base(srv) + "/hop/1";
  // Only arrival is checked here, since the /hop routes do not echo headers.
  req.headers = {{"Authorization", "Bearer secret"}};
  r = ok(http::Client().fetch(req));
  EXPECT_EQ(r.body, "arrived");
}

TEST_F(HttpTest, NothingListeningGivesTheSendingRequestText) {
  // The query string is included to show the error text quotes the full url unchanged.
  const std::string url = "http://127.0.0.1:" + std::to_string(testsupport::closed_port()) + "/x?y=1";
  http::Request req;
  req.url = url;
  auto e = failed(http::Client().fetch(req));
  EXPECT_EQ(e.kind, http::Error::Kind::Send);
  EXPECT_EQ(e.text, "error sending request for url (" + url + ")");
}

TEST_F(HttpTest, BadInputFailsBeforeAnythingIsSent) {
  // Counts requests that reached the handler; it must stay zero, showing each bad input is refused
  // before anything goes on the wire.
  std::atomic<int> hits{0};
  auto s = std::make_unique<httplib::Server>();
  s->Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("x", "text/plain");
  });
  Running srv(std::move(s));
  const std::string good = base(srv) + "/x";
  struct Case {
    std::string method, url;
    http::Headers headers;
  };
  // Covers an unparseable url, a relative path, file and ftp schemes, header names with a blank or
  // empty, header values carrying CR LF or NUL, a method with a blank, and a url with an embedded
  // NUL.
  const Case cases[] = {
      {"GET", "not a url", {}},
      {"GET", "/relative/path", {}},
      {"GET", "file:///etc/passwd", {}},
      {"GET", "ftp://127.0.0.1/x", {}},
      {"GET", good, {{"Bad Name", "v"}}},
      {"GET", good, {{"", "v"}}},
      {"GET", good, {{"X-Inject", "v\r\nX-Evil: 1"}}},
      {"GET", good, {{"X-Nul", std::string("a\0b", 3)}}},
      {"GE T", good, {}},
      // A NUL byte must not cut the address short.
      {"GET", good + std::string("\0/elsewhere", 11), {}},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = c.method;
    req.url = c.url;
    req.headers = c.headers;
    auto e = failed(http::Client().fetch(req));
    // Each is a Builder error, distinct from the Send kind used for failures on the wire.
    EXPECT_EQ(e.kind, http::Error::Kind::Builder) << c.url;
    EXPECT_EQ(e.text.rfind("builder error", 0), 0u) << e.text;
  }
  EXPECT_EQ(hits.load(), 0);
}

TEST(HttpUrl, GoesOutInTheFormBrowsersSend) {
  struct Case {
    std::string given, sent;
  };
  // Each pair maps what a caller gives to what normalise_url must yield: blanks become %20, blanks
  // around the url are trimmed and tab, newline and CR inside are dropped, existing escapes stay,
  // and the query leaves {, ` and } alone while the path encodes them.
  const Case cases[] = {
      {"http://h/Corlumo 2.8.5.zip", "http://h/Corlumo%202.8.5.zip"},
      {"  http://h/a\tb\nc\r  ", "http://h/abc"},
      {"http://h/a b?q=x y&z='1'#f g", "http://h/a%20b?q=x%20y&z=%271%27#f%20g"},
      {"http://h/%20already%2F", "http://h/%20already%2F"},
      {"http://h/\xC3\xA4?\xC3\xA4", "http://h/%C3%A4?%C3%A4"},
      {"http://h/{x}`<\">\x7F", "http://h/%7Bx%7D%60%3C%22%3E%7F"},
      {"http://h/?{`}", "http://h/?{`}"},
      {"http://u s:p w@h/", "http://u%20s:p%20w@h/"},
      {"https://h:8443", "https://h:8443"},
      {"http://h/a/b?c=d&e#f", "http://h/a/b?c=d&e#f"},
      {"http://a b/x y", "http://a b/x%20y"},  // a host is never encoded
  };
  for (const auto& c : cases) EXPECT_EQ(http::normalise_url(c.given), c.sent) << c.given;
}

TEST_F(HttpTest, BlanksInAPathAreSentPercentEncoded) {
  auto s = std::make_unique<httplib::Server>();
  // Echoes req.target, so the test sees the path as it was sent rather than decoded.
  s->Get(R"(/dl/(.*))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("got " + req.target, "text/plain");
  });
  Running srv(std::move(s));
  http::Request req;
  req.url = base(srv) + "/dl/Corlumo 2.8.5.zip";
  auto r = ok(http::Client().fetch(req));
  EXPECT_EQ(r.body, "got /dl/Corlumo%202.8.5.zip");
  // The reported url is the encoded form that normalise_url produced.
  EXPECT_EQ(r.head.url, base(srv) + "/dl/Corlumo%202.8.5.zip");
  // A blank in the host is still refused before anything is sent.
  req.url = "http://127.0.0.1 :" + std::to_string(srv.port()) + "/";
  EXPECT_EQ(failed(http::Client().fetch(req)).kind, http::Error::Kind::Builder);
}

TEST_F(HttpTest, HeadRequestHasNoBody) {
  auto s = std::make_unique<httplib::Server>();
  s->Get("/f", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1000, 'a'), "text/plain");
  });
  Running srv(std::move(s));
  http::Request req;
  req.method = "HEAD";
  req.url = base(srv) + "/f";
  // content_length still reports the 1000 bytes a GET would return, while no body bytes are read.
  auto r = ok(http::Client().fetch(req));
  EXPECT_EQ(r.head.status, 200);
  EXPECT_EQ(r.head.content_length, 1000u);
  EXPECT_EQ(r.body, "");
}

TEST_F(HttpTest, BodyArrivesInChunksWithoutALength) {
  auto s = std::make_unique<httplib::Server>();
  s->Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
      // Stops after 300000 bytes, i.e. thirty pieces of 10000, each filled with one letter chosen
      // by its index, so piece 29 is 'a' + 29 % 26 = 'd'.
      if (offset >= 300000) {
        sink.done();
        return true;
      }
      std::string piece(10000, static_cast<char>('a' + (offset / 10000) % 26));
      return sink.write(piece.data(), piece.size());
    });
  });
  Running srv(std::move(s));
  http::Request req;
  req.url = base(srv) + "/chunked";
  // Starts at 1 rather than empty, so the later check proves the head callback really stored
  // nullopt for a chunked reply.
  std::optional<std::uint64_t> length = 1;
  std::string body;
  int chunks = 0;
  auto err = http::Client().send(
      req, [&](const http::ResponseHead& h) { length = h.content_length; return true; },
      [&](std::string_view c) { body.append(c); ++chunks; return true; });
  ASSERT_FALSE(err) << err->text;
  EXPECT_EQ(length, std::nullopt);
  ASSERT_EQ(body.size(), 300000u);
  EXPECT_EQ(body[0], 'a');
  EXPECT_EQ(body[299999], static_cast<char>('a' + 29 % 26));
  // More than one chunk shows the body is handed over as it arrives, not gathered first.
  EXPECT_GT(chunks, 1);
}

TEST_F(HttpTest, ConsumerCanStopAtTheHeadOrInTheBody) {
  auto s = std::make_unique<httplib::Server>();
  s->Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1 << 20, 'z'), "application/octet-stream");
  });
  Running srv(std::move(s));
  http::Request req;
  req.url = base(srv) + "/big";
  int chunks = 0;
  // Returning false from the head callback stops before any body is read, so chunks stays 0.
  auto err = http::Client().send(req, [](const http::ResponseHead&) { return false; },
                                 [&](std::string_view) { ++chunks; return true; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, http::Error::Kind::Consumer);
  EXPECT_EQ(chunks, 0);

  // A null head callback is allowed; the body callback returns true at chunks 1 and false at
  // chunks 2, so exactly two chunks are taken before the Consumer error.
  err = http::Client().send(req, nullptr, [&](std::string_view) { return ++chunks < 2; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, http::Error::Kind::Consumer);
  EXPECT_EQ(chunks, 2);
}

TEST_F(HttpTest, TimeOutAndStallLimit) {
  std::atomic<bool> stop{false};
  auto s = std::make_unique<httplib::Server>();
  // Sends 10 bytes, then nothing until the test ends.
  s->Get("/stall", [&stop](const httplib::Request&, httplib::Response& res) {
    // Declares 1000 bytes but writes only 10, then waits up to 3 s (300 sleeps of 10 ms) or until
    // stop, and returns false.
    res.set_content_provider(1000, "application/octet-stream", [&stop](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("0123456789", 10);
      for (int i = 0; i < 300 && !stop; ++i) std::this_thread::sleep_for(10ms);
      return false;
    });
  });
  // Answers the head only after a while.
  s->Get("/late", [&stop](const httplib::Request&, httplib::Response& res) {
    // Delays the head by up to 3 s, cut short once stop is set at the end of the test.
    for (int i = 0; i < 300 && !stop; ++i) std::this_thread::sleep_for(10ms);
    res.set_content("late", "text/plain");
  });
  // Answers after 300 ms.
  s->Get("/soon", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(300ms);
    res.set_content("soon", "text/plain");
  });
  Running srv(std::move(s));

  // Time-outs too long to add to the clock are as good as none.
  for (auto limit : {std::chrono::milliseconds(10'000'000'000'000), std::chrono::milliseconds::max()}) {
    http::Request soon;
    soon.url = base(srv) + "/soon";
    soon.timeout = limit;
    EXPECT_EQ(ok(http::Client().fetch(soon)).body, "soon") << limit.count();
  }

  http::Request req;
  req.url = base(srv) + "/stall";
  // After the first 10 bytes nothing comes, so the 1 s limit ends the read with a Body error whose
  // text states the limit in seconds.
  req.stall_limit = 1s;
  std::string got;
  auto t0 = std::chrono::steady_clock::now();
  auto err = http::Client().send(req, nullptr, [&](std::string_view c) { got.append(c); return true; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, http::Error::Kind::Body);
  EXPECT_EQ(err->text, "error reading response body from url (" + req.url + "): no data received for 1 seconds");
  EXPECT_EQ(got, "0123456789");
  // Under 2.9 s shows the stall limit, not the server's 3 s wait, ended the read.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2900ms);

  req.url = base(srv) + "/late";
  req.stall_limit.reset();
  // 300 ms against a head delayed up to 3 s, so the wait fails with the request_error text.
  req.timeout = 300ms;
  err = http::Client().send(req, nullptr, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, errors::request_error(req.url));

  // Cancelled from another thread while it waits for the head.
  req.timeout.reset();
  // The flag is shared with the client through req.cancel; setting it after 200 ms, while the head
  // is still awaited, ends the send with a Consumer error, the same kind as a callback that
  // declines.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  req.cancel = cancel;
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(200ms);
    *cancel = true;
  });
  err = http::Client().send(req, nullptr, nullptr);
  // Joined before the ASSERTs: a joinable std::thread destroyed by an early return would call
  // std::terminate.
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, http::Error::Kind::Consumer);
  // Lets the stalled handlers stop sleeping so the servers can shut down promptly.
  stop = true;
}

// Too little in a whole stall limit is a stall, whether nothing comes, a
// trickle comes, or interim answers come without end.
TEST_F(HttpTest, LowSpeedCountsAsAStall) {
  std::atomic<bool> stop{false};
  auto s = std::make_unique<httplib::Server>();
  // One byte every 100 ms, for up to 20 s.
  s->Get("/trickle", [&stop](const httplib::Request&, httplib::Response& res) {
    // Declares 200 bytes and writes one per call after about 100 ms, giving roughly ten bytes a
    // second, far below stall_min_bytes.
    res.set_content_provider(200, "application/octet-stream", [&stop](size_t, size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(10ms);
      return !stop && sink.write("t", 1);
    });
  });
  Running srv(std::move(s));
  // "100 Continue" every 50 ms, never a final answer.
  testsupport::RawServer interim([](int fd, const std::atomic<bool>& stopping) {
    // read_head returning false means no full request head arrived, so nothing is sent.
    if (!testsupport::RawServer::read_head(fd, stopping)) return;
    while (!stopping) {
      testsupport::RawServer::send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
      std::this_thread::sleep_for(50ms);
    }
  });

  http::Request req;
  req.url = base(srv) + "/trickle";
  req.stall_limit = 1s;
  // With 1024 bytes required per 1 s window, ten or so bytes a second do not count as progress.
  req.stall_min_bytes = 1024;
  std::string got;
  auto err = http::Client().send(req, nullptr, [&](std::string_view c) { got.append(c); return true; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, http::Error::Kind::Body);
  EXPECT_EQ(err->text, "error reading response body from url (" + req.url + "): no data received for 1 seconds");
  EXPECT_FALSE(got.empty());
  // Some bytes did arrive, but fewer than 100, so the read ended after about one window rather
  // than running the 20 s to the end.
  EXPECT_LT(got.size(), 100u);

  req.url = "http://127.0.0.1:" + std::to_string(interim.port()) + "/";
  // Interim 100 answers must never reach the head callback, and an endless run of them ends as a
  // Send error.
  err = http::Client().send(req, [](const http::ResponseHead&) { ADD_FAILURE() << "an interim head was taken"; return true; }, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, http::Error::Kind::Send);
  EXPECT_EQ(err->text, errors::request_error(req.url));
  stop = true;
}

// Two different body lengths, a length that is not one run of digits, or
// one beyond 2^63 - 1 bytes that no body can have, leave the body's end
// unknown, and a body that ends early would pass for a whole one: such a
// head is refused like a malformed one. Leading zeros do not change a
// length; with a transfer coding the length does not count, but it must
// still be a length.
TEST_F(HttpTest, BodyLengthsThatLeaveTheEndUnknownAreRefused) {
  // head holds the header lines after the status line; taken says whether the client must accept
  // the reply; body defaults to the seven bytes a length of 7 describes.
  struct Case {
    const char* head;
    bool taken;
    const char* body = "1234567";
  };
  // Equal values after trimming and leading zeros (7, 7 and 007) agree and are taken, while 5
  // against 7 or 7 against 70 disagree and are refused; hex, a sign, an inner blank, a trailing
  // comma and an empty value are not one run of digits.
  const Case cases[] = {
      {"Content-Length: 5\r\nContent-Length: 7\r\n", false},
      {"Content-Length: 5, 7\r\n", false},
      {"Content-Length: 7\r\ncontent-length:  7 \r\n", true},
      {"Content-Length: 7, 7\r\n", true},
      {"Content-Length: 7\r\nContent-Length: 007\r\n", true},
      {"Content-Length: 7\r\nContent-Length: 70\r\n", false},
      {"Content-Length: 18446744073709551615\r\n", false},
      {"Content-Length: 18446744073709551616\r\n", false},
      {"Content-Length: 100000000000000000000000\r\n", false},
      {"Content-Length: 9223372036854775808\r\n", false},
      {"content-length: 99999999999999999999, 99999999999999999999\r\n", false},
      {"Content-Length: 0000000000000000000000007\r\n", true},
      {"Transfer-Encoding: chunked\r\nContent-Length: 18446744073709551615\r\n", true, "7\r\n1234567\r\n0\r\n\r\n"},
      {"Content-Length: 0x7\r\n", false},
      {"Content-Length: +7\r\n", false},
      {"Content-Length: 7 0\r\n", false},
      {"Content-Length: 7,\r\n", false},
      {"Content-Length:\r\nContent-Length: 7\r\n", false},
      {"Content-Length: 7\r\nContent-Length: 07, 7\r\n", true},
      {"Transfer-Encoding: chunked\r\nContent-Length: 0x7\r\n", false, "7\r\n1234567\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // A fresh server per case sends the whole raw reply in one write once the request head is
    // read.
    testsupport::RawServer srv([&c](int fd, const std::atomic<bool>& stopping) {
      if (!testsupport::RawServer::read_head(fd, stopping)) return;
      testsupport::RawServer::send_all(fd, std::string("HTTP/1.1 200 OK\r\n") + c.head + "\r\n" + c.body);
    });
    http::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/";
    bool head = false;
    std::optional<std::uint64_t> length;
    std::string body;
    auto err = http::Client().send(
        req, [&](const http::ResponseHead& h) { length = h.content_length; return head = true; },
        [&](std::string_view chunk) { body.append(chunk); return true; });
    if (c.taken) {
      EXPECT_FALSE(err) << c.head << err->text;
      EXPECT_EQ(body, "1234567") << c.head;
      // With Transfer-Encoding the chunked body marks the end, so content_length is reported
      // unknown; otherwise it is 7.
      const bool coded = std::string_view(c.head).find("Transfer-Encoding") != std::string_view::npos;
      EXPECT_EQ(length, coded ? std::nullopt : std::optional<std::uint64_t>(7)) << c.head;
    } else {
      ASSERT_TRUE(err) << c.head;
      EXPECT_EQ(err->kind, http::Error::Kind::Send) << c.head;
      EXPECT_EQ(err->text, errors::request_error(req.url)) << c.head;
      // A refused reply never reaches the head callback.
      EXPECT_FALSE(head) << c.head;
      EXPECT_EQ(body, "") << c.head;
    }
  }
}

TEST_F(HttpTest, ProxiesFromTheSystemOffOrGivenPerRequest) {
  Running origin(echo_server());
  // A forward proxy stand-in: answers every request itself, naming the target.
  auto p = std::make_unique<httplib::Server>();
  std::atomic<int> proxied{0};
  auto answer = [&proxied](const httplib::Request& req, httplib::Response& res) {
    ++proxied;
    res.set_content("via proxy: " + req.target, "text/plain");
  };
  // Matches every path; the body quotes req.target, so a proxied request shows the full origin
  // url.
  p->Get(".*", answer);
  Running proxy_srv(std::move(p));
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy_srv.port());
  // A proxy address where nothing listens, used to show when a proxy is really tried.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::closed_port());
  const std::string url = base(origin) + "/echo";
  http::Request req;
  req.url = url;

  // By default the client follows HTTP_PROXY from the environment; with proxies = false it ignores
  // it and reaches the origin directly.
  setenv("HTTP_PROXY", proxy_url.c_str(), 1);
  auto r = ok(http::Client().fetch(req));
  EXPECT_EQ(r.body, "via proxy: " + url);
  r = ok(http::Client({.proxies = false}).fetch(req));
  EXPECT_EQ(r.body.rfind("GET\n", 0), 0u);

  // The environment's no-proxy list.
  setenv("NO_PROXY", ("127.0.0.1:" + std::to_string(origin.port())).c_str(), 1);
  // NO_PROXY naming the origin's host and port sends the request direct.
  r = ok(http::Client().fetch(req));
  EXPECT_EQ(r.body.rfind("GET\n", 0), 0u);
  unsetenv("NO_PROXY");

  // A proxy that is not there: the sending-request text.
  setenv("HTTP_PROXY", closed.c_str(), 1);
  // Failure against the unreachable proxy shows the environment proxy is used whenever it is set.
  auto e = failed(http::Client().fetch(req));
  EXPECT_EQ(e.text, errors::request_error(url));

  // A request's own proxy replaces the system's settings ...
  req.proxy = http::ProxyOverride{proxy_url, ""};
  // ProxyOverride takes the proxy and a no-proxy list; with an empty list the request goes through
  // the given proxy.
  r = ok(http::Client().fetch(req));
  EXPECT_EQ(r.body, "via proxy: " + url);
  // ... and its no-proxy hosts are reached directly.
  req.proxy = http::ProxyOverride{closed, "127.0.0.1:" + std::to_string(origin.port())};
  r = ok(http::Client().fetch(req));
  EXPECT_EQ(r.body.rfind("GET\n", 0), 0u);
  // Two requests reached the proxy: the first environment fetch and the first override; the rest
  // went direct or failed.
  EXPECT_EQ(proxied.load(), 2);
}

TEST_F(HttpTest, HttpsTrustsOnlyTheCompiledInRootsAndTheTestCa) {
  testsupport::TestCa ca;
  // The server presents the test CA's certificate, which the client accepts only once
  // trust_extra_ca has added that CA.
  auto s = std::make_unique<httplib::SSLServer>(ca.cert_path().c_str(), ca.key_path().c_str());
  s->Get("/secure", [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
  Running srv(std::move(s));
  http::Request req;
  req.url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/secure";

  // The environment cannot add a root certificate.
  setenv("SSL_CERT_FILE", ca.ca_path().c_str(), 1);
  setenv("CURL_CA_BUNDLE", ca.ca_path().c_str(), 1);
  // Even with both variables pointing at the test CA, the handshake fails and is reported with the
  // request_error text.
  auto e = failed(http::Client().fetch(req));
  EXPECT_EQ(e.text, errors::request_error(req.url));
  unsetenv("SSL_CERT_FILE");
  unsetenv("CURL_CA_BUNDLE");

  http::testing::trust_extra_ca(ca.ca_pem());
  auto r = ok(http::Client().fetch(req));
  EXPECT_EQ(r.body, "secret");
  // The name is checked too.
  req.url = "https://localhost:" + std::to_string(srv.port()) + "/secure";
  EXPECT_EQ(ok(http::Client().fetch(req)).body, "secret");
}

TEST(HttpBodyText, DecodesByTheNamedCharset) {
  struct Case {
    const char* content_type;
    std::string bytes;
    std::string text;
  };
  // With no Content-Type or no charset the bytes are read as UTF-8, invalid ones replaced; a named
  // charset matches in any case, quoted or not, with extra parameters ignored; an unknown one
  // falls back to UTF-8; latin1 and UTF-16LE bytes are recoded.
  const Case cases[] = {
      {nullptr, "Not Found", "Not Found"},
      {"text/plain; charset=utf-8", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"text/plain", "bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"text/html; charset=ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"text/html; Charset=\"latin1\"; x=y", "\xE9t\xE9", "\xC3\xA9t\xC3\xA9"},
      {"text/plain; charset=no-such-charset", "ok \xFF", "ok \xEF\xBF\xBD"},
      {"text/plain; charset=utf-16le", std::string("h\0i\0", 4), "hi"},
  };
  for (const auto& c : cases) {
    http::ResponseHead head;
    // Only a Content-Type header is set; nullptr means the head has none.
    if (c.content_type) head.headers.push_back({"Content-Type", c.content_type});
    EXPECT_EQ(http::body_text(head, c.bytes), c.text) << (c.content_type ? c.content_type : "none");
  }
}

TEST(HttpRootCertificates, TheBuildMachinesBundleIsCompiledIn) {
  // Counts PEM certificate markers; more than 50 shows a real bundle rather than a few entries,
  // and the bytes must equal the bundle file given to the test build.
  const std::string_view pem = http::builtin_root_certificates();
  std::size_t count = 0;
  for (auto pos = pem.find("-----BEGIN CERTIFICATE-----"); pos != std::string_view::npos;
       pos = pem.find("-----BEGIN CERTIFICATE-----", pos + 1))
    ++count;
  EXPECT_GT(count, 50u);
  EXPECT_EQ(pem, testsupport::read_file(CORLUMO_TEST_CA_BUNDLE));
}
