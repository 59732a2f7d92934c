/*
 * Tests the file helpers shared by the core: SHA-256 of bytes and files (chunked, cached and
 * uncached), keeping paths inside a base directory, atomic and exclusive writes, renames that
 * never replace, timestamp parsing and formatting, random ids, and writers and readers that bypass
 * the page cache. Each test works in its own `TempDir`. Failures are expected as the typed errors
 * `IoError`, `ValueError` and `ConflictError`. A write must leave either the old target or the new
 * one in place, never a leftover temporary.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/core/errors.h"
#include "app/core/files.h"
#include "tests/support/temp_dir.h"

namespace velotrasan {
namespace {

using testing::TempDir;

TEST(Hashing, KnownDigestsAndFileChunks) {
  EXPECT_EQ(sha256_bytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  TempDir dir;
  // Larger than one 1 MiB chunk, so the chunked reader is exercised.
  std::string big(3 * (1 << 20) + 17, 'x');
  std::ofstream(dir / "big.bin", std::ios::binary) << big;
  // 3 MiB + 17 bytes is read as three full chunks and a 17-byte tail, and the result must equal
  // the hash of the same bytes in one piece.
  EXPECT_EQ(sha256_file(dir / "big.bin"), sha256_bytes(big));
  // A missing file raises `IoError` instead of returning a digest.
  EXPECT_THROW(sha256_file(dir / "missing"), IoError);
}

TEST(Hashing, CachedHashFollowsContentChanges) {
  TempDir dir;
  std::ofstream(dir / "a.txt") << "one";
  EXPECT_EQ(sha256_file_cached(dir / "a.txt"), sha256_bytes("one"));
  // The rewrite changes both the content and the size, and the cached hash must follow it rather
  // than return the first digest.
  std::ofstream(dir / "a.txt") << "two, longer";
  EXPECT_EQ(sha256_file_cached(dir / "a.txt"), sha256_bytes("two, longer"));
}

TEST(EnsureWithin, AcceptsInsideAndRefusesEscapes) {
  TempDir dir;
  fs::create_directories(dir / "base/sub");
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", dir / "base/link");
  fs::path base = dir / "base";

  // The base itself is accepted. A `..` that stays inside is normalized away, and a path that does
  // not exist yet is accepted as is.
  EXPECT_EQ(ensure_within(base, base), base);
  EXPECT_EQ(ensure_within(base, base / "sub/../sub/file.txt"), base / "sub/file.txt");
  EXPECT_EQ(ensure_within(base, base / "not-yet/created.json"), base / "not-yet/created.json");

  struct Case {
    const char* label;
    fs::path candidate;
  } refused[] = {
      {"dot-dot", base / "../outside/x"},
      {"symbolic link leading out", base / "link/x"},
      {"sibling with the base as prefix", dir / "base-evil/x"},
      {"absolute elsewhere", fs::path("/etc/passwd")},
  };
  for (const auto& c : refused) {
    try {
      ensure_within(base, c.candidate);
      ADD_FAILURE() << c.label << " was accepted";
    } catch (const ValueError& e) {
      // `rfind(prefix, 0) == 0` checks that the message starts with that prefix.
      EXPECT_EQ(std::string(e.what()).rfind("Guvenli olmayan yol reddedildi: ", 0), 0u) << c.label;
    }
  }
}

TEST(AtomicWrite, ReplacesTargetAndLeavesNoTemporary) {
  TempDir dir;
  fs::path target = dir / "state.json";
  atomic_write_json(target, {{"b", 1}, {"a", "ğüşİ"}});
  atomic_write_json(target, {{"b", 2}, {"a", "ç"}}, {.final_newline = true});
  std::string text = read_file(target);
  // The second write replaces the first. Keys keep their insertion order (b before a), non-ASCII
  // text is written unescaped with two-space indent, and the trailing newline appears only because
  // `final_newline` was set.
  EXPECT_EQ(text, "{\n  \"b\": 2,\n  \"a\": \"ç\"\n}\n");
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  // A single entry means no temporary file was left beside the target.
  EXPECT_EQ(entries, 1);
}

TEST(AtomicWrite, FailedProducerRemovesTemporaryAndKeepsTarget) {
  TempDir dir;
  fs::path target = dir / "out.bin";
  atomic_write_bytes(target, "old");
  // The producer throws before anything is renamed, so the target keeps "old" and the temporary is
  // removed.
  EXPECT_THROW(atomic_write_with(target, [](const fs::path&) { throw IoError("boom"); }), IoError);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ExclusiveWrite, RefusesExistingFile) {
  TempDir dir;
  exclusive_write_json(dir / "once.json", {{"x", 1}});
  // The second write fails because the file exists, and the first content survives.
  EXPECT_THROW(exclusive_write_json(dir / "once.json", {{"x", 2}}), ConflictError);
  EXPECT_EQ(read_json_file(dir / "once.json")["x"], 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // no temporary left
}

TEST(RenameNoReplace, NeverReplacesAnExistingFolder) {
  TempDir dir;
  fs::create_directories(dir / "staging/rev");
  fs::create_directories(dir / "published");  // empty: plain rename() would replace it
  // The target is an existing empty directory, which is refused with `ConflictError` instead of
  // being overwritten.
  EXPECT_THROW(rename_no_replace(dir / "staging/rev", dir / "published"), ConflictError);
  rename_no_replace(dir / "staging/rev", dir / "fresh");
  EXPECT_TRUE(fs::is_directory(dir / "fresh"));
}

TEST(Timestamps, RoundTripAndOffsets) {
  TimePoint t = parse_timestamp("2026-03-04T05:06:07.123456+00:00");
  EXPECT_EQ(format_timestamp(t), "2026-03-04T05:06:07.123456+00:00");
  // 08:06 at +03:00 is the same instant as 05:06 at +00:00, and `Z` also means +00:00.
  // Microseconds survive the round trip.
  EXPECT_EQ(parse_timestamp("2026-03-04T08:06:07.123456+03:00"), t);
  EXPECT_EQ(parse_timestamp("2026-03-04T05:06:07.123456Z"), t);
  // Refused inputs: no offset, month 13, free text, and 30 February.
  for (const char* bad : {"2026-03-04T05:06:07", "2026-13-04T05:06:07Z", "yesterday", "2026-02-30T00:00:00Z"})
    EXPECT_THROW(parse_timestamp(bad), ValueError) << bad;
}

TEST(RandomIds, AreLowerHexOf32) {
  std::string a = random_hex_id(), b = random_hex_id();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Files written and read past the page cache hold and give back exactly the
// bytes given, whatever the sizes of the pieces and of the whole around the
// alignment and the chunk; an existing file is never overwritten.
TEST(UncachedFiles, HoldAndGiveBackExactlyTheBytes) {
  TempDir dir;
  constexpr std::size_t A = UncachedFileWriter::kAlignment;
  constexpr std::size_t C = UncachedFileWriter::kChunkBytes;
  struct Case {
    std::size_t total;
    std::size_t piece;
  };
  // Totals and piece sizes sit around the alignment A and the chunk C. For example, {3C-5, C+11}
  // writes pieces of C+11, C+11 and C-27, so each write crosses a chunk boundary.
  const Case cases[] = {{0, 1}, {1, 1}, {A - 1, 1000}, {A, A}, {A + 1, 7}, {C, C}, {C + 1, C / 3}, {2 * C + A, 65536},
                        {3 * C - 5, C + 11}};
  int file = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + " in pieces of " + std::to_string(c.piece));
    std::string bytes(c.total, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<char>((i * 7919 + i / 4096) & 0xFF);
    const fs::path path = dir / ("file-" + std::to_string(file++));
    UncachedFileWriter writer(path);
    for (std::size_t at = 0; at < bytes.size(); at += c.piece)
      writer.write(bytes.data() + at, std::min(c.piece, bytes.size() - at));
    writer.finish();
    EXPECT_EQ(read_file(path), bytes);
    // Opening a writer on an existing path throws `ConflictError` and leaves the file alone.
    EXPECT_THROW(UncachedFileWriter{path}, ConflictError);
    // Read back past the cache, in pieces of the same size.
    UncachedFileReader reader(path);
    std::string back(c.piece, '\0'), all;
    // A read of 0 bytes ends the loop.
    while (const std::size_t n = reader.read(back.data(), back.size()))
      all.append(back, 0, n);
    EXPECT_EQ(all, bytes);
    // Hashing past the page cache gives the same digest as the normal reader.
    EXPECT_EQ(sha256_file_uncached(path), sha256_file(path));
  }
}

}  // namespace
}  // namespace velotrasan
