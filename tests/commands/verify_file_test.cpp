/*
 * Tests the verify_file command, which is expected to answer "true" only when the file's SHA-512,
 * written as padded base64, matches the given text exactly. Expected digests are computed straight
 * from OpenSSL. The cases cover sizes around the read buffer, near-miss texts, paths that cannot
 * be read as regular files, a file without read permission, parallel calls, and the thread the
 * answer comes from.
 */
#include <openssl/evp.h>
#include <sys/stat.h>

#include <thread>

#include "commands/commands.hpp"
#include "support.hpp"

using namespace corlumo;
using namespace corlumo::testing;

namespace {

// The expected digest text, worked out independently of the code under test.
std::string digest_text(const std::string& data) {
  unsigned char md[64];
  unsigned int n = 0;
  // A SHA-512 digest is 64 bytes. EncodeBlock writes 88 characters for it: 22 groups of four, the
  // last holding one byte and ending in "==".
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha512(), nullptr);
  unsigned char b64[100];
  int len = EVP_EncodeBlock(b64, md, static_cast<int>(n));
  return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(len));
}

Answer verify(const std::string& path, const std::string& sha512) {
  return call("verify_file", Json{{"filepath", path}, {"sha512", sha512}});
}

}  // namespace

TEST(VerifyFile, Comparisons) {
  TempDir t;
  // Sizes around the 8,192-byte read buffer.
  std::string big;
  // 24,593 bytes: three full 8,192-byte buffers plus a 17-byte remainder, with the byte values
  // varying along the data.
  for (int i = 0; i < 8192 * 3 + 17; ++i) big.push_back(static_cast<char>(i * 31 + 7));
  write_file(t / "big", big);
  write_file(t / "empty", "");
  const std::string good = digest_text(big);
  ASSERT_EQ(good.size(), 88u);
  ASSERT_EQ(good.substr(86), "==");
  // The digest of no bytes at all.
  EXPECT_EQ(digest_text(""),
            "z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg==");

  std::string case_flipped = good;
  // Only the first letter has its case flipped, then the loop breaks, so the text differs by a
  // single character.
  for (char& c : case_flipped) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      c = std::islower(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(c)) : static_cast<char>(std::tolower(c));
      break;
    }
  }
  // The same digest as 128 lowercase hex characters, which must be refused because only base64
  // matches.
  unsigned char md[64];
  unsigned int n = 0;
  EVP_Digest(big.data(), big.size(), md, &n, EVP_sha512(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }

  struct Case {
    std::string path, sha512, answer;
  };
  // Only the exact base64 text matches: extra blanks, a newline, missing padding, one flipped case
  // or hex are all refused. Paths that cannot be read as a regular file answer "false", not an
  // error.
  const Case cases[] = {
      {(t / "big").string(), good, "true"},
      {(t / "big").string(), good + "\n", "false"},
      {(t / "big").string(), good + " ", "false"},
      {(t / "big").string(), " " + good, "false"},
      {(t / "big").string(), good.substr(0, 86), "false"},  // padding left off
      {(t / "big").string(), case_flipped, "false"},
      {(t / "big").string(), hex, "false"},
      {(t / "big").string(), "", "false"},
      {(t / "empty").string(), digest_text(""), "true"},
      {(t / "missing").string(), good, "false"},
      {t.path().string(), good, "false"},  // a folder
      {"", good, "false"},
      {(t / "big").string() + std::string("\0x", 2), good, "false"},
      // Not regular files: a device without an end, and a FIFO nobody writes.
      {"/dev/zero", digest_text(""), "false"},
      {(t / "fifo").string(), digest_text(""), "false"},
  };
  // The FIFO is created after the case list is built; the list holds only its path.
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  for (const auto& c : cases) {
    EXPECT_EQ(verify(c.path, c.sha512), ok(c.answer)) << c.path << " " << c.sha512;
  }
  // A file that may not be read.
  ::chmod(t.path().c_str(), 0755);
  write_file(t / "unreadable", big, 0000);
  EXPECT_EQ(unprivileged([&] {
              auto text = sha512_base64_of_file((t / "unreadable").string());
              return text ? *text : std::string("<unreadable>");
            }),
            "<unreadable>");
}

// Several verifications at once, each on its own file, each answered.
TEST(VerifyFile, ConcurrentCallsAnswerEach) {
  TempDir t;
  std::vector<std::thread> threads;
  std::vector<Answer> answers(8);
  for (int i = 0; i < 8; ++i) {
    // Each file has a different size and byte value, so no two digests are alike.
    std::string data(100000 + i, static_cast<char>('a' + i));
    write_file(t / std::to_string(i), data);
    // Even indexes get the digest of the data with an extra "x", so those calls must answer
    // "false".
    std::string expected = i % 2 ? digest_text(data) : digest_text(data + "x");
    // Each thread writes only its own slot of answers, so the vector needs no lock.
    threads.emplace_back([&, i, expected] { answers[static_cast<std::size_t>(i)] = verify((t / std::to_string(i)).string(), expected); });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(answers[static_cast<std::size_t>(i)], ok(i % 2 ? "true" : "false")) << i;
}

// The handler returns before the work is done: the answer comes from the
// task, off the calling thread.
TEST(VerifyFile, AnswersFromTheTask) {
  TempDir t;
  write_file(t / "f", "abc");
  auto caller = std::this_thread::get_id();
  std::promise<std::thread::id> answered_on;
  // The reply records the thread it runs on; the promise is set exactly once because verify_file
  // answers once.
  auto reply = std::make_shared<Reply>([&](bool, std::string) { answered_on.set_value(std::this_thread::get_id()); });
  EXPECT_TRUE(dispatch_command(Call{"verify_file", Json{{"filepath", (t / "f").string()}, {"sha512", digest_text("abc")}},
                                    std::make_shared<TestApp>(), reply}));
  auto fut = answered_on.get_future();
  // A wait of 20 s turns a lost answer into a test failure instead of a hang.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_NE(fut.get(), caller);
}
