/*
 * Checks the ZIP reader against archives built by make_zip and against 7-Zip fixtures on disk.
 * Built archives go through read_zip, which writes them to a temporary folder and passes them to
 * read_archive; its ReadOutcome keeps directory, open and read errors apart, so a test can tell at
 * which stage an archive was refused. fixture_entry also returns the raw compressed bytes of an
 * entry, which lets the damage test cut or alter them and wrap them in a new archive.
 */
#include "project_hub/zip_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "project_hub/test_data.hpp"
#include "project_hub/zip_writer.hpp"

namespace didazur::test {
namespace {

using ::testing::HasSubstr;

std::uint16_t le16(const std::string& s, std::size_t at) {
  // The casts matter because char may be signed: a byte such as 0x82 would otherwise be extended
  // with one bits and spoil the upper half. The low byte comes first, so 34 12 reads as 0x1234.
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                    static_cast<unsigned char>(s[at + 1]) << 8);
}

// One entry of a 7-Zip fixture: its method, stored bytes and decoded data.
struct FixtureEntry {
  std::uint16_t method = 0;
  std::string compressed;
  std::string data;
};

FixtureEntry fixture_entry(const std::string& fixture, const std::string& name) {
  const auto path = fixture_dir() / fixture;
  project_hub::ZipArchive zip;
  EXPECT_TRUE(zip.open(path).ok());
  EXPECT_TRUE(zip.read_directory().ok());
  const auto bytes = read_file(path);
  // The archive is decoded a second time through the helper, which yields one string per entry in
  // directory order, so the index i below fits both lists. If decoding stopped early, at(i) throws
  // instead of reading past the end.
  const auto all = read_archive(path);
  for (std::size_t i = 0; i < zip.entries().size(); ++i) {
    const auto& e = zip.entries()[i];
    if (e.name != name) continue;
    // A local header has 30 fixed bytes, then the name and the extra field, whose lengths stand at
    // offsets 26 and 28. With a header at 0, a 14-byte name and no extra field, the data starts at
    // 44. The lengths are taken from the local header because its extra field may differ in size
    // from the one in the central directory.
    const std::size_t start = e.local_header_offset + 30 + le16(bytes, e.local_header_offset + 26) +
                              le16(bytes, e.local_header_offset + 28);
    return {e.method, bytes.substr(start, e.compressed_size), all.data.at(i)};
  }
  ADD_FAILURE() << name << " not in " << fixture;
  return {};
}

ReadOutcome read_zip(const std::vector<ZipWriterEntry>& entries, bool zip64 = false,
                     std::size_t chunk = 65536) {
  TempDir dir;
  write_file(dir.path() / "a.zip", make_zip(entries, zip64));
  return read_archive(dir.path() / "a.zip", chunk);
}

TEST(ZipReader, DecodesEveryMethodInAnyChunkSize) {
  const std::string data = mixed_data(150000, 40000);
  struct Case {
    const char* label;
    std::uint16_t method;
    bool end_marker;
  };
  const Case cases[] = {{"stored", 0, false},
                        {"deflate", 8, false},
                        {"lzma with end marker", 14, true},
                        {"lzma without end marker", 14, false},
                        {"zstd", 93, false},
                        {"zstd, old method number", 20, false}};
  for (const auto& c : cases) {
    // One byte per call makes the decoder stop and resume at each position of the output, while a
    // buffer of 1 MiB is larger than the 190000 bytes of the entry.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.label) + ", chunk " + std::to_string(chunk));
      ZipWriterEntry e{.name = "a.bin", .data = data, .method = c.method};
      e.lzma_end_marker = c.end_marker;
      // The empty entry comes second and is read through the same stream object, so it also shows
      // that nothing from the first entry is left over.
      const auto r = read_zip({e, {.name = "empty", .data = "", .method = c.method}}, false, chunk);
      ASSERT_FALSE(r.read_error.has_value()) << *r.read_error;
      ASSERT_FALSE(r.open_error.has_value()) << *r.open_error;
      ASSERT_EQ(r.data.size(), 2u);
      // EXPECT_TRUE on the comparison keeps a failure from printing both texts of 190000 bytes.
      EXPECT_TRUE(r.data[0] == data);
      EXPECT_EQ(r.data[1], "");
    }
  }
}

TEST(ZipReader, SevenZipEntriesOfEveryMethodDecode) {
  // The tree's window.bin repeats blocks 33000 and 49500 bytes back.
  struct Case {
    const char* fixture;
    std::uint16_t method;
  };
  const auto reference = fixture_entry("stored.zip", "game/README.md").data;
  for (const auto& c : {Case{"deflate.zip", 8}, Case{"deflate64.zip", 9}, Case{"bzip2.zip", 12},
                        Case{"lzma.zip", 14}, Case{"xz.zip", 95}}) {
    SCOPED_TRACE(c.fixture);
    const auto entry = fixture_entry(c.fixture, "game/data/window.bin");
    EXPECT_EQ(entry.method, c.method);
    // The file is 115500 bytes: a block of 33000, the same block again, 16500 other bytes, and the
    // block a third time from 82500. Its nearest earlier copies are thus 33000 and 49500 bytes
    // back, both beyond the 32768-byte window of Deflate but inside the 65536 bytes of Deflate64.
    ASSERT_EQ(entry.data.size(), 33000u * 3 + 16500);
    EXPECT_TRUE(entry.data.substr(0, 33000) == entry.data.substr(33000, 33000));
    EXPECT_TRUE(entry.data.substr(0, 33000) == entry.data.substr(82500));
    EXPECT_EQ(fixture_entry(c.fixture, "game/README.md").data, reference);
  }
}

TEST(ZipReader, RejectsTruncatedOrDamagedDataOfEveryMethod) {
  std::vector<std::pair<std::uint16_t, FixtureEntry>> sources;
  for (const char* f : {"deflate.zip", "deflate64.zip", "bzip2.zip", "lzma.zip", "xz.zip"}) {
    auto e = fixture_entry(f, "game/data/window.bin");
    sources.emplace_back(e.method, e);
  }
  const std::string data = mixed_data(60000, 20000);
  // Zstandard is not among the fixtures, so its stream is made here with the writer's own
  // compressor.
  sources.emplace_back(93, FixtureEntry{93, compress_entry({.data = data, .method = 93}), data});

  for (const auto& [method, src] : sources) {
    SCOPED_TRACE("method " + std::to_string(method));
    const std::size_t half = src.compressed.size() / 2;
    std::string flipped = src.compressed;
    // XOR with a non-zero value changes each of the eight bytes for certain; writing a fixed value
    // could happen to match what was there.
    for (std::size_t i = half; i < half + 8; ++i) flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
    for (const auto& bytes :
         {src.compressed.substr(0, half), src.compressed.substr(0, 12), flipped}) {
      const auto r =
          read_zip({{.name = "w", .data = src.data, .method = method, .compressed = bytes}});
      // Where the damage is noticed depends on the method, as some read a header on opening, so
      // either error will do.
      EXPECT_TRUE(r.read_error.has_value() || r.open_error.has_value());
      // read_archive stores an entry's data only after reading it to the end, so output produced
      // before the error must not appear.
      EXPECT_TRUE(r.data.empty());
    }
    // The undamaged bytes go through the same wrapping, which proves that the refusals above come
    // from the damage and not from the rebuilt archive.
    const auto whole =
        read_zip({{.name = "w", .data = src.data, .method = method, .compressed = src.compressed}});
    ASSERT_EQ(whole.data.size(), 1u);
    EXPECT_TRUE(whole.data[0] == src.data);
  }
}

TEST(ZipReader, RefusesEntriesAtOpenOrChecksThemAtTheirEnd) {
  const std::string data = mixed_data(30000, 1000);
  // The stage selects which error of the outcome is compared: sizes, methods and encryption can be
  // judged from the headers, but a checksum or a wrong length shows only once the data has been
  // decoded.
  enum Stage { at_open, at_end };
  struct Case {
    const char* label;
    ZipWriterEntry entry;
    Stage stage;
    const char* error;
  };
  // The length rows rest on data being 30000 + 1000 = 31000 bytes, so changing the sizes above
  // means changing the "31000 of its 31001" message too. The AES row sets no encryption flag;
  // method 99 alone has to be enough.
  const Case cases[] = {
      {"implode",
       {.name = "a.txt", .data = "x", .method = 6, .compressed = "x"},
       at_open,
       "'a.txt' uses compression method 6, which is not supported"},
      {"traditional encryption",
       {.name = "a.txt", .data = "x", .flags = 0x0001},
       at_open,
       "'a.txt' is encrypted; encrypted entries are not supported"},
      {"strong encryption",
       {.name = "a.txt", .data = "x", .flags = 0x0041},
       at_open,
       "is encrypted"},
      {"AES",
       {.name = "a.txt", .data = "x", .method = 99, .compressed = "x"},
       at_open,
       "is encrypted"},
      {"stored sizes differ",
       {.name = "a.txt", .data = "abc", .size = 2},
       at_open,
       "stored entry 'a.txt' has differing sizes"},
      {"LZMA header cut",
       {.name = "a.txt", .data = "x", .method = 14, .compressed = "\x10\x02\x05\x00\xff"},
       at_open,
       "compressed data is truncated"},
      {"wrong crc, stored",
       {.name = "a", .data = data, .crc = 0x12345678},
       at_end,
       "CRC-32 mismatch"},
      {"wrong crc, deflate",
       {.name = "a", .data = data, .method = 8, .crc = 1},
       at_end,
       "CRC-32 mismatch"},
      {"declared too small",
       {.name = "a", .data = data, .method = 8, .size = 1000},
       at_end,
       "runs past its declared size of 1000 bytes"},
      {"declared too large",
       {.name = "a", .data = data, .method = 93, .size = data.size() + 1},
       at_end,
       "data ends after 31000 of its 31001 declared bytes"},
      {"zstd declared too small",
       {.name = "a", .data = data, .method = 93, .size = 10},
       at_end,
       "runs past its declared size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto r = read_zip({c.entry});
    const auto& error = c.stage == at_open ? r.open_error : r.read_error;
    ASSERT_TRUE(error.has_value());
    // A substring is compared, so a row may give just the telling part of a message.
    EXPECT_THAT(*error, HasSubstr(c.error));
  }
}

TEST(ZipReader, RejectsDamagedArchives) {
  const std::string good = make_zip(
      {{.name = "a.txt", .data = "hello", .method = 8}, {.name = "b.txt", .data = "world"}});
  // The first match finds the start of the central directory; the end record is searched from the
  // back, as it is the last record of the archive.
  const std::size_t directory = good.find("PK\x01\x02");
  const std::size_t end = good.rfind("PK\x05\x06");
  // Overwrites as many bytes as it is given in a copy of the good archive, so its length and the
  // offsets stored in it stay valid and just the chosen field is wrong.
  auto with = [&](std::size_t at, std::string bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  struct Case {
    const char* label;
    std::string bytes;
    const char* directory_error;  // else the open error
    const char* open_error = nullptr;
  };
  // Patches holding zero bytes need the explicit length, since a plain literal would end at the
  // first zero. The count patch writes 0x40, that is 64, into both entry counts of the end record,
  // at offsets 8 and 10; the split patch sets the disk number at offset 4 to 1. The cut directory
  // keeps 20 bytes while the end record still states the full size.
  const Case cases[] = {
      {"empty file", "", "file is too small to be a ZIP archive"},
      {"not a zip", std::string(300, 'x'), "end of central directory record not found"},
      {"cut before the end record", good.substr(0, end + 10),
       "end of central directory record not found"},
      {"cut inside the directory", good.substr(0, directory + 20) + good.substr(end),
       "central directory lies outside the archive"},
      {"directory signature", with(directory, "PK\x09\x09"),
       "central directory entry 0 is damaged"},
      {"too many entries claimed", with(end + 8, std::string("\x40\x00\x40\x00", 4)),
       "central directory is too small for its 64 entries"},
      {"split archive", with(end + 4, std::string("\x01\x00", 2)),
       "split archives are not supported"},
      {"local header signature", with(0, "PK\x09\x09"), nullptr,
       "local header of 'a.txt' is damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    write_file(dir.path() / "a.zip", c.bytes);
    const auto r = read_archive(dir.path() / "a.zip");
    // A null directory error means that the directory must be accepted and the damage found when
    // the entry is opened.
    if (c.directory_error != nullptr) {
      ASSERT_TRUE(r.directory_error.has_value());
      EXPECT_EQ(*r.directory_error, c.directory_error);
    } else {
      ASSERT_TRUE(r.open_error.has_value());
      EXPECT_EQ(*r.open_error, c.open_error);
    }
  }
}

TEST(ZipReader, ReadsZip64RecordsAndNames) {
  const std::string data = mixed_data(5000, 5000);
  // The same entries are written with and without ZIP64 records, and the results must not differ.
  for (const bool zip64 : {false, true}) {
    SCOPED_TRACE(zip64 ? "zip64" : "plain");
    TempDir dir;
    write_file(dir.path() / "a.zip",
               make_zip({{.name = "dir/", .data = ""},
                         {.name = "dir\\file.bin", .data = data, .method = 8},
                         {.name = "caf\x82.txt", .data = "cp437"},
                         {.name = "caf\xc3\xa9.txt", .data = "utf8", .flags = 0x0800}},
                        zip64));
    project_hub::ZipArchive zip;
    ASSERT_TRUE(zip.open(dir.path() / "a.zip").ok());
    ASSERT_TRUE(zip.read_directory().ok());
    const auto& entries = zip.entries();
    ASSERT_EQ(entries.size(), 4u);
    // The trailing slash makes the entry a folder. A backslash in a name is kept as stored; the
    // reader does not turn it into a separator.
    EXPECT_TRUE(entries[0].is_folder);
    EXPECT_FALSE(entries[1].is_folder);
    EXPECT_EQ(entries[1].name, "dir\\file.bin");
    EXPECT_EQ(entries[1].uncompressed_size, data.size());
    EXPECT_EQ(entries[2].name, "caf\xc3\xa9.txt");  // code page 437 0x82 is é
    // Flag 0x0800 marks this name as UTF-8, so its bytes are taken as they are, and both spellings
    // end up equal.
    EXPECT_EQ(entries[3].name, "caf\xc3\xa9.txt");
    const auto r = read_archive(dir.path() / "a.zip");
    // The folder counts as an entry with empty data, so the file behind it is at index 1.
    ASSERT_EQ(r.data.size(), 4u);
    EXPECT_TRUE(r.data[1] == data);
  }
}

TEST(ZipReader, ReportsTheSystemErrorWhenTheFileCannotBeOpened) {
  project_hub::ZipArchive zip;
  // The message is the bare system text without the path, so a caller has to add the name of the
  // file.
  EXPECT_EQ(zip.open("/nonexistent/bundle.zip").error(), "No such file or directory");
  TempDir dir;
  ASSERT_TRUE(zip.open(dir.path()).ok());  // a folder opens, then is refused
  EXPECT_EQ(zip.read_directory().error(), "not a regular file");
}

}  // namespace
}  // namespace didazur::test
