#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "shell/assets.hpp"
#include "shell/siphash.hpp"

corlumo::shell::AssetTable fixture_assets();

namespace corlumo::shell {
namespace {

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string sha256_b64(const std::string& data) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  unsigned char out[64] = {};
  EVP_EncodeBlock(out, d, static_cast<int>(n));
  return reinterpret_cast<char*>(out);
}

const AssetTable& table() {
  static const AssetTable t = fixture_assets();
  return t;
}

TEST(SipHash, PublishedVectorsOfTheTwoFourVariant) {
  // Key 00 01 .. 0f; messages 00 01 .. (n-1); 128-bit output as bytes.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  Hash128 empty = siphash128(k0, k1, "", 2, 4);
  EXPECT_EQ(empty.lo, 0xe6a825ba047f81a3ULL);
  EXPECT_EQ(empty.hi, 0x930255c71472f66dULL);
  Hash128 one = siphash128(k0, k1, std::string_view("\0", 1), 2, 4);
  EXPECT_EQ(one.lo, 0x44af996bd8c187daULL);
  EXPECT_EQ(one.hi, 0x45fc229b11597634ULL);
}

TEST(AssetTable, EveryKeyLandsOnItsOwnIndex) {
  const auto& t = table();
  ASSERT_EQ(t.all().size(), 14u);
  EXPECT_EQ(t.assets.displacements.size(), 3u);
  std::set<std::size_t> indices;
  for (std::size_t i = 0; i < t.all().size(); ++i) {
    const auto& e = t.all()[i];
    auto index = t.assets.index_of(e.key);
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(*index, i) << e.key;
    indices.insert(*index);
    EXPECT_EQ(t.get(e.key), &e);
  }
  EXPECT_EQ(indices.size(), 14u);
}

TEST(AssetTable, EveryFileIsStoredCompressedAndDecodesToItsBytes) {
  for (const auto& e : table().all()) {
    auto plain = brotli_decompress(e.brotli);
    ASSERT_TRUE(plain.has_value()) << e.key;
    EXPECT_EQ(*plain, read(std::string(SHELL_FIXTURE_DIR) + std::string(e.key))) << e.key;
  }
}

TEST(AssetTable, AbsentKeysAreNotFound) {
  for (const char* key : {"index.html", "/INDEX.HTML", "/index.htm", "/assets/", "", "/",
                          "/assets/bg%2DLd0Wq7Et.svg", "/assets/index-Bq3xT9aZ.js/"}) {
    EXPECT_EQ(table().get(key), nullptr) << key;
  }
  PerfectMap<AssetEntry> empty;
  EXPECT_EQ(empty.get("/index.html"), nullptr);
}

TEST(AssetTable, ScriptHashesBelongToTheScriptsInKeyOrder) {
  const auto& t = table();
  const char* scripts[] = {"/assets/common-6hYt2-Qa.js", "/assets/index-Bq3xT9aZ.js",
                           "/assets/radixIcons-Mm4Rt7Uw.js", "/assets/radixThemes-Zx81_KqP.js"};
  auto hashes = t.script_hashes_for("/index.html");
  ASSERT_EQ(hashes.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    auto served = serve_asset(t, scripts[i]);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, scripts[i]);
    EXPECT_EQ(hashes[i].kind, ScriptHash::Kind::Script);
    EXPECT_EQ(hashes[i].text, "'sha256-" + sha256_b64(served->bytes) + "'");
    EXPECT_EQ(hashes[i].text.size(), 53u);
  }
}

TEST(AssetServing, RequestPathsAndWhatAnswersThem) {
  struct Case {
    const char* path;
    const char* key;
    const char* mime;
  };
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"index.html", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"/assets/missing-00000000.png", "/index.html", "text/html"},
      {"/assets/index-Bq3xT9aZ.js", "/assets/index-Bq3xT9aZ.js", "text/javascript"},
      {"/assets/index-Bq3xT9aZ.js/", "/assets/index-Bq3xT9aZ.js", "text/javascript"},
      {"/assets/bg%2DLd0Wq7Et.svg", "/assets/bg-Ld0Wq7Et.svg", "image/svg+xml"},
      {"/assets/index-Kp0_w2Lm.css", "/assets/index-Kp0_w2Lm.css", "text/css"},
      {"/assets/icon-C8a2SzkV.png", "/assets/icon-C8a2SzkV.png", "image/png"},
      {"/assets/../index.html", "/index.html", "text/html"},
      {"/../../etc/passwd", "/index.html", "text/html"},
      {"/assets/%2e%2e/assets/icon-C8a2SzkV.png", "/index.html", "text/html"},
      {"/%ff%fe", "/index.html", "text/html"},
      {"/%", "/index.html", "text/html"},
      {"//", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto served = serve_asset(table(), c.path);
    ASSERT_TRUE(served.has_value()) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
    EXPECT_EQ(served->mime_type, c.mime) << c.path;
    EXPECT_EQ(served->bytes, read(std::string(SHELL_FIXTURE_DIR) + c.key)) << c.path;
  }
}

TEST(AssetServing, PercentDecodingRepairsInvalidUtf8) {
  EXPECT_EQ(percent_decode_lossy("/a%2Db"), "/a-b");
  EXPECT_EQ(percent_decode_lossy("%E2%82%AC"), "\xE2\x82\xAC");
  EXPECT_EQ(percent_decode_lossy("%ff"), "\xEF\xBF\xBD");
  EXPECT_EQ(percent_decode_lossy("%E2%82"), "\xEF\xBF\xBD");
  EXPECT_EQ(percent_decode_lossy("%zz%4"), "%zz%4");
}

TEST(AssetServing, AnEmptyTableAnswersNothing) {
  AssetTable empty;
  EXPECT_FALSE(serve_asset(empty, "/").has_value());
}

}  // namespace
}  // namespace corlumo::shell
