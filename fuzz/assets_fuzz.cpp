// The resolution and serving of the application's own scheme over a small
// asset table (tests/shell/fixture-dist, compiled in).
//
// Input: the request path. Every path is answered, from memory, with one of
// the table's assets, decompressed, and a MIME type; a path that names an
// asset exactly gets that asset; the percent-decoded path is valid UTF-8.
#include <cstdint>
#include <string>

#include "common/utf8.hpp"
#include "shell/assets.hpp"
#include "support/fuzz_check.hpp"

corlumo::shell::AssetTable fuzz_fixture_assets();

namespace {

using namespace corlumo;

const shell::AssetTable& table() {
  static const shell::AssetTable t = fuzz_fixture_assets();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view path = fuzz::as_text(data, size);
  const std::string decoded = shell::percent_decode_lossy(path);
  FUZZ_CHECK(utf8::is_valid(decoded), decoded);

  auto served = shell::serve_asset(table(), path);
  FUZZ_CHECK(served.has_value(), path);
  const shell::AssetEntry* entry = table().get(served->key);
  FUZZ_CHECK(entry != nullptr, served->key);
  FUZZ_CHECK(!served->mime_type.empty(), served->key);
  FUZZ_CHECK(served->mime_type == shell::mime_type_for(served->key), served->mime_type);
  if (table().get(path) && path.find('%') == std::string_view::npos && path.size() > 1 && path.back() != '/')
    FUZZ_CHECK(served->key == path, served->key);
  auto bytes = shell::brotli_decompress(entry->brotli);
  FUZZ_CHECK(bytes && *bytes == served->bytes, served->key);
  return 0;
}
