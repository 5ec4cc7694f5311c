/*
 * Serves the embedded, Brotli-compressed page files and looks them up by key through a perfect
 * hash. serve_asset trims and percent-decodes a request path, then tries several candidate keys
 * through AssetTable and PerfectMap. It decompresses the first hit and pairs it with a MIME type
 * taken from the key's extension. PerfectMap::index_of turns a key into one slot using the
 * SipHash-based hashes and a displacement pair, and get confirms the hit by comparing the stored
 * key. percent_decode_lossy and utf8_lossy turn raw request bytes into valid UTF-8 text before any
 * lookup.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>
#include <new>

#include "shell/siphash.hpp"

namespace corlumo::shell {

namespace {
// These overloads let the PerfectMap template read the key of either entry type inside get.
std::string_view key_of(const AssetEntry& e) { return e.key; }
std::string_view key_of(const PageHashesEntry& e) { return e.key; }

// Gives the value 0 to 15 of one hex digit in either case, or -1, so the caller can leave an
// escape such as "%G1" undecoded.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends `bytes` to `out`, replacing every maximal invalid UTF-8 sequence
// with U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  // The UTF-8 encoding of U+FFFD, appended once for each rejected sequence.
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0, n = bytes.size();
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // The lead byte fixes the sequence length and the allowed range of the second byte. E0, ED, F0
    // and F4 narrow that range so overlong forms, surrogates and code points above U+10FFFF are
    // refused.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { len = 3; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) { len = 3; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) { len = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) { len = 4; hi = 0x8F; }
    // C0, C1, F5 to FF and stray continuation bytes 80 to BF have no length here, so each becomes
    // one U+FFFD on its own.
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = 1;
    // The loop stops at the first byte outside its range or at the end of input, so j counts the
    // lead byte plus the accepted continuation bytes.
    for (; j < len && i + j < n; ++j) {
      unsigned char cc = s[i + j];
      unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (cc < l || cc > h) break;
    }
    // For example, E0 80 fails at j=1, which gives one U+FFFD and advances one byte; the lone 80
    // then gives a second U+FFFD. A truncated E2 82 at the end stops at j=2 and gives one U+FFFD
    // for both bytes.
    if (j == len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += kReplacement;
      i += j;
    }
  }
  return out;
}
}  // namespace

template <class Entry>
std::optional<std::size_t> PerfectMap<Entry>::index_of(std::string_view key) const {
  // Returning here avoids a modulo by zero on an empty map.
  if (displacements.empty() || entries.empty()) return std::nullopt;
  // g chooses the displacement pair; f1 and f2 are combined with that pair to give the slot.
  PerfectHashes h = perfect_hashes(hash_key, key);
  auto [d1, d2] = displacements[h.g % displacements.size()];
  return displace(h.f1, h.f2, d1, d2) % entries.size();
}

template <class Entry>
const Entry* PerfectMap<Entry>::get(std::string_view key) const {
  auto index = index_of(key);
  if (!index) return nullptr;
  const Entry& e = entries[*index];
  // Any string lands in some slot, so a key that is not stored maps onto another entry and only
  // this comparison rejects it.
  return key_of(e) == key ? &e : nullptr;
}

// The template's members are defined only in this file, so both entry types used by AssetTable are
// instantiated here.
template struct PerfectMap<AssetEntry>;
template struct PerfectMap<PageHashesEntry>;

std::vector<ScriptHash> AssetTable::script_hashes_for(std::string_view page_key) const {
  // The global hashes always come first; a page key without an entry gets only those.
  std::vector<ScriptHash> out = global_hashes;
  if (const auto* page = page_hashes.get(page_key)) {
    out.insert(out.end(), page->hashes.begin(), page->hashes.end());
  }
  return out;
}

std::string percent_decode_lossy(std::string_view text) {
  std::string raw;
  raw.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two following characters, so a trailing "%4" or "%zz" is copied literally;
    // "a%20b" becomes "a b".
    if (text[i] == '%' && i + 2 < text.size()) {
      int a = hex_value(text[i + 1]), b = hex_value(text[i + 2]);
      if (a >= 0 && b >= 0) {
        // The decoded bytes may be invalid UTF-8; for example, "%FF" ends up as U+FFFD after
        // utf8_lossy.
        raw.push_back(static_cast<char>(a * 16 + b));
        i += 2;
        continue;
      }
    }
    raw.push_back(text[i]);
  }
  return utf8_lossy(raw);
}

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stream) {
  // One pass of the one-shot decoder into a buffer of eight times the
  // stream's size, which holds every file of the page (only the pages that
  // are written are ever touched); the streaming decoder for a file that
  // expands more.
  {
    // The room is at least 64 KiB: a 1000-byte stream gets 65536 bytes, and a 10000-byte stream
    // gets 80000.
    const std::size_t room = std::max<std::size_t>(stream.size() * 8, 65536);
    std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[room]);
    std::size_t size = room;
    // A failed allocation or any non-success result, including output larger than the room, falls
    // through to the streaming decoder below.
    if (buf && BrotliDecoderDecompress(stream.size(), stream.data(), &size, buf.get()) ==
                   BROTLI_DECODER_RESULT_SUCCESS)
      return std::string(reinterpret_cast<const char*>(buf.get()), size);
  }
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  // The decoder writes straight into the answer, which starts at four times
  // the compressed size and doubles whenever the decoder needs more room.
  std::string out;
  // A 1000-byte stream starts at 4096 bytes, then grows to 8192, 16384 and so on.
  out.resize(std::max<std::size_t>(stream.size() * 4, 4096));
  std::size_t produced = 0;
  std::size_t avail_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  BrotliDecoderResult r;
  for (;;) {
    std::size_t avail_out = out.size() - produced;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + produced;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // The decoder has moved next_out and shrunk avail_out, so the bytes written so far equal the
    // total size minus the space still free.
    produced = out.size() - avail_out;
    // Any other result ends the loop; only success is returned, so a truncated stream that still
    // needs input yields nullopt.
    if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
    out.resize(out.size() * 2);
  }
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  // Drops the unused tail left over from the last doubling.
  out.resize(produced);
  return out;
}

std::string mime_type_for(std::string_view key) {
  auto dot = key.rfind('.');
  auto slash = key.rfind('/');
  // The dot must lie in the last path segment: "/a.b/c" and "/x/archive.tar.gz" (extension "gz")
  // both get application/octet-stream.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(key.substr(dot + 1));
  // ASCII-only lowercasing, so "/LOGO.PNG" maps to image/png.
  for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "ico") return "image/x-icon";
  if (ext == "json") return "application/json";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "txt") return "text/plain";
  if (ext == "wasm") return "application/wasm";
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view path) {
  std::string_view p = path;
  // Only one trailing slash is removed: "docs/" becomes "docs", and "/" becomes empty and so
  // serves index.html.
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string decoded = percent_decode_lossy(p);
  if (decoded.empty()) {
    decoded = "index.html";
  } else if (decoded.front() == '/') {
    decoded.erase(0, 1);
  }
  // For "docs" the candidates are "/docs", "/docs.html", "/docs/index.html" and then
  // "/index.html", so an unknown path still gets the document.
  const AssetEntry* found = table.get("/" + decoded);
  if (!found) found = table.get("/" + decoded + ".html");
  if (!found) found = table.get("/" + decoded + "/index.html");
  if (!found) found = table.get("/index.html");
  if (!found) return std::nullopt;
  auto bytes = brotli_decompress(found->brotli);
  if (!bytes) return std::nullopt;
  // The key and MIME type come from the asset actually found, so a fallback reports "/index.html"
  // and text/html.
  return ServedAsset{std::string(found->key), std::move(*bytes), mime_type_for(found->key)};
}

}  // namespace corlumo::shell
