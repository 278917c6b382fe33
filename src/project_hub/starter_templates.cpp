/*
 * Writes the first files of a new game project for the chosen engine. One table ties each engine
 * to its label, runtime kind, sub-folders and a function that builds its files in memory, and the
 * label and runtime kind lookups read that same table. Writing goes from the general to the
 * particular: the project folder, the README, the engine's folders and files, and last the runtime
 * file. The project name goes into several file formats, and the small quoting helpers fit it to
 * those that need it. The first failure ends the run, and what was written before it stays on
 * disk.
 */
#include "project_hub/starter_templates.hpp"

#include <utility>
#include <vector>

#include "project_hub/project_store.hpp"
#include "project_hub/project_values.hpp"
#include "records/file_store.hpp"
#include "records/json/writer.hpp"

namespace didazur::project_hub {
namespace {

namespace fs = std::filesystem;

// One file of a starter, built completely in memory before any file of that engine is written.
struct StarterFile {
  // Relative to the project folder, with "/" as the Part of the error text.
  std::string relative;
  std::string contents;
};

// Puts the name in double quotes with a backslash before each quote or backslash, since a bare
// quote would end the value in project.godot early. The name Say "Hi" comes out as "Say \"Hi\"".
std::string godot_quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Each character of the name is looked at once, so the "&" of an entity just written is not
// escaped again: "A<B & C" gives "A&lt;B &amp; C". Quotes stay as they are, because the result is
// used as element text and not inside an attribute.
std::string html_escaped(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

// The result brings its own quotes, so sbox_files sets it straight after the key without adding
// any.
std::string json_quoted(std::string_view name) {
  std::string out;
  records::json::append_quoted(out, name);
  return out;
}

// Uses the engine's label where the table has one and the raw engine text otherwise, because this
// file is written for unknown engines too.
std::string readme(const StarterRequest& r) {
  std::string text = "# " + r.name + "\n\n";
  text += "Created by Brelna Rivedar Ererera as the first local game-iteration shell.\n\n";
  text += "- Engine: " + std::string(engine_label(r.engine)) + "\n";
  text += "- Didazur mode: " + r.connect_mode + "\n";
  text += "- Project source: " + r.project_source + "\n";
  // An absent template or intent leaves out its whole line, so no label stands there without a
  // value.
  if (r.template_id) text += "- Template/reference: " + *r.template_id + "\n";
  if (r.starter_intent) text += "- Starter intent: " + *r.starter_intent + "\n";
  text += "\n## Current slice\n\n";
  text +=
      "This repo-aware starter gives Didazur a real local project root, binding state, snapshot history, and "
      "validation shell.\n";
  text += "Engine-specific patch execution and live runtime automation are still follow-up work.\n";
  return text;
}

std::vector<StarterFile> ue5_files(const StarterRequest& r) {
  return {{"Config/DefaultGame.ini",
           "[/Script/EngineSettings.GeneralProjectSettings]\n"
           "ProjectName=" + r.name + "\n"
           "Description=Brelna Rivedar Ererera UE5 starter shell\n"}};
}

// The identifier is the slug of the name after "brelna.", so "Sky Run" gives "brelna.sky-run", and
// a name without ASCII letters or digits gives "brelna.sbox-starter". The title keeps the name as
// typed.
std::vector<StarterFile> sbox_files(const StarterRequest& r) {
  std::string project =
      "{\n"
      "  \"Title\": " + json_quoted(r.name) + ",\n"
      "  \"Type\": \"game\",\n"
      "  \"Org\": \"brelna\",\n"
      "  \"Ident\": " + json_quoted("brelna." + slugify(r.name, "sbox-starter")) + ",\n"
      "  \"Schema\": 1,\n"
      "  \"PackageReferences\": [],\n"
      "  \"Metadata\": {\n"
      "    \"MaxPlayers\": 8,\n"
      "    \"MinPlayers\": 1,\n"
      "    \"TickRate\": 30,\n"
      "    \"GameNetworkType\": \"Singleplayer\",\n"
      "    \"MapSelect\": \"Unrestricted\",\n"
      "    \"MapList\": [\"facepunch.flatgrass\"],\n"
      "    \"StartupScene\": \"scenes/minimal.scene\"\n"
      "  }\n"
      "}\n";
  // These files refer to each other by name. The project's StartupScene is the scene written under
  // Assets, and that scene lists the two component classes defined under Code, so renaming a class
  // or moving the scene means changing both places.
  return {
      {".sbproj", std::move(project)},
      {"Code/Assembly.cs",
       "global using Sandbox;\n"
       "global using Sandbox.UI;\n"
       "global using System;\n"
       "global using System.Collections.Generic;\n"
       "global using System.Linq;\n"},
      {"Code/BrelnaPlayer.cs",
       "using Sandbox;\n"
       "\n"
       "public sealed class BrelnaPlayer : Component\n"
       "{\n"
       "\t[Property] public float MoveSpeed { get; set; } = 180f;\n"
       "\n"
       "\tprotected override void OnUpdate()\n"
       "\t{\n"
       "\t\tif ( Input.Down( \"forward\" ) )\n"
       "\t\t{\n"
       "\t\t\tWorldPosition += Vector3.Forward * MoveSpeed * Time.Delta;\n"
       "\t\t}\n"
       "\t}\n"
       "}\n"},
      {"Code/BrelnaGameManager.cs",
       "using Sandbox;\n"
       "\n"
       "public sealed class BrelnaGameManager : Component\n"
       "{\n"
       "\tprotected override void OnStart()\n"
       "\t{\n"
       "\t\tLog.Info( \"Brelna S&Box starter ready for local iteration.\" );\n"
       "\t}\n"
       "}\n"},
      {"Assets/scenes/minimal.scene",
       "{\n"
       "  \"__version\": 1,\n"
       "  \"__guid\": \"brelna-sbox-minimal-scene\",\n"
       "  \"__references\": [],\n"
       "  \"Title\": \"Minimal\",\n"
       "  \"ResourceVersion\": 1,\n"
       "  \"SceneProperties\": {},\n"
       "  \"GameObjects\": [\n"
       "    {\n"
       "      \"Name\": \"GameRoot\",\n"
       "      \"Components\": [\n"
       "        { \"Type\": \"BrelnaGameManager\" },\n"
       "        { \"Type\": \"BrelnaPlayer\" }\n"
       "      ]\n"
       "    }\n"
       "  ]\n"
       "}\n"},
  };
}

std::vector<StarterFile> godot_files(const StarterRequest& r) {
  return {
      {"project.godot",
       "; Brelna Rivedar Ererera starter\n"
       "config_version=5\n"
       "\n"
       "[application]\n"
       "config/name=" + godot_quoted(r.name) + "\n"
       "run/main_scene=\"res://scenes/Main.tscn\"\n"
       "\n"
       "[rendering]\n"
       "renderer/rendering_method=\"gl_compatibility\"\n"},
      {"scenes/Main.tscn",
       "[gd_scene format=3]\n"
       "\n"
       "[node name=\"Main\" type=\"Node2D\"]\n"},
  };
}

// The page loads the style sheet and the script by relative path, and the style sheet finds the
// banner by its id "hud". The script imports three from a URL when the page runs, so the starter
// has no package file and no build step.
std::vector<StarterFile> threejs_files(const StarterRequest& r) {
  return {
      {"index.html",
       "<!doctype html>\n"
       "<html lang=\"en\">\n"
       "  <head>\n"
       "    <meta charset=\"UTF-8\" />\n"
       "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\" />\n"
       "    <title>" + html_escaped(r.name) + "</title>\n"
       "    <link rel=\"stylesheet\" href=\"./styles.css\" />\n"
       "  </head>\n"
       "  <body>\n"
       "    <div id=\"hud\">Brelna Didazur starter</div>\n"
       "    <script type=\"module\" src=\"./src/main.js\"></script>\n"
       "  </body>\n"
       "</html>\n"},
      {"styles.css",
       "html,body{margin:0;height:100%;background:#02070d;color:#ecf7ff;font-family:system-ui,sans-serif;"
       "overflow:hidden}#hud{position:fixed;top:12px;left:12px;padding:8px 12px;"
       "border:1px solid rgba(255,255,255,.12);border-radius:999px;background:rgba(5,12,18,.85);z-index:10}"
       "canvas{display:block;width:100vw;height:100vh}"},
      {"src/main.js",
       "import * as THREE from \"" + std::string(three_module_url) + "\";\n"
       "\n"
       "const scene = new THREE.Scene();\n"
       "scene.background = new THREE.Color(0x08131d);\n"
       "\n"
       "const camera = new THREE.PerspectiveCamera(60, innerWidth / innerHeight, 0.1, 100);\n"
       "camera.position.z = 2.6;\n"
       "\n"
       "const renderer = new THREE.WebGLRenderer({ antialias: true });\n"
       "renderer.setSize(innerWidth, innerHeight);\n"
       "document.body.appendChild(renderer.domElement);\n"
       "\n"
       "const light = new THREE.DirectionalLight(0xffffff, 1.2);\n"
       "light.position.set(3, 4, 5);\n"
       "scene.add(light, new THREE.AmbientLight(0x88bbff, 0.6));\n"
       "\n"
       "const box = new THREE.Mesh(\n"
       "  new THREE.BoxGeometry(),\n"
       "  new THREE.MeshStandardMaterial({ color: 0x5cf2b5, roughness: 0.25, metalness: 0.15 }),\n"
       ");\n"
       "scene.add(box);\n"
       "\n"
       "window.onresize = () => {\n"
       "  camera.aspect = innerWidth / innerHeight;\n"
       "  camera.updateProjectionMatrix();\n"
       "  renderer.setSize(innerWidth, innerHeight);\n"
       "};\n"
       "\n"
       "function animate() {\n"
       "  requestAnimationFrame(animate);\n"
       "  box.rotation.x += 0.01;\n"
       "  box.rotation.y += 0.013;\n"
       "  renderer.render(scene, camera);\n"
       "}\n"
       "\n"
       "animate();\n"},
  };
}

// One row of the table. Each path that its function returns lies either directly in the project
// folder or in one of the row's folders, so a starter file in a new sub-folder needs that folder
// listed here as well.
struct EngineStarter {
  std::string_view engine;
  std::string_view label;
  std::string_view runtime_kind;
  // Made before the files, in order.
  std::vector<std::string_view> folders;
  // A plain function pointer, so the contents are built only for the engine being written and not
  // when the table is made.
  std::vector<StarterFile> (*files)(const StarterRequest&);
};

const EngineStarter* find_starter(std::string_view engine) {
  // Built on first use and const from then on, so the row pointers handed out, and the views of
  // the literals in them, stay good while the program runs.
  static const std::vector<EngineStarter> starters = {
      {"ue5", "Unreal Engine 5", "ue5-project", {"Config"}, ue5_files},
      {"sbox", "S&Box (Source 2)", "sbox-project", {"Code", "Assets/scenes"}, sbox_files},
      {"godot", "Godot", "godot-2d", {"scenes"}, godot_files},
      {"threejs", "ThreeJS", "static-site", {"src"}, threejs_files},
  };
  for (const auto& starter : starters) {
    // The match is exact: "ue5" is found and "UE5" is not, so engine text from outside has to pass
    // normalize_engine first.
    if (starter.engine == engine) return &starter;
  }
  return nullptr;
}

records::Status<> write_runtime_file(const fs::path& folder, std::string_view kind) {
  const fs::path file = folder / "brelna.runtime.json";
  // ensure_directory takes the file, not the folder, and makes the file's parent, here the project
  // folder itself.
  if (auto made = ensure_directory(file); !made) return made;
  records::json::Writer w(records::json::Layout::Pretty);
  w.begin_object();
  w.key("runtime");
  w.string(kind);
  w.end_object();
  if (auto written = records::write_file_whole(file, w.text()); !written) {
    return records::fail("Failed to write " + file.string() + ": " + written.error());
  }
  return records::Done{};
}

}  // namespace

std::string_view engine_label(std::string_view engine) {
  const EngineStarter* starter = find_starter(engine);
  // An unknown engine is its own label. In that case the view refers to the caller's text and
  // lasts no longer than that does, unlike a label from the table.
  return starter ? starter->label : engine;
}

std::string_view runtime_kind(std::string_view engine) {
  const EngineStarter* starter = find_starter(engine);
  // An empty view tells the caller that the engine has no starter.
  return starter ? starter->runtime_kind : std::string_view();
}

// Steps run in order and stop at the first error, with no clean-up of earlier files. As the
// runtime file comes last, a run that fails on the way does not get as far as writing it.
records::Status<> write_starter_template(const StarterRequest& request) {
  if (auto made = records::ensure_dir(request.folder); !made) return made;
  if (auto written = records::write_file_whole(request.folder / "README.connect.md", readme(request)); !written) {
    return records::fail("Failed to write README.connect.md: " + written.error());
  }
  const EngineStarter* starter = find_starter(request.engine);
  // An unknown engine is not an error here: the project gets its folder and README, but no engine
  // files and no runtime file.
  if (starter == nullptr) return records::Done{};
  // The folders come before the files that go into them. "Assets/scenes" is a nested path given as
  // one entry, so its parent has no entry of its own.
  for (std::string_view sub : starter->folders) {
    if (auto made = records::ensure_dir(request.folder / sub); !made) return made;
  }
  for (const StarterFile& file : starter->files(request)) {
    // The error names the relative path, such as "src/main.js", which tells which file failed
    // without the full project path.
    if (auto written = records::write_file_whole(request.folder / file.relative, file.contents); !written) {
      return records::fail("Failed to write starter " + file.relative + ": " + written.error());
    }
  }
  // Takes the kind from the row already found, so the file agrees with what runtime_kind answers
  // for this engine.
  return write_runtime_file(request.folder, starter->runtime_kind);
}

}  // namespace didazur::project_hub
