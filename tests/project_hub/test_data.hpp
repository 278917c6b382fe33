#pragma once
// Data and helpers shared by the project-hub tests.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "project_hub/zip_reader.hpp"

namespace didazur::test {

inline std::filesystem::path fixture_dir() {
  return DIDAZUR_ZIP_FIXTURES;
}

// Text-like data that compresses well, then random bytes that do not.
inline std::string mixed_data(std::size_t text_size, std::size_t random_size,
                              std::uint32_t seed = 7) {
  std::string out;
  for (int line = 0; out.size() < text_size; ++line) {
    out += "line " + std::to_string(line % 97) + ": the quick brown fox jumps\n";
  }
  out.resize(text_size);
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < random_size; ++i) out += static_cast<char>(rng() & 0xFF);
  return out;
}

struct ReadOutcome {
  std::vector<std::string> data;  // one per entry read to its end
  std::optional<std::string> directory_error, open_error, read_error;
};

// Reads every entry of the archive at `path` through the reader, `chunk`
// bytes at a time, stopping at the first error.
inline ReadOutcome read_archive(const std::filesystem::path& path, std::size_t chunk = 65536) {
  ReadOutcome r;
  project_hub::ZipArchive zip;
  if (auto opened = zip.open(path); !opened) {
    r.directory_error = opened.error();
    return r;
  }
  if (auto read = zip.read_directory(); !read) {
    r.directory_error = read.error();
    return r;
  }
  project_hub::ZipEntryStream stream;
  std::vector<std::uint8_t> buffer(chunk);
  for (std::size_t i = 0; i < zip.entries().size(); ++i) {
    if (auto opened = zip.open_entry(i, stream); !opened) {
      r.open_error = opened.error();
      return r;
    }
    std::string data;
    for (;;) {
      auto n = stream.read(buffer);
      if (!n) {
        r.read_error = n.error();
        return r;
      }
      if (n.value() == 0) break;
      data.append(reinterpret_cast<const char*>(buffer.data()), n.value());
    }
    r.data.push_back(std::move(data));
  }
  return r;
}

}  // namespace didazur::test
