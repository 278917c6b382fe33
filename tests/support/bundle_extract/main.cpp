// bundle-extract ARCHIVE DEST: unpacks a project bundle into DEST (created
// when missing) and prints "ok " and the folder that holds the project, or
// "error " and the error text.

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "project_hub/bundle_extraction.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bundle-extract ARCHIVE DEST\n");
    return 2;
  }
  namespace hub = didazur::project_hub;
  const std::filesystem::path dest = argv[2];
  std::error_code ec;
  std::filesystem::create_directories(dest, ec);
  if (ec) {
    std::printf("error Failed to create %s: %s\n", dest.c_str(), ec.message().c_str());
    return 1;
  }
  if (const auto done = hub::extract_project_bundle(argv[1], dest); !done) {
    std::printf("error %s\n", done.error().c_str());
    return 1;
  }
  const auto project = hub::inspect_bundle_dir(dest);
  if (!project) {
    std::printf("error %s\n", project.error().c_str());
    return 1;
  }
  std::printf("ok %s\n", project.value().c_str());
  return 0;
}
