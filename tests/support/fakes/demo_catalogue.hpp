#pragma once
// A small hosted catalogue for the run command's stand-in: the projects and
// builds of demo/catalogue.json, each downloadable build with a real ZIP
// bundle packed from its folder under demo/, and a release manifest that
// offers no update.

#include <filesystem>

#include "support/fakes/fake_hosted_service.hpp"

namespace didazur::testing {

// Scripts the catalogue's routes on the service. The bundles are packed into
// data_dir (created when missing) and served from there. Throws with a
// readable cause when the catalogue cannot be read.
void install_demo_catalogue(FakeHostedService& service, const std::filesystem::path& catalogue_dir,
                            const std::filesystem::path& data_dir);

}  // namespace didazur::testing
