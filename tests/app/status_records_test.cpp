// The JSON forms of the status, app and reply records that the core writes.
#include <gtest/gtest.h>

#include "records/app_info.hpp"
#include "records/auth_status.hpp"
#include "records/pair_status.hpp"
#include "records/qa_status.hpp"
#include "records/read_file_result.hpp"
#include "records/saved_file.hpp"
#include "records/skill_run_result.hpp"
#include "records/skills_snapshot.hpp"

namespace didazur::records {
namespace {

// Few fields are set, so the expected text also pins the defaults: flags are false, lists are [],
// and absent values are written as null instead of being left out.
TEST(StatusRecords, EveryKeyIsWrittenInOrderWithNullForAbsentValues) {
  AuthStatus auth;
  auth.login_status = "login_required";
  auth.callback_url = "http://127.0.0.1:38965/auth/callback";
  auth.callback_port = 38965;
  // In JSON this value ends with a parenthesis and a quote, which would close a plain raw string
  // early. The expected text therefore uses the R"x( form for that piece.
  auth.session_persistence = "os-keychain (fallback memory)";

  PairStatus pair;
  pair.device_id = "brl-1";
  pair.device_name = "PC";

  // Text fields left alone, such as autoFixMode, are written as "", while lastError and the other
  // absent values are null. The page can tell the two apart.
  QaStatus qa;
  qa.status = "idle";
  qa.max_fix_attempts = 255;

  // Values are given by position, so they must follow the field order of the record. Two
  // neighbouring strings in the wrong order would still compile and show up only in the comparison
  // below.
  AppInfo info{"Brelna Didazur", "0.1.0", "linux", "x86_64", "login_required", "not_paired",
               "http://127.0.0.1:38965/auth/callback", {}};

  struct Case {
    std::string written, expected;
  } cases[] = {
      {write_compact(auth),
       R"({"hasSession":false,"loginStatus":"login_required","userId":null,"email":null,)"
       R"("expiresAtEpochSec":null,"receivedAtEpochSec":null,"pendingEmail":null,)"
       R"("lastError":null,"lastEvent":null,"callbackUrl":"http://127.0.0.1:38965/auth/callback",)"
       R"("callbackReady":false,"callbackPort":38965,"callbackLastError":null,)"
       R"x("sessionPersistence":"os-keychain (fallback memory)"})x"},
      {write_compact(pair),
       R"({"paired":false,"deviceId":"brl-1","deviceName":"PC","tunnelSecretPresent":false,)"
       R"("lastPairedAtEpochSec":null,"lastError":null,"serverTunnelUrl":null,"models":[],)"
       R"("providerBaseUrl":null,"providerApiKeyPresent":false,"relayLocalUrl":null,)"
       R"("heartbeatRunning":false,"cloudflaredRunning":false})"},
      {write_compact(qa),
       R"({"enabled":false,"status":"idle","autoFixMode":"","confidenceThreshold":"",)"
       R"("runMode":"","notifications":"","maxFixAttempts":255,"loopAttemptCount":0,)"
       R"("lastError":null,"lastRunId":null,"lastRunStartedAtEpochSec":null,)"
       R"("lastRunFinishedAtEpochSec":null,"lastSummary":null,"lastTicketId":null,)"
       R"("lastAutoFixQueued":null,"lastAutoFixBuildId":null,"lastAutoFixReason":null})"},
      {write_compact(info),
       R"({"appName":"Brelna Didazur","appVersion":"0.1.0","platform":"linux","arch":"x86_64",)"
       R"("loginStatus":"login_required","pairingStatus":"not_paired",)"
       R"("callbackUrl":"http://127.0.0.1:38965/auth/callback","notes":[]})"},
  };
  // The whole text is compared, so a moved key or an added space fails as surely as a wrong value.
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

TEST(ReplyRecords, KeysFollowTheDeclarationAndAbsentValuesAreNull) {
  // The trailing values 4, true and false are sizeBytes, binary and truncated. The size fits the
  // decoded data, not the text: eight base64 characters with two pads stand for four bytes.
  const ReadFileResult binary{"src/a.png", "a.png", "binary", "base64", "iVBORw==", 4, true,
                              false, "image/png"};
  // The name does not match the end of the path, and both are written as given; neither is worked
  // out from the other.
  const SavedFile saved{"notes/new", "folder", 0, false};
  // Both shell fields are empty optionals and come out as null, while the empty tool list is [].
  // The prompt holds quotes and a newline to check that they are escaped.
  const SkillRunResult no_shell{"fix", "sys", "Fix \"x\"\n", std::nullopt, std::nullopt, {}, {"fs"}};
  // The empty prompts are written as "" and not null, and the negative status keeps its sign.
  const SkillRunResult failed_shell{"fix", "", "", "boom", -1, {"read"}, {}};
  // With only id and name set, the template shows its defaults: enabled is true, builtIn is false,
  // and icon and shellCommand are null.
  SkillTemplate skill;
  skill.id = "s1";
  skill.name = "Fix";
  const SkillsSnapshot skills{{skill}, "/home/u/.brelna/connect/skills.json"};
  struct Case {
    std::string written, expected;
  } cases[] = {
      {write_compact(binary),
       R"({"path":"src/a.png","name":"a.png","languageHint":"binary","encoding":"base64",)"
       R"("content":"iVBORw==","sizeBytes":4,"binary":true,"truncated":false,)"
       R"("mimeType":"image/png"})"},
      {write_compact(saved), R"({"path":"notes/new","name":"folder","sizeBytes":0,"binary":false})"},
      {write_compact(no_shell),
       R"({"skillId":"fix","systemPrompt":"sys","prompt":"Fix \"x\"\n","shellOutput":null,)"
       R"("shellStatus":null,"allowedTools":[],"requiredServers":["fs"]})"},
      {write_compact(failed_shell),
       R"({"skillId":"fix","systemPrompt":"","prompt":"","shellOutput":"boom","shellStatus":-1,)"
       R"("allowedTools":["read"],"requiredServers":[]})"},
      {write_compact(skills),
       R"({"skills":[{"id":"s1","name":"Fix","description":"","category":"","icon":null,)"
       R"("systemPrompt":"","promptTemplate":"","shellCommand":null,"allowedTools":[],)"
       R"("requiredServers":[],"enabled":true,"builtIn":false}],)"
       R"("registryPath":"/home/u/.brelna/connect/skills.json"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

}  // namespace
}  // namespace didazur::records
