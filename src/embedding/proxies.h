// Embedding proxies: before a large image goes to the encoder, the embedding
// run asks prepare_embedding_proxy for a reduced copy, a JPEG of at most
// 1536 x 1536 pixels in the proxies folder, named after the asset and the
// source's current size and modification time so that an unchanged source
// finds its proxy again without being decoded. Small images go to the encoder
// as they are. The same size rule orders the run's job list: large images
// last, so the workers finish the quick ones first.
//
//   large:  file size known and > 4,194,304 bytes, or width and height known
//           and width x height (64-bit) > 16,000,000
//   refused: width and height known and width x height > 120,000,000
//
// The catalogue holds no width and height for the files a scan finds, and a
// small file can hold a huge picture (a 3 MB JPEG of 120 megapixels). So
// prepare_embedding_proxy, when the caller knows no width and height and the
// file size alone does not make the image large, reads the size from the
// file's header (media/image_header.h) and judges by that too: the worker
// processes then decode only proxies and pictures under the large rule's
// size, and every large decode stays in the process whose decode budget
// bounds them together. A size read from the header only ever makes an
// image large; it never refuses one (the pixel limit holds for the sizes the
// caller knows), and a header that cannot be read leaves the file-size rule
// alone to decide (the worker's decode then reports what is wrong).
//
//   name:   "{slug}-{file size}-{mtime seconds, 0 before 1970}.jpg"
//   temp:   "{slug}-{file size}-{mtime seconds}.tmp.jpg", renamed over the name
//   image:  fit within 1536 x 1536 (enlarging too), area-averaged from the
//           source at full scale as its rows are decoded (the encoder sees
//           the same pixels whatever the source's format), 8-bit RGB, JPEG
//           quality 75
//
// Error texts:
//   "source image is too large for embedding proxy generation: {} pixels"
//   "failed to read image metadata {path}: {system text}"
//   "system image proxy generator is not available on this platform; fallback failed: {decoder or encoder text}"
//   the system's text when the folder cannot be made or the rename fails
//
// The decode reserves its memory in the budget the caller hands in (the
// process's decode budget, media/decode_budget.h), waiting for room there.
//
// Thread rule: no lock. Several embedding workers call prepare_embedding_proxy
// at once for different assets; every file one call touches carries its
// asset's slug, so calls for different assets touch different files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "media/decode_budget.h"

namespace qv::embedding {

inline constexpr std::uint64_t kLargeImageBytes = 4'194'304;
inline constexpr std::uint64_t kLargeImagePixels = 16'000'000;
inline constexpr std::uint64_t kProxyPixelLimit = 120'000'000;
inline constexpr std::uint32_t kProxyMaxSide = 1536;
inline constexpr int kProxyJpegQuality = 75;
inline constexpr const char* kNoSystemProxyGenerator =
    "system image proxy generator is not available on this platform";

// The size rule above; unknown values never make an image large.
bool is_large_image(std::optional<std::uint64_t> file_size, std::optional<std::uint32_t> width,
                    std::optional<std::uint32_t> height);

struct PreparedEmbeddingImage {
  std::string path;       // the file to hand to the encoder
  bool is_proxy = false;  // true: a proxy in the proxies folder; false: the source itself
};

// What the catalogue knows of the source (absent when unknown).
struct ProxySource {
  std::string path;
  std::string asset_id;
  std::optional<std::uint64_t> file_size;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
};

// The source itself when it is not large (no disk access when the caller's
// values decide; else a read of the header); else its proxy, reused when
// present, made otherwise. See the file comment for the errors. Every
// failure leaves the source untouched.
Result<PreparedEmbeddingImage> prepare_embedding_proxy(const ProxySource& source,
                                                       const std::filesystem::path& proxies_dir,
                                                       media::DecodeBudget* budget = nullptr);

// sanitize_slug of the id, or "asset" when that is empty.
std::string proxy_file_slug(const std::string& asset_id);

// Deletes the asset's files in the folder ("{slug}-" prefix) other than
// `keep`; failures to list or delete are ignored.
void remove_stale_proxies(const std::filesystem::path& proxies_dir, const std::string& asset_id,
                          const std::filesystem::path& keep);

// The same for many assets at once (every file of theirs goes), listing the
// folder once.
void remove_proxies_of_assets(const std::filesystem::path& proxies_dir, const std::vector<std::string>& asset_ids);

// Deletes every regular file in the folder named as a proxy or a proxy's
// temporary file ("{slug}-{digits}-{digits}.jpg" or ".tmp.jpg"): what the
// runs of earlier processes left (a worker killed between writing and
// renaming, a proxy whose job failed, a program killed before its batch was
// stored). Only for a folder no run of this process works in yet: a running
// worker's files would go from under it. Entries are looked at and removed
// relative to the folder, never followed: links, folders and files of other
// names stay. Answers how many files went; failures are ignored.
std::size_t remove_leftover_proxies(const std::filesystem::path& proxies_dir);

// Stable: jobs that are not large keep their order and come first, the large
// ones follow in theirs. Works on any job record with optional `file_size`,
// `width` and `height` members (the catalogue's EmbeddingCandidate).
template <typename Job>
void sort_embedding_jobs_large_last(std::vector<Job>& jobs) {
  std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) {
    return !is_large_image(a.file_size, a.width, a.height) && is_large_image(b.file_size, b.width, b.height);
  });
}

}  // namespace qv::embedding
