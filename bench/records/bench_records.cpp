// Reads a generated 200-app list reply (about 1 MB, with nested gameConfig
// trees and keys the reader skips) into records, and compares the throughput
// with nlohmann::json::parse (the goal: at least three times faster) and with
// simdjson's DOM parse (the ceiling).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <simdjson.h>
#include <string>

#include "records/hosted_project_lists.hpp"

namespace {

using namespace didazur::records;

// Deterministic pieces of generated replies.
class TextMaker {
 public:
  // The C++ standard fixes the sequence mt19937 yields for a seed, so a given seed draws the same
  // numbers on each run.
  explicit TextMaker(unsigned seed) : random_(seed) {}
  // Gives 0 to n - 1. n must be positive: zero would divide by zero.
  int pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }
  std::string word() {
    static const char* words[] = {"quest", "forest", "castle", "river", "shadow", "crystal", "storm", "ember"};
    return words[pick(8)];
  }
  std::string engine() {
    static const char* engines[] = {"godot", "unreal", "sbox", "threejs"};
    return engines[pick(4)];
  }
  // Takes n draws from the shared generator, so changing a length shifts the random values in the
  // text generated after it.
  std::string hex(int n) {
    std::string h;
    for (int i = 0; i < n; ++i) h += "0123456789abcdef"[pick(16)];
    return h;
  }

  // The keys every app carries, the record's own among them.
  void append_app_head(std::string& out, int a) {
    // A step of 37 keeps ids distinct: app 2 is app-100074 and app 199 is app-107363.
    const std::string id = "app-" + std::to_string(100000 + a * 37);
    // Opens the app's object and leaves it open; later pieces start with a comma, and the caller
    // writes the closing brace.
    out += "{\"id\":\"" + id + "\",\"name\":\"The " + word() + " of " + word() + " " + std::to_string(a) + "\"";
    // The text holds JSON escapes (\" and \n), so a parser has to unescape this string rather than
    // copy it whole.
    out += ",\"description\":\"A small game about the " + word() +
           ", made with the starter kit. Explore, fight and collect \\\"crystals\\\" across " +
           std::to_string(pick(40)) + " rooms; every room has its own puzzle, and the last one a boss.\\n" +
           "Made in one weekend by a team of three, with music by a friend.\"";
    out += ",\"publicPath\":\"/g/" + id + "\",\"deployedUrl\":\"https://play.example.net/g/" + id + "/index.html\"";
    // 1 + pick(9) gives days 01 to 09 and pick(10) gives 10 to 19, so the dates stay valid and two
    // digits wide.
    out += ",\"generationTier\":\"game\",\"createdAt\":\"2024-05-0" + std::to_string(1 + pick(9)) +
           "T10:00:00Z\",\"updatedAt\":\"2024-06-1" + std::to_string(pick(10)) + "T12:34:56.789Z\"";
    out += ",\"stats\":{\"plays\":" + std::to_string(random_() % 100000) + ",\"likes\":" +
           std::to_string(pick(5000)) + ",\"rating\":4." + std::to_string(pick(10)) + "}";
  }

  // Must follow append_app_head, as it starts with a comma. It leaves gameConfig open for the
  // caller's own keys, so the caller closes both gameConfig and the app.
  void append_config_head(std::string& out) {
    out += ",\"gameConfig\":{\"engine\":\"" + engine() +
           "\",\"deliveryMode\":\"download\",\"connectMode\":\"new\",\"projectSource\":\"starter\"";
    out += ",\"settings\":{\"resolution\":[1920,1080],\"fullscreen\":false,\"physics\":{\"gravity\":-9.81,"
           "\"tickRate\":60},\"volume\":0.75}";
  }

 private:
  std::mt19937 random_;
};

// Most bytes in the game configurations, so most of the work is building trees.
std::string generate_config_heavy_list(int apps) {
  TextMaker make(20240601);
  const char* kinds[] = {"slime", "bat", "skeleton", "dragon", "ghost"};
  std::string out = "{\"items\":[";
  for (int a = 0; a < apps; ++a) {
    if (a) out += ',';
    make.append_app_head(out, a);
    make.append_config_head(out);
    out += ",\"levels\":[";
    // 6 to 9 levels with 3 to 6 enemies apiece: 200 apps hold between 3,600 and 10,800 enemy
    // objects, which is where the tree-building work comes from.
    const int levels = 6 + make.pick(4);
    for (int l = 0; l < levels; ++l) {
      if (l) out += ',';
      // Draws of 42, 7 and 13 give [42.5,7.0,-13.25], so number parsing meets fractions and a
      // negative sign.
      out += "{\"name\":\"Level " + std::to_string(l + 1) + "\",\"spawn\":[" + std::to_string(make.pick(100)) +
             ".5," + std::to_string(make.pick(10)) + ".0,-" + std::to_string(make.pick(100)) +
             ".25],\"music\":\"track" + std::to_string(make.pick(9)) + ".ogg\",\"enemies\":[";
      const int enemies = 3 + make.pick(4);
      for (int e = 0; e < enemies; ++e) {
        if (e) out += ',';
        out += "{\"kind\":\"" + std::string(kinds[make.pick(5)]) + "\",\"hp\":" +
               std::to_string(10 + make.pick(90)) + ",\"pos\":[" + std::to_string(make.pick(500)) + "," +
               std::to_string(make.pick(500)) + "],\"boss\":" + (make.pick(10) == 0 ? "true" : "false") + "}";
      }
      out += "]}";
    }
    // The last three braces close inputMap, gameConfig and the app, in that order.
    out += "],\"inputMap\":{\"jump\":[\"Space\",\"ButtonA\"],\"fire\":[\"MouseLeft\",\"ButtonX\"],"
           "\"pause\":[\"Escape\",\"Start\"]}}}";
  }
  out += "]}";
  return out;
}

// The shape of a listing reply: the keys the record reads, a modest nested
// game configuration, and the service's other metadata, which is skipped.
std::string generate_app_list(int apps) {
  TextMaker make(20240602);
  const char* roles[] = {"owner", "editor", "viewer"};
  std::string out = "{\"items\":[";
  for (int a = 0; a < apps; ++a) {
    if (a) out += ',';
    make.append_app_head(out, a);
    out += ",\"owner\":{\"id\":\"usr_" + make.hex(24) + "\",\"displayName\":\"Player " +
           std::to_string(make.pick(999)) + "\",\"avatarUrl\":\"https://cdn.example.net/avatars/" + make.hex(32) +
           ".png\"}";
    out += ",\"thumbnailUrl\":\"https://cdn.example.net/thumbs/" + make.hex(32) + ".webp\"";
    out += ",\"visibility\":\"public\",\"tags\":[\"" + make.word() + "\",\"" + make.word() + "\",\"jam-2024\"]";
    out += ",\"collaborators\":[";
    // The bound matches the three entries of roles; raise both together.
    for (int c = 0; c < 3; ++c) {
      if (c) out += ',';
      out += "{\"id\":\"usr_" + make.hex(24) + "\",\"role\":\"" + roles[c] + "\"}";
    }
    out += "],\"assets\":[";
    // 28 to 35 assets with a 64-digit hash come to 1,792 to 2,240 hash characters per app, all
    // outside gameConfig.
    const int assets = 28 + make.pick(8);
    for (int i = 0; i < assets; ++i) {
      if (i) out += ',';
      out += "{\"path\":\"assets/" + make.word() + "_" + std::to_string(i) + ".png\",\"bytes\":" +
             std::to_string(1000 + make.pick(500000)) + ",\"sha256\":\"" + make.hex(64) + "\"}";
    }
    out += "]";
    make.append_config_head(out);
    out += ",\"scenes\":[{\"name\":\"Menu\",\"entry\":true},{\"name\":\"Level 1\",\"entry\":false},"
           "{\"name\":\"Level 2\",\"entry\":false}]";
    out += ",\"inputMap\":{\"jump\":[\"Space\",\"ButtonA\"],\"fire\":[\"MouseLeft\",\"ButtonX\"]}}}";
  }
  out += "]}";
  return out;
}

const std::string& app_list_text() {
  // Generated on the first call and kept, so the benchmarks and print_ratios see the same bytes.
  // The benchmarks fetch it before their timed loop.
  static const std::string text = generate_app_list(200);
  return text;
}

const std::string& config_heavy_text() {
  static const std::string text = generate_config_heavy_list(200);
  return text;
}

const std::string& text_for(const benchmark::State& state) {
  return state.range(0) == 0 ? app_list_text() : config_heavy_text();
}

void read_records(benchmark::State& state) {
  const std::string& text = text_for(state);
  for (auto _ : state) {
    auto result = read_json_record<ApiAppList>(text, TextForm::Bytes);
    if (!result.ok()) state.SkipWithError(result.error().display().c_str());
    benchmark::DoNotOptimize(result);
  }
  // Iterations times text size lets the library report bytes per second, comparable across the
  // four parsers.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void parse_free_value(benchmark::State& state) {
  const std::string& text = text_for(state);
  for (auto _ : state) {
    auto result = parse_json_value(text, TextForm::Bytes);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void nlohmann_parse(benchmark::State& state) {
  const std::string& text = text_for(state);
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void simdjson_dom_parse(benchmark::State& state) {
  // simdjson reads a little past the end of its input, so it needs a padded copy; making it before
  // the loop keeps the copy out of the timing.
  const simdjson::padded_string padded(text_for(state));
  // One parser for the whole loop, so its buffers are reused. The parsed document lives inside the
  // parser, and the next parse overwrites it.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto document = parser.parse(padded);
    if (document.error()) state.SkipWithError("simdjson parse failed");
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * padded.size()));
}

// Argument 0: the listing reply; 1: the configuration-heavy list.
BENCHMARK(read_records)->Name("records/read_json_record<ApiListResponse<ApiAppRecord>>")->Arg(0)->Arg(1);
// print_ratios finds results by the start of these names and the /0 or /1 that Arg appends. After
// a rename that find does not know, the ratio lines just vanish.
BENCHMARK(parse_free_value)->Name("records/parse_json_value")->Arg(0)->Arg(1);
BENCHMARK(nlohmann_parse)->Name("nlohmann/json::parse")->Arg(0)->Arg(1);
BENCHMARK(simdjson_dom_parse)->Name("simdjson/dom::parser::parse")->Arg(0)->Arg(1);

// Keeps each benchmark's time per iteration to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      // With repetitions, the median stands for the benchmark.
      if (run.run_type == Run::RT_Iteration && !seconds_.contains(run.run_name.str())) {
        seconds_[run.run_name.str()] = run.GetAdjustedRealTime();
      } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        seconds_[run.run_name.str()] = run.GetAdjustedRealTime();
      }
    }
    // Passes the runs on, failed ones included, so the usual console table still appears.
    ConsoleReporter::ReportRuns(runs);
  }
  // Both parsers read the same text, so a ratio of times is the inverse ratio of throughputs: 6 ms
  // for nlohmann against 2 ms for the records read prints 3.00x. A time of 0 means no result, for
  // example when a filter left the benchmark out, and its lines are skipped, which also avoids
  // dividing by zero.
  void print_ratios() const {
    const char* labels[] = {"listing reply", "configuration-heavy list"};
    for (int arg = 0; arg < 2; ++arg) {
      const std::string suffix = "/" + std::to_string(arg);
      const double ours = find("records/read_json_record", suffix);
      const double tree = find("records/parse_json_value", suffix);
      const double nlohmann = find("nlohmann/", suffix);
      const double simdjson = find("simdjson/", suffix);
      // Generates the text here if no benchmark that ran needed it.
      const std::size_t size = (arg == 0 ? app_list_text() : config_heavy_text()).size();
      std::printf("\n%s: %zu bytes, 200 apps\n", labels[arg], size);
      if (ours > 0 && nlohmann > 0) std::printf("  records read: %.2fx nlohmann's parse throughput\n", nlohmann / ours);
      if (tree > 0 && nlohmann > 0) std::printf("  free-value parse: %.2fx nlohmann's parse throughput\n", nlohmann / tree);
      if (ours > 0 && simdjson > 0) std::printf("  simdjson DOM (ceiling): %.2fx the records read\n", ours / simdjson);
    }
  }

 private:
  // Returns the first entry in name order whose name has both ends, or 0 for none. The size check
  // keeps the subtraction from wrapping on short names. Options that append to the name after the
  // argument, such as Iterations, would break the suffix match.
  double find(const std::string& prefix, const std::string& suffix) const {
    for (const auto& [name, seconds] : seconds_) {
      if (name.rfind(prefix, 0) == 0 && name.size() >= suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return seconds;
      }
    }
    return 0;
  }
  // Run name, such as nlohmann/json::parse/0, to real time per iteration in the benchmark's own
  // time unit, nanoseconds by default. The unit cancels in the ratios as long as the benchmarks
  // share one.
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows from argv, so whatever is left is a mistyped one.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Has to come after the run, since ReportRuns fills the times while the benchmarks go.
  reporter.print_ratios();
  return 0;
}
