/*
 * Tests the download command against a local httplib server and against raw socket servers. It
 * checks the written file, the progress messages, exact failure texts, request headers and method,
 * proxy settings, the stall limit, announced lengths, transfer codings, redirects and argument
 * errors. The DownloadTest fixture starts a server for each test. Its routes serve whole, chunked,
 * echoed, missing, redirecting, dropped, stalled and trickling bodies, and record hits, headers,
 * method and body into fixture fields that the tests read after run returns. SetUp clears the
 * proxy variables; TearDown stops the server and restores the stall settings that some tests
 * change.
 */
#include "commands/download.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "calls.hpp"
#include "common/errors.hpp"
#include "loopback.hpp"
#include "platform/http/http.hpp"
#include "platform/http/testing.hpp"

using namespace corlumo;
using namespace std::chrono_literals;
using testsupport::Running;
namespace fs = std::filesystem;

namespace {

// Both spellings of each variable are cleared, so a proxy set on the host cannot capture the
// loopback requests.
constexpr const char* kProxyVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                      "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // Letters A to Z with a shift that grows by one every 1,000 bytes, so misplaced or repeated
  // blocks show up in comparisons.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7 + i / 1000) % 26);
  return s;
}

// `data` in the gzip format.
std::string gzip(const std::string& data) {
  z_stream z{};
  // A window of 15 + 16 asks zlib for a gzip wrapper instead of a zlib one.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound sizes the output so that a single Z_FINISH call can finish; any failure gives an
  // empty string.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kProxyVars) unsetenv(v);
    // The fake app's home is the temporary folder.
    app_->home = dir_.path();
    auto s = std::make_unique<httplib::Server>();
    s->Get("/file", [this](const httplib::Request& req, httplib::Response& res) {
      // hits_ counts every request that reached a handler; a test checks it to tell whether a
      // failure came before or after the server answered.
      ++hits_;
      last_headers_ = req.headers;
      res.set_content(file_, "application/zip");
    });
    // Shared by GET and POST, so one route shows which method a body selects.
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      ++hits_;
      method_ = req.method;
      body_ = req.body;
      has_content_type_ = req.has_header("Content-Type");
      res.set_content("ok", "text/plain");
    };
    s->Get("/record", record);
    s->Post("/record", record);
    s->Get("/chunked", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      // No length is announced; the body goes out in pieces of up to 20,000 bytes, and done() ends
      // the chunked stream once the offset passes the end.
      res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        if (offset >= file_.size()) {
          sink.done();
          return true;
        }
        std::size_t n = std::min<std::size_t>(20000, file_.size() - offset);
        return sink.write(file_.data() + offset, n);
      });
    });
    // The body is the path segment as the server decoded it, so the test sees which URL arrived.
    s->Get(R"(/named/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits_;
      res.set_content(std::string(req.matches[1]), "application/zip");
    });
    s->Get("/missing", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.status = 404;
      res.set_content("Not Found", "text/plain");
    });
    // /hop/n redirects n times before answering "arrived"; this route does not count hits.
    s->Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      if (n == 0) return res.set_content("arrived", "text/plain");
      res.set_redirect("/hop/" + std::to_string(n - 1), 301);
    });
    // Announces 100,000 bytes, sends 30,000, then drops the connection.
    s->Get("/drop", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100000, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 // Returning false once 30,000 bytes are out (three pieces of
                                 // 10,000) aborts the response short of the 100,000 announced.
                                 if (offset >= 30000) return false;
                                 std::string piece(10000, 'd');
                                 return sink.write(piece.data(), piece.size());
                               });
    });
    // Sends 5,000 bytes, then nothing until the test ends.
    s->Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100000, "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) {
                                   std::string piece(5000, 's');
                                   return sink.write(piece.data(), piece.size());
                                 }
                                 // Holds for up to 5 s (500 × 10 ms), or until TearDown sets
                                 // stop_, then aborts.
                                 for (int i = 0; i < 500 && !stop_; ++i) std::this_thread::sleep_for(10ms);
                                 return false;
                               });
    });
    // One byte every 100 ms, for up to 20 s.
    s->Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
      // Each call sleeps 100 ms before writing one byte, so about 10 bytes a second arrive, far
      // below 1 KiB per second.
      res.set_content_provider(200, "application/octet-stream", [this](size_t, size_t, httplib::DataSink& sink) {
        for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(10ms);
        return !stop_ && sink.write("t", 1);
      });
    });
    server_ = std::make_unique<Running>(std::move(s));
  }
  void TearDown() override {
    // stop_ is set before the server is destroyed, so the stalled and trickling providers return
    // instead of holding its threads.
    stop_ = true;
    server_.reset();
    for (const char* v : kProxyVars) unsetenv(v);
    // The default stall settings are restored for the next test, whatever this one set.
    set_download_stall_limit(60s);
    set_download_stall_min_bytes(1024);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  Json args(const std::string& u, const fs::path& target) const {
    // The valid arguments every test starts from: no headers, a progress channel, and an id key.
    return Json{{"url", u}, {"filePath", target.string()}, {"headers", Json::object()},
                {"onProgress", {{"$channel", 1}}}, {"id", 12345}};
  }
  // A header of the last /file request (names compared case-insensitively).
  std::string header(const std::string& name) const {
    auto it = last_headers_.find(name);
    // "(none)" tells a missing header apart from one sent empty.
    return it == last_headers_.end() ? std::string("(none)") : it->second;
  }
  testsupport::Answer run(const Json& a) { return testsupport::call(app_, "download", a); }

  // The progress messages as parsed JSON objects.
  std::vector<Json> messages() const {
    std::vector<Json> out;
    // Every message the progress channel recorded, in the order it was sent.
    for (const auto& m : app_->progress->messages()) out.push_back(Json::parse(m));
    return out;
  }

  testsupport::TempDir dir_;
  std::shared_ptr<testsupport::FakeApp> app_ = std::make_shared<testsupport::FakeApp>();
  // 1,000,003 bytes, big enough to arrive as many chunks.
  std::string file_ = pattern(1'000'003);
  std::atomic<int> hits_{0};
  httplib::Headers last_headers_;
  std::string method_, body_;
  bool has_content_type_ = false;
  // Atomic because the provider threads read it while TearDown sets it.
  std::atomic<bool> stop_{false};
  std::unique_ptr<Running> server_;
};

// Checks the messages of a download of `size` bytes announced as `total`.
void expect_consistent(const std::vector<Json>& msgs, std::uint64_t size, std::uint64_t total) {
  // Each message has four keys. progress is that chunk's size and never zero, and progressTotal is
  // the running sum. For example, chunks of 16,384 and 100 give totals of 16,384 and 16,484. total
  // is the announced length, or 0 when none was given.
  ASSERT_FALSE(msgs.empty());
  std::uint64_t sum = 0;
  for (const auto& m : msgs) {
    ASSERT_EQ(m.size(), 4u);
    sum += m["progress"].get<std::uint64_t>();
    EXPECT_EQ(m["progressTotal"].get<std::uint64_t>(), sum);
    EXPECT_EQ(m["total"].get<std::uint64_t>(), total);
    EXPECT_GT(m["progress"].get<std::uint64_t>(), 0u);
  }
  EXPECT_EQ(sum, size);
  EXPECT_EQ(msgs.back()["progressTotal"].get<std::uint64_t>(), size);
}

}  // namespace

TEST_F(DownloadTest, WritesTheFileAndReportsEveryChunk) {
  const fs::path target = dir_ / "installer-1.0.zip";
  auto a = args(url("/file"), target);
  // Headers from the arguments are sent as given.
  a["headers"] = {{"User-Agent", "Corlumo-Test/1.0"}, {"X-Trace", "abc"}};
  auto answer = run(a);
  ASSERT_TRUE(answer.ok) << answer.text;
  // A successful download answers with the JSON text null.
  EXPECT_EQ(answer.text, "null");
  EXPECT_EQ(testsupport::read_file(target), file_);
  auto msgs = messages();
  expect_consistent(msgs, file_.size(), file_.size());
  // Every message went out before the answer.
  EXPECT_EQ(answer.messages_before, msgs.size());
  // The keys in their order, compact.
  EXPECT_EQ(app_->progress->messages().front().rfind("{\"progress\":", 0), 0u);
  EXPECT_NE(app_->progress->messages().front().find(",\"progressTotal\":"), std::string::npos);
  // The given headers, and the client's accept.
  EXPECT_EQ(header("User-Agent"), std::string("Corlumo-Test/1.0"));
  EXPECT_EQ(header("X-Trace"), std::string("abc"));
  EXPECT_EQ(header("Accept"), std::string("*/*"));
  // Created with 0666 before the file-mode mask.
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and then put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // For example, with a mask of 022 the file gets 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(DownloadTest, BodyWithoutALengthHasTotalZero) {
  const fs::path target = dir_ / "chunked.bin";
  auto answer = run(args(url("/chunked"), target));
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(testsupport::read_file(target), file_);
  // With no length announced, every message carries total 0.
  expect_consistent(messages(), file_.size(), 0);
}

TEST_F(DownloadTest, ExistingFileIsTruncated) {
  const fs::path target = dir_ / "old.zip";
  // The old content is three times larger, so a matching size proves the file was truncated, not
  // overwritten in place.
  testsupport::write_file(target, std::string(3'000'000, 'o'));
  auto answer = run(args(url("/file"), target));
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(fs::file_size(target), file_.size());
  EXPECT_EQ(testsupport::read_file(target), file_);
}

TEST_F(DownloadTest, StatusOutsideTwoHundredsRejectsWithTheBodyAndCreatesNothing) {
  const fs::path target = dir_ / "nothing.zip";
  auto answer = run(args(url("/missing"), target));
  EXPECT_FALSE(answer.ok);
  // The rejection carries the status code and the response body.
  EXPECT_EQ(answer.text, "request failed with status code 404: Not Found");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(messages().empty());
}

TEST_F(DownloadTest, BodySelectsPostEvenWhenEmpty) {
  struct Case {
    const char* label;
    std::optional<Json> body;  // nullopt: key absent
    const char* method;
  };
  // A body key that is absent or null means GET; any string, even an empty one, means POST, and no
  // Content-Type is added in either case.
  const Case cases[] = {
      {"absent", std::nullopt, "GET"},
      {"null", Json(nullptr), "GET"},
      {"empty", Json(""), "POST"},
      {"text", Json("a=1"), "POST"},
  };
  for (const auto& c : cases) {
    auto a = args(url("/record"), dir_ / "r.txt");
    if (c.body) a["body"] = *c.body;
    auto answer = run(a);
    ASSERT_TRUE(answer.ok) << c.label << ": " << answer.text;
    EXPECT_EQ(method_, c.method) << c.label;
    EXPECT_EQ(body_, c.body && c.body->is_string() ? c.body->get<std::string>() : "") << c.label;
    EXPECT_FALSE(has_content_type_) << c.label;
  }
}

TEST_F(DownloadTest, MissingFolderFailsAfterTheServerAnswered) {
  // The request goes out first and the file is opened only after the server answers, so the
  // failure is ENOENT and the missing folder is not created.
  auto answer = run(args(url("/file"), dir_ / "no-such-folder" / "f.zip"));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, errors::os_error(2));
  EXPECT_EQ(answer.text, "No such file or directory (os error 2)");
  EXPECT_EQ(hits_.load(), 1);
  EXPECT_FALSE(fs::exists(dir_ / "no-such-folder"));
}

TEST_F(DownloadTest, FilePathWithANulByteCreatesNoFile) {
  const fs::path cut = dir_ / "cut.zip";
  auto a = args(url("/file"), cut);
  // Everything after the NUL would be cut off by the system call, so the path is refused, though
  // only after the single request.
  a["filePath"] = cut.string() + std::string("\0.part", 6);
  auto answer = run(a);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "file path contains a NUL byte");
  EXPECT_EQ(hits_.load(), 1);
  EXPECT_FALSE(fs::exists(cut));
  // Nothing at all is left in the folder, not even a file named with the part before the NUL.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(DownloadTest, UrlWithANulByteIsNotFetched) {
  // A NUL in the URL fails while the request is being built, before any connection, so the server
  // counts no hit.
  auto answer = run(args(url("/file") + std::string("\0/record", 8), dir_ / "u.zip"));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text.rfind("builder error", 0), 0u) << answer.text;
  EXPECT_EQ(hits_.load(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "u.zip"));
}

TEST_F(DownloadTest, FullDiskShowsOsError28) {
  // /dev/full refuses every write with ENOSPC, which must show up as os error 28.
  auto answer = run(args(url("/file"), "/dev/full"));
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.text.find("(os error 28)"), std::string::npos) << answer.text;
}

// A FIFO at filePath is refused as soon as the server has answered, whether
// or not something holds it open for reading: writing into it would wait for
// its reader, where no stall limit reaches. Nothing is written into it.
TEST_F(DownloadTest, FifoAtFilePathIsRefusedAtOnce) {
  for (bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "held open for reading" : "nobody reading");
    const fs::path fifo = dir_ / (reader ? "read.fifo" : "unread.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The read end opens non-blocking so that opening it does not wait for a writer.
    const int read_end = reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (reader) {
      ASSERT_GE(read_end, 0);
    }
    hits_ = 0;
    // The 15 s limit makes a download blocked on the FIFO fail the test instead of hanging it.
    auto answer = testsupport::call(app_, "download", args(url("/file"), fifo), 15s);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, errors::os_error(ENXIO));
    EXPECT_EQ(answer.text, "No such device or address (os error 6)");
    EXPECT_EQ(hits_.load(), 1);
    if (reader) {
      char byte;
      // A read that gets no bytes, 0 or -1, shows that nothing was written into the FIFO.
      EXPECT_LE(::read(read_end, &byte, 1), 0);
      ::close(read_end);
    }
  }
  EXPECT_TRUE(messages().empty());
}

TEST_F(DownloadTest, DroppedConnectionLeavesThePartialFile) {
  const fs::path target = dir_ / "partial.zip";
  auto answer = run(args(url("/drop"), target));
  EXPECT_FALSE(answer.ok);
  // The error belongs to the reading phase, names the URL, and is not the text for a request that
  // failed to send.
  EXPECT_EQ(answer.text.rfind("error reading response body from url (" + url("/drop") + "): ", 0), 0u)
      << answer.text;
  EXPECT_EQ(answer.text.find("sending request for url"), std::string::npos);
  ASSERT_TRUE(fs::exists(target));
  // The 30,000 bytes that did arrive stay on disk; the messages add up to them while carrying the
  // 100,000 that were announced.
  EXPECT_EQ(testsupport::read_file(target), std::string(30000, 'd'));
  expect_consistent(messages(), 30000, 100000);
}

// Fewer than 1 KiB within the stall limit fails the transfer with the same
// text whether nothing more comes or a trickle does.
TEST_F(DownloadTest, StalledOrTricklingTransferFailsAfterTheStallLimit) {
  // Only the time limit changes; the minimum of 1,024 bytes stays at its default.
  set_download_stall_limit(1s);
  EXPECT_EQ(download_stall_limit(), 1s);
  EXPECT_EQ(download_stall_min_bytes(), 1024u);
  for (const char* path : {"/stall", "/trickle"}) {
    const fs::path target = dir_ / "stalled.zip";
    auto answer = run(args(url(path), target));
    EXPECT_FALSE(answer.ok) << path;
    EXPECT_EQ(answer.text, "error reading response body from url (" + url(path) + "): no data received for 1 seconds");
    const std::string got = testsupport::read_file(target);
    // How many trickled bytes arrive depends on timing, so only their content is checked.
    if (std::string(path) == "/stall") EXPECT_EQ(got, std::string(5000, 's'));
    else EXPECT_EQ(got, std::string(got.size(), 't'));
  }
}

// Interim answers without end are no data; a head with two different
// lengths is malformed. Both fail like a server that never answers, and
// create no file.
TEST_F(DownloadTest, EndlessInterimAnswersAndTwoLengthsAreRefused) {
  set_download_stall_limit(1s);
  // Sends interim 100 Continue heads every 50 ms and never a final answer.
  testsupport::RawServer interim([](int fd, const std::atomic<bool>& stopping) {
    if (!testsupport::RawServer::read_head(fd, stopping)) return;
    while (!stopping) {
      testsupport::RawServer::send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
      std::this_thread::sleep_for(50ms);
    }
  });
  testsupport::RawServer two_lengths([](int fd, const std::atomic<bool>& stopping) {
    if (!testsupport::RawServer::read_head(fd, stopping)) return;
    // Two different Content-Length values make the head malformed.
    testsupport::RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\n1234567");
  });
  for (int port : {interim.port(), two_lengths.port()}) {
    const std::string u = "http://127.0.0.1:" + std::to_string(port) + "/a.zip";
    const fs::path target = dir_ / "refused.zip";
    auto answer = run(args(u, target));
    EXPECT_FALSE(answer.ok);
    // Both failures get the same text as a request the server never answered, and no file is
    // created.
    EXPECT_EQ(answer.text, errors::request_error(u));
    EXPECT_FALSE(fs::exists(target));
  }
  EXPECT_TRUE(messages().empty());
}

// The announced length is read once, for the transfer and for the total of
// the messages. A length that is not one run of digits (a sign, hex, inner
// blanks, a list whose members differ), or that no body can have (more than
// 2^63 - 1 bytes), leaves the body's end unknown: the response is refused
// like a malformed one and no file is created, instead of a short or empty
// body being taken for the whole. Leading zeros and a list of equal numbers
// are that number. A length that can be real keeps the client's own check: a
// body that ends short of it is a failed transfer whose messages carry that
// length.
TEST_F(DownloadTest, TheAnnouncedLengthIsReadOnceForTheTransferAndTheTotal) {
  enum class Outcome { Refused, Whole, Short };
  struct Case {
    std::string length;
    Outcome outcome;
    // Ten bytes of body unless a case says otherwise.
    std::size_t sent = 10;
  };
  const Case cases[] = {
      {"18446744073709551615", Outcome::Refused},
      {"100000000000000000000000", Outcome::Refused},
      {"9223372036854775808", Outcome::Refused},
      {"0xa", Outcome::Refused},
      {"1 0", Outcome::Refused},
      {"+10", Outcome::Refused},
      {"-10", Outcome::Refused},
      {"10, 11", Outcome::Refused},
      {"10,", Outcome::Refused},
      {"10, 010", Outcome::Whole},
      {"10, 10", Outcome::Whole},
      {"000000000000000000000010", Outcome::Whole},
      {"10737418240", Outcome::Short, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // The first digits of "0123456789" up to the count sent, then 'b' for the rest; 1,000 gives
    // the ten digits and 990 'b's.
    const std::string sent = std::string("0123456789").substr(0, std::min<std::size_t>(c.sent, 10)) +
                             std::string(c.sent > 10 ? c.sent - 10 : 0, 'b');
    testsupport::RawServer srv([&](int fd, const std::atomic<bool>& stopping) {
      if (!testsupport::RawServer::read_head(fd, stopping)) return;
      testsupport::RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + c.length + "\r\n\r\n" + sent);
    });
    const std::string u = "http://127.0.0.1:" + std::to_string(srv.port()) + "/a.zip";
    const fs::path target = dir_ / "announced.zip";
    fs::remove(target);
    // The channel keeps the messages of earlier cases, so only those added by this run are
    // checked.
    const std::size_t before = messages().size();
    auto answer = run(args(u, target));
    const auto all = messages();
    const std::vector<Json> msgs(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    switch (c.outcome) {
      case Outcome::Refused:
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, errors::request_error(u));
        EXPECT_FALSE(fs::exists(target));
        EXPECT_TRUE(msgs.empty());
        break;
      case Outcome::Whole:
        EXPECT_TRUE(answer.ok) << answer.text;
        EXPECT_EQ(testsupport::read_file(target), sent);
        expect_consistent(msgs, sent.size(), 10);
        break;
      case Outcome::Short:
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text.rfind("error reading response body from url (" + u + "): ", 0), 0u) << answer.text;
        EXPECT_EQ(testsupport::read_file(target), sent);
        // The messages carry the 10,737,418,240 bytes that were announced, even though only 1,000
        // came.
        expect_consistent(msgs, sent.size(), std::stoull(c.length));
        break;
    }
  }
}

// A transfer coding other than chunked is not decoded: the file holds the
// body as it came over the wire, so that what is written never outgrows what
// the server sent, as with a content coding. The request asks for no coding.
TEST_F(DownloadTest, TheBodyIsStoredAsSent) {
  // 8 MiB of zero bytes compress to under 64 KiB, so a decoded file would be far larger than the
  // bytes sent.
  const std::string plain(8 << 20, '\0');
  const std::string packed = gzip(plain);
  ASSERT_LT(packed.size(), 64u * 1024);
  // Chunked framing: each piece of up to 5,000 bytes gets its size in hex and CRLF, and a
  // zero-size chunk ends the body.
  auto chunked = [](const std::string& body) {
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += 5000) {
      const std::string piece = body.substr(at, 5000);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      out += size + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  struct Case {
    const char* label;
    std::string response;
    std::uint64_t total;
  };
  // A gzip transfer coding with chunked, a gzip transfer coding that runs until the connection
  // closes, and a gzip content coding with a length. In all three cases the file must hold the
  // packed bytes.
  const Case cases[] = {
      {"gzip, chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunked(packed), 0},
      {"gzip to the end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nConnection: close\r\n\r\n" + packed, 0},
      {"content gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                           std::to_string(packed.size()) + "\r\n\r\n" + packed,
       packed.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::mutex mu;
    std::string request;
    testsupport::RawServer srv([&](int fd, const std::atomic<bool>& stopping) {
      char buf[4096];
      std::string got;
      // Reads until the blank line that ends the request head, then stores the head under the
      // mutex for the checks below.
      while (!stopping && got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        got.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mu);
        request = got;
      }
      testsupport::RawServer::send_all(fd, c.response);
    });
    const std::string u = "http://127.0.0.1:" + std::to_string(srv.port()) + "/a.zip";
    const fs::path target = dir_ / "coded.zip";
    const std::size_t before = messages().size();
    auto answer = run(args(u, target));
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(fs::file_size(target), packed.size());
    EXPECT_TRUE(testsupport::read_file(target) == packed);
    const auto msgs = messages();
    expect_consistent({msgs.begin() + static_cast<std::ptrdiff_t>(before), msgs.end()}, packed.size(), c.total);
    std::lock_guard lock(mu);
    std::string lowered = request;
    for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The head is lowercased first, so any spelling of a TE or Accept-Encoding header would be
    // found.
    EXPECT_EQ(lowered.find("\r\nte:"), std::string::npos) << request;
    EXPECT_EQ(lowered.find("\r\naccept-encoding:"), std::string::npos) << request;
  }
}

TEST_F(DownloadTest, RedirectLimit) {
  // Ten redirects are followed; an eleventh fails like an unanswered request and writes no file.
  auto answer = run(args(url("/hop/10"), dir_ / "hop.txt"));
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(testsupport::read_file(dir_ / "hop.txt"), "arrived");
  answer = run(args(url("/hop/11"), dir_ / "hop11.txt"));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, errors::request_error(url("/hop/11")));
  EXPECT_FALSE(fs::exists(dir_ / "hop11.txt"));
}

TEST_F(DownloadTest, BrokenSystemProxyFailsUnlessNoProxy) {
  // A proxy at a port where nothing listens makes every proxied request fail to send.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::closed_port());
  setenv("HTTP_PROXY", closed.c_str(), 1);
  const fs::path target = dir_ / "p.zip";
  // noProxy absent, null or false all leave the proxy in use; only true below goes direct.
  for (std::optional<Json> no_proxy : {std::optional<Json>(), std::optional<Json>(nullptr), std::optional<Json>(false)}) {
    auto a = args(url("/file"), target);
    if (no_proxy) a["noProxy"] = *no_proxy;
    auto answer = run(a);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "error sending request for url (" + url("/file") + ")");
    EXPECT_NE(answer.text.find("sending request for url"), std::string::npos);
    EXPECT_FALSE(fs::exists(target));
  }
  auto a = args(url("/file"), target);
  a["noProxy"] = true;
  auto answer = run(a);
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(testsupport::read_file(target), file_);
}

// A manifest path with blanks (or letters beyond ASCII) joined to the server
// downloads like any other.
TEST_F(DownloadTest, UrlWithBlanksDownloads) {
  const fs::path target = dir_ / "blank.zip";
  // The URL has raw blanks and UTF-8 bytes; the server echoes the path as it decoded it.
  auto answer = run(args(url("/named/Corlumo 2.8.5 \xC3\xA4.zip"), target));
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(testsupport::read_file(target), "Corlumo 2.8.5 \xC3\xA4.zip");  // as the server decoded it
}

// A proxy setting that does not parse, or is not UTF-8, is ignored: the
// download goes direct.
TEST_F(DownloadTest, UnparsableSystemProxyIsIgnored) {
  // The first two values do not parse as URLs and the third is not UTF-8; each is ignored.
  for (const char* value : {"http://a:b:3128", "http://x]:1:80", "http://\xff:1"}) {
    setenv("HTTP_PROXY", value, 1);
    const fs::path target = dir_ / "direct.zip";
    auto answer = run(args(url("/file"), target));
    ASSERT_TRUE(answer.ok) << value << ": " << answer.text;
    EXPECT_EQ(testsupport::read_file(target), file_) << value;
  }
}

TEST_F(DownloadTest, APageThatWentAwayDoesNotFailTheDownload) {
  // The channel refuses every message, yet the download still succeeds and the messages are still
  // recorded.
  app_->progress = std::make_shared<testsupport::RecordingChannel>(/*accept=*/false);
  const fs::path target = dir_ / "gone.zip";
  auto answer = run(args(url("/file"), target));
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(testsupport::read_file(target), file_);
  EXPECT_FALSE(app_->progress->messages().empty());
}

TEST_F(DownloadTest, ArgumentErrorsNameTheFirstBadKeyAndTouchNothing) {
  const fs::path target = dir_ / "never.zip";
  struct Case {
    Json args;
    std::string error;
  };
  const Json full = args(url("/file"), target);
  auto without = [&](std::initializer_list<const char*> keys) {
    Json a = full;
    for (auto k : keys) a.erase(k);
    return a;
  };
  auto with = [&](const char* k, Json v) {
    Json a = full;
    a[k] = std::move(v);
    return a;
  };
  // Keys are checked in the order url, filePath, headers, onProgress, so when two are missing the
  // first one is named. A wrong type gives a fixed prefix followed by a detail the test does not
  // check.
  const Case cases[] = {
      {without({"url", "filePath"}), errors::missing_key("download", "url")},
      {without({"filePath", "headers"}), errors::missing_key("download", "filePath")},
      {without({"headers"}), errors::missing_key("download", "headers")},
      {without({"onProgress"}), errors::missing_key("download", "onProgress")},
      {with("url", 5), "invalid args `url` for command `download`: "},
      {with("headers", Json::array()), "invalid args `headers` for command `download`: "},
      {with("body", 1), "invalid args `body` for command `download`: "},
      {with("noProxy", "yes"), "invalid args `noProxy` for command `download`: "},
      {with("onProgress", 7), "invalid args `onProgress` for command `download`: "},
  };
  for (const auto& c : cases) {
    auto answer = run(c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text.rfind(c.error, 0), 0u) << answer.text;
  }
  // A byte payload instead of JSON gets an error that names url as the key.
  auto answer = testsupport::call(app_, "download", RawBytes{{1, 2, 3}});
  EXPECT_EQ(answer.text, errors::bytes_payload("download", "url"));
  EXPECT_EQ(hits_.load(), 0);
  EXPECT_FALSE(fs::exists(target));
}

TEST(DownloadHttps, FromATestCaServer) {
  for (const char* v : kProxyVars) unsetenv(v);
  testsupport::TestCa ca;
  // The test CA is trusted in addition to the usual roots, so the certificate for localhost is
  // accepted.
  http::testing::trust_extra_ca(ca.ca_pem());
  const std::string content = pattern(300000);
  auto s = std::make_unique<httplib::SSLServer>(ca.cert_path().c_str(), ca.key_path().c_str());
  s->Get("/a.zip", [&](const httplib::Request&, httplib::Response& res) { res.set_content(content, "application/zip"); });
  Running srv(std::move(s));
  testsupport::TempDir dir;
  auto app = std::make_shared<testsupport::FakeApp>();
  const std::string u = "https://localhost:" + std::to_string(srv.port()) + "/a.zip";
  auto answer = testsupport::call(app, "download",
                                  Json{{"url", u}, {"filePath", (dir / "a.zip").string()},
                                       {"headers", Json::object()}, {"onProgress", {{"$channel", 3}}}});
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(testsupport::read_file(dir / "a.zip"), content);
}

// Downloads held by a server that never answers hold no worker: a
// verify_file made while 300 of them wait is answered at once.
TEST(DownloadHeld, WaitingDownloadsLeaveTheWorkersFree) {
  for (const char* v : kProxyVars) unsetenv(v);
  // A limit of 600 s keeps the held downloads from failing by stalling before the listener closes.
  set_download_stall_limit(600s);
  auto silent = std::make_unique<testsupport::SilentListener>(512);
  auto app = std::make_shared<testsupport::FakeApp>();
  testsupport::TempDir dir;
  const std::string u = "http://127.0.0.1:" + std::to_string(silent->port()) + "/held.zip";
  constexpr int kHeld = 300;
  std::atomic<int> answered{0};
  std::mutex mu;
  std::vector<std::string> texts;
  for (int i = 0; i < kHeld; ++i) {
    auto reply = std::make_shared<Reply>([&](bool, std::string text) {
      std::lock_guard lock(mu);
      texts.push_back(std::move(text));
      ++answered;
    });
    ASSERT_TRUE(dispatch_command(Call{"download",
                                      Json{{"url", u}, {"filePath", (dir / ("d" + std::to_string(i))).string()},
                                           {"headers", Json::object()}, {"onProgress", {{"$channel", i}}}},
                                      app, reply}));
  }

  testsupport::write_file(dir / "v.bin", "abc");
  const std::string sha512_abc =
      "3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw==";
  // The verification must be answered within 20 s while all 300 downloads are still waiting.
  auto answer = testsupport::call(app, "verify_file", Json{{"filepath", (dir / "v.bin").string()}, {"sha512", sha512_abc}},
                                  std::chrono::seconds(20));
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.text, "true");
  EXPECT_EQ(answered.load(), 0);  // the downloads are still waiting

  // Closing the listener refuses every waiting download.
  silent.reset();
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (answered.load() < kHeld && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // Restored before the assertion, because a failing ASSERT returns at once and would leave the
  // limit at 600 s.
  set_download_stall_limit(60s);
  ASSERT_EQ(answered.load(), kHeld);
  std::lock_guard lock(mu);
  // Every held download fails with the same text as a request that got no answer.
  for (const auto& t : texts) EXPECT_EQ(t, errors::request_error(u));
}
