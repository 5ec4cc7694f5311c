// The embedded web assets: every file of the page's build output, Brotli
// compressed, found through a hash-and-displace perfect hash over
// SipHash-1-3 (128-bit output). Nothing here reads the disk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corlumo::shell {

struct ScriptHash {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  std::string_view text;  // "'sha256-<base64>'"
};

struct AssetEntry {
  std::string_view key;                     // "/index.html", "/assets/x-1234abcd.js"
  std::span<const std::uint8_t> brotli;     // one complete Brotli stream of the file
};

struct PageHashesEntry {
  std::string_view key;
  std::vector<ScriptHash> hashes;
};

// A perfect-hash map; an empty map answers every lookup with nothing.
template <class Entry>
struct PerfectMap {
  std::uint64_t hash_key = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> displacements;
  std::vector<Entry> entries;  // in index order

  // The index that `key` would occupy; nullopt for an empty map.
  std::optional<std::size_t> index_of(std::string_view key) const;
  const Entry* get(std::string_view key) const;
};

struct AssetTable {
  PerfectMap<AssetEntry> assets;
  std::vector<ScriptHash> global_hashes;  // one per ".js" file, in key order
  PerfectMap<PageHashesEntry> page_hashes;

  const AssetEntry* get(std::string_view key) const { return assets.get(key); }
  std::span<const AssetEntry> all() const { return assets.entries; }
  // The global script hashes followed by those of the page.
  std::vector<ScriptHash> script_hashes_for(std::string_view page_key) const;
};

// The answer to one request under the application's own scheme.
struct ServedAsset {
  std::string key;        // the key of the asset answered
  std::string bytes;      // the decompressed file
  std::string mime_type;
};

// Serving rules: one trailing "/" removed, percent-decoding, the document
// for the empty path, then "/<path>", "<path>.html", "<path>/index.html" and
// finally the document. nullopt only when the table holds no document or an
// asset cannot be decompressed.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view path);

// Percent-decodes `text`; byte sequences that are not valid UTF-8 become
// U+FFFD.
std::string percent_decode_lossy(std::string_view text);

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stream);

std::string mime_type_for(std::string_view key);

}  // namespace corlumo::shell
