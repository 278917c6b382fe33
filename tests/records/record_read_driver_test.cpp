// The record-read program, run as a child process on real standard input.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

std::string run_record_read(const std::string& arguments, const std::string& input) {
  static int count = 0;
  // The process id keeps names apart between test processes running at once, and the counter
  // between calls within one process.
  const auto path = std::filesystem::temp_directory_path() /
                    ("record-read-input-" + std::to_string(::getpid()) + "-" + std::to_string(++count));
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child opens it. Binary mode passes bytes such as 0xFF and line ends through
  // unchanged.
  std::ofstream(path, std::ios::binary) << input;
  // `arguments` reaches the shell as it is, so a type name with `<` and `>` must bring its own
  // quotes.
  const std::string command = std::string(RECORD_READ_PATH) + " " + arguments + " < '" + path.string() + "'";
  // Stays empty if `popen` fails, so the caller's comparison then fails.
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer;
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
    ::pclose(pipe);
  }
  // Must come after `pclose`, which waits for the child to end.
  std::filesystem::remove(path);
  return output;
}

TEST(RecordReadDriver, PrintsOneLinePerRead) {
  struct Case {
    std::string arguments;
    std::string input;
    std::string expected;
  };
  // With `--value` the last of two repeated keys wins, so the wrongly typed 1 does no harm, and
  // record errors have no position. Syntax errors keep theirs: `{"id":` ends at column 6.
  const Case cases[] = {
      {"'ApiListResponse<ApiAppRecord>'", "{\"items\":[{\"id\":\"demo\",\"name\":\"Demo\"}]}",
       "ok {\"items\":[{\"id\":\"demo\",\"name\":\"Demo\",\"publicPath\":null,\"deployedUrl\":null,"
       "\"generationTier\":null,\"updatedAt\":null,\"gameConfig\":null}]}\n"},
      {"'ApiListResponse<ApiBuildRecord>' --bytes", "{\"items\":[{\"id\":\"b\",\"url\":\"\xFF\"}]}",
       "error invalid unicode code point at line 1 column 29\n"},
      {"DirectSourceDownloadResponse", "{}\n", "error missing field `downloadUrl` at line 1 column 2\n"},
      {"--value DirectSourceDownloadResponse", "{\"downloadUrl\":1,\"downloadUrl\":\"u\"}",
       "ok {\"downloadUrl\":\"u\"}\n"},
      {"--value ApiAppRecord", "{\"name\":\"x\"}", "error missing field `id`\n"},
      {"--value ApiAppRecord", "{\"id\":", "error EOF while parsing a value at line 1 column 6\n"},
      {"ApiBuildRecord", "", "error EOF while parsing a value at line 1 column 0\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_record_read(c.arguments, c.input), c.expected) << c.arguments << " " << c.input;
  }
}

}  // namespace
