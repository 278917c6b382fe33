/*
 * Keeps the record of the one active project: builds it from a manifest, saves it and reads it
 * back. Building merges the manifest with the run settings found in the project folder, and the
 * result is a snapshot, so later changes to either reach the file only through a new build and
 * write. Reading also checks that the project folder still exists, and can therefore delete the
 * file.
 */
#include "project_hub/active_project.hpp"

#include <utility>

#include "project_hub/project_store.hpp"

namespace didazur::project_hub {

records::Result<fs::path> active_project_path(const ProjectHubSettings& settings) {
  auto dir = connect_app_dir(settings);
  if (!dir) return records::fail(std::move(dir).error());
  return dir.value() / "active-project.json";
}

// A missing file, one that cannot be read within project_file_limit and one that does not parse
// all give none, so the caller cannot tell them apart. build_active_project_context then falls
// back to a default record.
std::optional<records::RuntimeMetadata> read_runtime_metadata(const fs::path& project_folder,
                                                              const ProjectHubSettings& settings) {
  auto text = records::read_text_file(project_folder / "brelna.runtime.json", settings.project_file_limit);
  if (!text) return std::nullopt;
  auto runtime = records::read_json_record<records::RuntimeMetadata>(text.value(), records::TextForm::Text);
  if (!runtime) return std::nullopt;
  return std::move(runtime).value();
}

records::ActiveProjectContext build_active_project_context(const records::LocalProjectManifest& manifest,
                                                           const ProjectHubSettings& settings) {
  const records::RuntimeMetadata runtime =
      read_runtime_metadata(fs::path(manifest.local_path), settings).value_or(records::RuntimeMetadata{});
  records::ActiveProjectContext context;
  context.project_id = manifest.project_id;
  context.build_id = manifest.build_id;
  context.name = manifest.name;
  context.generation_tier = manifest.generation_tier;
  context.engine = manifest.engine;
  context.delivery_mode = manifest.delivery_mode;
  context.connect_mode = manifest.connect_mode;
  context.project_source = manifest.project_source;
  context.template_id = manifest.template_id;
  context.starter_intent = manifest.starter_intent;
  context.local_path = manifest.local_path;
  context.public_path = manifest.public_path;
  // A launch URL that is there, even empty, wins over the deployment.
  context.preview_url = manifest.user_launch_url ? manifest.user_launch_url : manifest.deployed_url;
  context.runtime_kind = runtime.runtime;
  context.runtime_start = runtime.start;
  context.runtime_port = runtime.port;
  // Taken when the context is built, not when it is written: saving the same context again later
  // keeps this time.
  context.activated_at_epoch_sec = epoch_seconds(settings.clock);
  context.connect_project_binding = manifest.connect_project_binding;
  context.connect_iteration_session = manifest.connect_iteration_session;
  context.connect_validation_summary = manifest.connect_validation_summary;
  context.connect_snapshots = manifest.connect_snapshots;
  context.capabilities = manifest.capabilities;
  return context;
}

records::Result<std::optional<records::ActiveProjectContext>> read_active_project(const ProjectHubSettings& settings) {
  auto file = active_project_path(settings);
  if (!file) return records::fail(std::move(file).error());
  return read_active_project_at(file.value(), settings);
}

records::Result<std::optional<records::ActiveProjectContext>> read_active_project_at(
    const fs::path& file, const ProjectHubSettings& settings) {
  using Active = std::optional<records::ActiveProjectContext>;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and ends in the
  // read error below instead of passing for no active project.
  if (!fs::exists(fs::symlink_status(file, ec))) return Active();
  auto text = records::read_text_file(file, settings.project_file_limit);
  if (!text) return records::fail("Failed to read " + file.string() + ": " + text.error());
  // Unlike the run settings, a record that does not parse is an error and the file stays where it
  // is.
  auto context = records::read_json_record<records::ActiveProjectContext>(text.value(), records::TextForm::Text);
  if (!context) return records::fail("Failed to parse " + file.string() + ": " + context.error().display());
  // The project's folder is gone, so it stops being active; a folder that
  // cannot be looked at (no permission) is not taken for gone.
  if (fs::status(fs::path(context.value().local_path), ec).type() == fs::file_type::not_found) {
    // Removes by path, not the file that was read, so without the callers' lock a context written
    // in between would be lost. A failed removal is ignored: the answer is none either way, and
    // the next read tries again.
    fs::remove(file, ec);
    return Active();
  }
  // Only not_found ends the active state, so a local_path that now names a plain file still comes
  // back as active.
  return Active(std::move(context).value());
}

// Saves the context as given, without checking that local_path exists; that check is made on
// reading.
records::Result<records::SavedRecordFile> write_active_project(const records::ActiveProjectContext& context,
                                                         const ProjectHubSettings& settings) {
  auto file = active_project_path(settings);
  if (!file) return records::fail(std::move(file).error());
  return records::save_record_file(file.value(), context);
}

}  // namespace didazur::project_hub
