/*
 * Turns a catalogue folder into canned replies on a fake hosted service. Each build that names a
 * demo folder gets that folder zipped into the data folder, a POST reply giving the download
 * address and a GET reply serving the bytes. The list replies follow, overall and per app, from
 * the builds as the first loop left them, so that loop has to run first. Replies are fixed at
 * installation: later changes to the catalogue or the zips do not show.
 */
#include "support/fakes/demo_catalogue.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "project_hub/zip_writer.hpp"

namespace didazur::testing {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Throws with the path, so a missing demo file stops the set-up instead of passing as empty
// content.
std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every file under the folder, as entries under one top folder of its name,
// in name order so that the bundle is the same on every machine.
std::string pack_bundle(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Folders get no entry of their own, so an empty one leaves no trace in the bundle.
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<test::ZipWriterEntry> entries;
  for (const auto& file : files) {
    test::ZipWriterEntry entry;
    // For folder demos/shop, the file demos/shop/src/a.txt becomes shop/src/a.txt, with forward
    // slashes on every system. A folder path ending in a slash has an empty filename() and would
    // lose the top folder.
    entry.name = (folder.filename() / fs::relative(file, folder)).generic_string();
    entry.data = read_whole(file);
    entry.method = 8;
    entries.push_back(std::move(entry));
  }
  return test::make_zip(entries);
}

std::string list_reply(const json& items) { return json{{"items", items}}.dump(); }

}  // namespace

void install_demo_catalogue(FakeHostedService& service, const fs::path& catalogue_dir, const fs::path& data_dir) {
  const json catalogue = json::parse(read_whole(catalogue_dir / "catalogue.json"));
  fs::create_directories(data_dir);

  json builds = json::array();
  for (json build : catalogue.at("builds")) {
    // "archive" names the demo folder; the service's records do not carry it.
    if (build.contains("archive")) {
      // The id goes unescaped into a file name and into the routes, so it must be valid in both.
      const std::string id = build.at("id").get<std::string>();
      const fs::path bundle = data_dir / (id + ".zip");
      test::write_file(bundle, pack_bundle(catalogue_dir / build.at("archive").get<std::string>()));
      const std::string download = "/downloads/" + id + ".zip";
      // The service's address is written into the reply now, so base_url() must already be final.
      service.on("POST", "/api/v1/builds/" + id + "/source-code/request?delivery=direct",
                 FakeResponse(200, json{{"downloadUrl", service.base_url() + download}}.dump()));
      service.on("GET", download, FakeResponse(200, read_whole(bundle), {{"Content-Type", "application/zip"}}));
      build.erase("archive");
    }
    builds.push_back(std::move(build));
  }

  const json& apps = catalogue.at("apps");
  // The reply carries the whole list; it is not cut to the limit in the route.
  service.on("GET", "/api/v1/apps?limit=200&offset=0", FakeResponse(200, list_reply(apps)));
  service.on("GET", "/api/v1/builds?limit=200&offset=0", FakeResponse(200, list_reply(builds)));
  for (const json& app : apps) {
    const std::string id = app.at("id").get<std::string>();
    json own = json::array();
    for (const json& build : builds) {
      // A build without projectId stays in the full list but joins no app's own list, unless an
      // app's id is empty.
      if (build.value("projectId", "") == id) own.push_back(build);
    }
    service.on("GET", "/api/v1/apps/" + id, FakeResponse(200, app.dump()));
    // An app without builds still gets a reply, with an empty items array.
    service.on("GET", "/api/v1/builds?projectId=" + id + "&limit=40&offset=0", FakeResponse(200, list_reply(own)));
  }
  // The running version is the newest release.
  service.on("GET", "/api/v1/connect/desktop-updates/latest.json",
             FakeResponse(200, R"({"version":"0.1.0","platforms":{}})"));
}

}  // namespace didazur::testing
