/*
 * Runs bundle extraction on real archives in temporary folders and compares what lands on disk
 * with expected text. Archives come from 7-Zip fixtures or are built in memory by make_zip, which
 * can also write wrong sizes, checksums and flags. A Sandbox holds the staging folder and the
 * archive under separate parents, extract() unpacks one into the other, and tree_listing turns the
 * result into sorted lines that a plain string comparison can check. Where the project folder
 * matters, inspect_bundle_dir runs after a successful extraction, on the same staging folder. The
 * last test starts the command-line driver and reads its output.
 */
#include "project_hub/bundle_extraction.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

#include "project_hub/test_data.hpp"
#include "project_hub/zip_writer.hpp"

namespace didazur::test {
namespace {

namespace fs = std::filesystem;
using project_hub::BundleLimits;
using project_hub::extract_project_bundle;
using project_hub::inspect_bundle_dir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string sha256_hex(const std::string& data) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < size; ++i) {
    // Two hex digits and the terminating NUL; the zero-padded format keeps a byte such as 0x0a as
    // "0a", so the text has a fixed length.
    char two[3];
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// The tree in the fixture listings' form: "<sha256> <path>" or "dir <path>".
std::string tree_listing(const fs::path& root) {
  std::vector<fs::path> paths;
  for (const auto& e : fs::recursive_directory_iterator(root)) paths.push_back(e.path());
  // Directory iteration has no promised order, so the paths are sorted to make the listing
  // comparable with fixed text. A folder sorts directly before its contents.
  std::sort(paths.begin(), paths.end());
  std::string out;
  for (const auto& p : paths) {
    const auto relative = fs::relative(p, root).generic_string();
    // symlink_status looks at the link itself, while is_directory follows it. Testing for a link
    // first keeps a link to a folder from being listed as "dir".
    if (fs::is_symlink(fs::symlink_status(p))) {
      out += "link " + relative + "\n";
    } else if (fs::is_directory(p)) {
      out += "dir " + relative + "\n";
    } else {
      out += sha256_hex(read_file(p)) + " " + relative + "\n";
    }
  }
  return out;
}

// A staging folder inside a parent that holds nothing else, and an archive
// kept apart, so writes outside the staging folder show.
struct Sandbox {
  // The two TempDir members must stay above staging and archive, whose initializers call path() on
  // them; members are initialized in declaration order.
  TempDir parent;
  TempDir archives;
  fs::path staging = parent.path() / "staging";
  fs::path archive = archives.path() / "bundle.zip";
  // Creates the empty staging folder but no archive, so a test can copy in a fixture, write its
  // own bytes or leave the archive absent.
  Sandbox() { fs::create_directory(staging); }
  explicit Sandbox(const std::vector<ZipWriterEntry>& entries, bool zip64 = false) : Sandbox() {
    write_file(archive, make_zip(entries, zip64));
  }
  // The error text, or nullopt when the extraction succeeded.
  std::optional<std::string> extract(const BundleLimits& limits = {}) const {
    auto done = extract_project_bundle(archive, staging, limits);
    if (done) return std::nullopt;
    return done.error();
  }
  // Everything under the parent, the staging folder included.
  std::string everything() const { return tree_listing(parent.path()); }
};

TEST(BundleExtraction, SevenZipFixturesExtractByteForByte) {
  // Each name selects both an archive and the listing it must produce, so a new fixture needs the
  // .zip and the .listing together.
  for (const char* name : {"stored", "deflate", "deflate64", "bzip2", "lzma", "xz"}) {
    SCOPED_TRACE(name);
    Sandbox box;
    fs::copy_file(fixture_dir() / (std::string(name) + ".zip"), box.archive);
    ASSERT_EQ(box.extract(), std::nullopt);
    EXPECT_EQ(tree_listing(box.staging),
              read_file(fixture_dir() / (std::string(name) + ".listing")));
    const auto project = inspect_bundle_dir(box.staging);
    ASSERT_TRUE(project.ok());
    EXPECT_EQ(project.value(), box.staging / "game");
  }
}

TEST(BundleExtraction, SafeEntryPathFollowsWindowsPathRules) {
  struct Case {
    std::string name;
    std::optional<std::string> path;
  };
  // A ".." may cancel an earlier name but not climb above the start: "a/../../x" goes one level
  // down, back to zero, then below it, and is refused. A letter before the colon makes a drive, so
  // "C:x" is refused while "1:x" stays a name. "./" gives an empty path, which is accepted and
  // differs from nullopt. The NUL case passes its length because a plain literal would end at "a".
  const Case cases[] = {
      {"game/../readme.md", "readme.md"},
      {"a/./b//c.txt", "a/b/c.txt"},
      {"a\\b\\c.txt", "a/b/c.txt"},
      {"a\\..\\b", "b"},
      {"1:x", "1:x"},
      {"..x/y..", "..x/y.."},
      {"./", ""},
      {"../x", std::nullopt},
      {"..\\x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a\\..\\..\\x", std::nullopt},
      {"/x", std::nullopt},
      {"\\x", std::nullopt},
      {"\\\\server\\share\\x", std::nullopt},
      {"//?/C:/x", std::nullopt},
      {"C:x", std::nullopt},
      {"C:/x", std::nullopt},
      {"z:\\x", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = project_hub::safe_entry_path(c.name);
    // Stops unless both sides agree on refusal, so the dereference of c.path below has a value
    // whenever got has one.
    ASSERT_EQ(got.has_value(), c.path.has_value());
    if (got) {
      EXPECT_EQ(got->generic_string(), *c.path);
    }
  }
}

TEST(BundleExtraction, HostileNamesStopTheExtractionAndWriteNothingOutside) {
  for (const std::string& name : std::vector<std::string>{
           "../evil.txt", "a/../../evil.txt", "..\\evil.txt", "a\\..\\..\\evil.txt",
           "/tmp/evil.txt", "\\evil.txt", "C:evil.txt", "C:/evil.txt", "\\\\host\\share\\evil.txt",
           std::string("ok\0/../../evil.txt", 18)}) {
    // The last name is built with its full length of 18, so the part after the NUL reaches the
    // archive; read as a C string it would be the harmless "ok".
    SCOPED_TRACE(name);
    // The bad name sits between two good ones. The listing below then shows that extraction stops
    // at the bad entry: first.txt was already written and stays, after.txt does not appear.
    Sandbox box({{.name = "first.txt", .data = "kept"},
                 {.name = name, .data = "evil"},
                 {.name = "after.txt", .data = "never"}});
    EXPECT_EQ(box.extract(), "Archive contains an invalid path");
    EXPECT_EQ(box.everything(), "dir staging\n" + sha256_hex("kept") + " staging/first.txt\n");
  }
}

TEST(BundleExtraction, BackslashesSeparateFoldersAndLinksBecomePlainFiles) {
  // The Unix file mode for a symbolic link with permissions 777, moved into the upper 16 bits of
  // the external attributes, where ZIP archives made on Unix keep the mode.
  const std::uint32_t symlink_mode = 0120777u << 16;
  Sandbox box({{.name = "game\\src\\main.js", .data = "main"},
               {.name = "game\\assets\\", .data = ""},
               {.name = "game\\escape",
                .data = "../../..",
                .made_by = 0x031E,
                .external_attributes = symlink_mode},
               {.name = "game/abs",
                .data = "/etc",
                .made_by = 0x031E,
                .external_attributes = symlink_mode}});
  ASSERT_EQ(box.extract(), std::nullopt);
  // The link entries come out as regular files whose content is the link target, hence the hashes
  // of "/etc" and "../../..". tree_listing would have written "link" for a real one. The folder
  // entry with no files in it still creates game/assets.
  EXPECT_EQ(tree_listing(box.staging), "dir game\n" + sha256_hex("/etc") + " game/abs\n" +
                                           "dir game/assets\n" + sha256_hex("../../..") +
                                           " game/escape\n" + "dir game/src\n" +
                                           sha256_hex("main") + " game/src/main.js\n");

  // A later entry cannot write through an entry that was a link.
  Sandbox through(
      {{.name = "link", .data = "/tmp", .made_by = 0x031E, .external_attributes = symlink_mode},
       {.name = "link/evil.txt", .data = "evil"}});
  // "link" is a regular file by now, so the folder needed for link/evil.txt cannot be created. The
  // reason after the colon is left open, and value_or turns an unexpected success into a mismatch.
  EXPECT_THAT(through.extract().value_or(""),
              StartsWith("Failed to create " + (through.staging / "link").string() + ": "));
  EXPECT_EQ(through.everything(), "dir staging\n" + sha256_hex("/tmp") + " staging/link\n");
}

TEST(BundleExtraction, LimitsRefuseBombsBeforeWritingAndCapEachEntry) {
  // 32 MiB, or 33554432 bytes. One such entry fits the 40 MiB limit used below, but two add up to
  // 67108864 and exceed 41943040, so the sum is what gets refused.
  const std::string zeros(32 << 20, '\0');
  struct Case {
    const char* label;
    std::vector<ZipWriterEntry> entries;
    BundleLimits limits;
    std::string error;
    bool zip64 = false;
  };
  // Folder entries count towards the entry limit, as "a/" makes the fourth. In the overflow case
  // UINT64_MAX + 2 would wrap round to 1 and pass; the expected text shows the total held at the
  // maximum instead. That case keeps the default byte limit and needs zip64, since its size does
  // not fit a 32-bit field.
  const Case cases[] = {
      {"too many entries",
       {{.name = "a/"}, {.name = "a/1"}, {.name = "a/2"}, {.name = "a/3"}},
       {.max_entries = 3},
       "Archive is too large to extract: 4 entries, the limit is 3"},
      {"too many bytes",
       {{.name = "a", .data = zeros, .method = 93}, {.name = "b", .data = zeros, .method = 8}},
       {.max_total_bytes = 40 << 20},
       "Archive is too large to extract: 67108864 bytes uncompressed, the limit is 41943040"},
      {"sizes that overflow",
       {{.name = "a", .data = "x", .size = UINT64_MAX}, {.name = "b", .data = "y", .size = 2}},
       {},
       "Archive is too large to extract: 18446744073709551615 bytes uncompressed, the limit is "
       "8589934592",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox box(c.entries, c.zip64);
    EXPECT_EQ(box.extract(c.limits), c.error);
    // Just the empty staging folder: the totals are judged from the declared sizes before the
    // first entry is written.
    EXPECT_EQ(box.everything(), "dir staging\n");
  }

  // An entry that yields more than it declares stops at its declared size.
  for (const std::uint16_t method : {8, 93}) {
    // The entry declares 1000 bytes but unpacks to 32 MiB, so it passes the check on totals and
    // has to be stopped while it is being unpacked.
    Sandbox box({{.name = "bomb.bin", .data = zeros, .method = method, .size = 1000}});
    EXPECT_EQ(box.extract(), "Failed to extract " + (box.staging / "bomb.bin").string() +
                                 ": data runs past its declared size of 1000 bytes");
    // An upper bound, because the test does not fix how much is written before the stop.
    EXPECT_LE(fs::file_size(box.staging / "bomb.bin"), 1000u);
  }
}

TEST(BundleExtraction, FindsTheFolderThatHoldsTheProject) {
  struct Case {
    const char* label;
    std::vector<std::string> names;  // folders end with "/"
    std::string project;             // relative to the staging folder
  };
  // The search goes down as long as a folder holds exactly one item and that item is a folder. A
  // file or a second folder beside it ends the descent, and __MACOSX counts like any other folder,
  // so that archive keeps the staging folder itself.
  const Case cases[] = {
      {"one top folder", {"game/", "game/a.txt", "game/src/b.js"}, "game"},
      {"top folder beside __MACOSX", {"game/", "game/a.txt", "__MACOSX/", "__MACOSX/._a"}, ""},
      {"chain of single folders", {"outer/", "outer/inner/", "outer/inner/a.txt"}, "outer/inner"},
      {"innermost folder is empty", {"outer/", "outer/inner/"}, "outer/inner"},
      {"file entries imply their folders", {"game/src/main.js"}, "game/src"},
      {"files at the top", {"a.txt", "game/b.txt"}, ""},
      {"two top folders", {"a/x.txt", "b/y.txt"}, ""},
      {"empty archive", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<ZipWriterEntry> entries;
    for (const auto& n : c.names) {
      // Files hold their own name as content; folder entries must carry no data.
      entries.push_back({.name = n, .data = n.ends_with("/") ? "" : n, .method = 8});
    }
    Sandbox box(entries);
    ASSERT_EQ(box.extract(), std::nullopt);
    for (const auto& n : c.names) EXPECT_TRUE(fs::exists(box.staging / n)) << n;
    const auto project = inspect_bundle_dir(box.staging);
    ASSERT_TRUE(project.ok());
    // The empty name is handled apart because staging / "" would add a trailing separator and no
    // longer compare equal to staging.
    EXPECT_EQ(project.value(), c.project.empty() ? box.staging : box.staging / c.project);
  }
}

TEST(BundleExtraction, InspectionFollowsLinksAndReportsListingFailures) {
  TempDir dir;
  fs::create_directories(dir.path() / "real" / "project");
  write_file(dir.path() / "real" / "project" / "a.txt", "a");
  fs::create_directory(dir.path() / "staging");
  // The expected result keeps the name "linked" in its path: the link is followed to look inside,
  // but the returned path is not resolved to "real".
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "staging" / "linked");
  EXPECT_EQ(inspect_bundle_dir(dir.path() / "staging").value(),
            dir.path() / "staging" / "linked" / "project");

  const auto missing = inspect_bundle_dir(dir.path() / "missing");
  EXPECT_EQ(missing.error(), "Failed to inspect " + (dir.path() / "missing").string() +
                                 ": No such file or directory");
}

TEST(BundleExtraction, ReportsEachFailureWithItsText) {
  const std::string data = mixed_data(20000, 100);
  struct Case {
    const char* label;
    std::string archive;  // bytes, or empty for no file at all
    std::string error;    // with {s} for the staging folder, {a} for the archive
    std::string before;   // the staging folder afterwards: what was written stays
  };
  const std::string fixture = read_file(fixture_dir() / "deflate.zip");
  // The before column shows how far each failure got. Unsupported and encrypted entries are
  // refused before their file exists, truncated data leaves an empty file, and a checksum mismatch
  // is found after the whole file was written. The halved archive loses its end record, which a
  // ZIP keeps at the end of the file.
  const Case cases[] = {
      {"folder then file of the same name",
       make_zip({{.name = "x/"}, {.name = "x", .data = "file"}}),
       "Failed to create {s}/x: Is a directory", "dir x\n"},
      {"file then folder below it",
       make_zip({{.name = "x", .data = "file"}, {.name = "x/y/", .data = ""}}),
       "Failed to create {s}/x/y: Not a directory", sha256_hex("file") + " x\n"},
      {"not a zip archive", "just text, no archive here",
       "Invalid zip archive: end of central directory record not found", ""},
      {"archive cut in half", fixture.substr(0, fixture.size() / 2),
       "Invalid zip archive: end of central directory record not found", ""},
      {"no archive", "", "Failed to open {a}: No such file or directory", ""},
      {"checksum mismatch",
       make_zip({{.name = "ok.txt", .data = "fine"},
                 {.name = "a.txt", .data = data, .method = 8, .crc = 0x12345678}}),
       "Failed to extract {s}/a.txt: CRC-32 mismatch (stored 12345678, computed ",
       sha256_hex(data) + " a.txt\n" + sha256_hex("fine") + " ok.txt\n"},
      {"unsupported method",
       make_zip({{.name = "a.txt", .data = "x", .method = 6, .compressed = "x"}}),
       "Zip entry read failed: 'a.txt' uses compression method 6, which is not supported", ""},
      {"encrypted entry", make_zip({{.name = "a.txt", .data = "x", .flags = 1}}),
       "Zip entry read failed: 'a.txt' is encrypted; encrypted entries are not supported", ""},
      {"damaged deflate data",
       make_zip({{.name = "a.txt",
                  .data = data,
                  .method = 8,
                  .compressed = compress_entry({.data = data, .method = 8}).substr(0, 100)}}),
       "Failed to extract {s}/a.txt: compressed data is truncated", sha256_hex("") + " a.txt\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox box;
    if (!c.archive.empty()) write_file(box.archive, c.archive);
    std::string expected = c.error;
    // The temporary paths exist once the Sandbox does, so the table uses placeholders that are
    // filled in here. One occurrence of each is replaced per text.
    for (const auto& [key, value] :
         {std::pair{std::string("{s}"), box.staging.string()}, {"{a}", box.archive.string()}}) {
      if (const auto at = expected.find(key); at != std::string::npos) {
        expected.replace(at, key.size(), value);
      }
    }
    const auto error = box.extract();
    ASSERT_TRUE(error.has_value());
    // A prefix match, since the checksum case ends just before the computed value.
    EXPECT_THAT(*error, StartsWith(expected));
    EXPECT_EQ(tree_listing(box.staging), c.before);
  }
}

TEST(BundleExtraction, OverwritesFilesAndKeepsFolders) {
  Sandbox box({{.name = "a.txt", .data = "new"}, {.name = "keep/", .data = ""}});
  // Longer than the new content on purpose: a write that did not truncate would leave the old tail
  // behind "new".
  write_file(box.staging / "a.txt", "an older and longer text");
  fs::create_directory(box.staging / "keep");
  write_file(box.staging / "keep" / "old.txt", "old");
  ASSERT_EQ(box.extract(), std::nullopt);
  EXPECT_EQ(read_file(box.staging / "a.txt"), "new");
  EXPECT_EQ(read_file(box.staging / "keep" / "old.txt"), "old");
}

TEST(BundleExtractDriver, PrintsTheProjectFolderOrTheError) {
  TempDir dir;
  const auto run = [&](const fs::path& archive, const fs::path& dest) {
    const std::string command =
        std::string(DIDAZUR_BUNDLE_EXTRACT) + " '" + archive.string() + "' '" + dest.string() + "'";
    // Mode "r" captures standard output, so both the "ok" line and the "error" line must be
    // printed there and not on standard error.
    std::FILE* p = ::popen(command.c_str(), "r");
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    return out;
  };
  EXPECT_EQ(run(fixture_dir() / "deflate64.zip", dir.path() / "out"),
            "ok " + (dir.path() / "out" / "game").string() + "\n");
  // Four bytes are less than the smallest ZIP end record, which gives a different text from the
  // longer non-archive in ReportsEachFailureWithItsText.
  write_file(dir.path() / "bad.zip", "nope");
  EXPECT_EQ(run(dir.path() / "bad.zip", dir.path() / "out2"),
            "error Invalid zip archive: file is too small to be a ZIP archive\n");
}

}  // namespace
}  // namespace didazur::test
