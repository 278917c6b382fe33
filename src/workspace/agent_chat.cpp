/*
 * Turns one chat request into one bridge run and the run's reply into records. The send takes the
 * access token from the desktop state, settles the working folder and the approval mode, folds the
 * attached files into the message text and hands it all over as a single JSON request. Failures of
 * the run and replies that are not ok both come back as one message text, and only an ok reply is
 * parsed further. An attachment that is refused or does not read does not fail the send, since its
 * reason is written into the message instead.
 */
#include "workspace/agent_chat.hpp"

#include <filesystem>
#include <utility>

#include "mcp/tool_calls.hpp"
#include "platform/display_path.hpp"
#include "records/unicode_text.hpp"
#include "workspace/config_folder.hpp"
#include "workspace/file_operations.hpp"
#include "workspace/path_policy.hpp"

namespace didazur::workspace {

namespace fs = std::filesystem;
using records::fail;
using records::json::Value;

namespace {

std::string skipped_part(const std::string& label, const std::string& why) {
  return "### `" + label + "`\n_Skipped: " + why + "_\n";
}

// Compares whole path components, not characters, so "/work/app2" is not inside "/work/app"
// although the text begins alike. The folder counts as lying inside itself.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // the trailing "/" of a folder
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Relative to the working folder when the file lies inside it, else the
// whole path.
std::string attachment_label(const fs::path& path, const std::optional<std::string>& working_folder) {
  if (working_folder && !working_folder->empty()) {
    const fs::path folder = canonicalize_path(*working_folder);
    if (lies_inside(path, folder)) {
      const fs::path relative = path.lexically_relative(folder);
      // The folder itself gives ".", which would name nothing to the agent, so it falls through to
      // the whole path.
      if (!relative.empty() && relative != ".") return platform::display_path(relative);
    }
  }
  return platform::display_path(path);
}

// The path policy is asked before the file is opened, and its refusal is labelled with the text as
// typed because no accepted path exists yet. Later failures use the resolved label.
std::string attachment_part(const app::EnvReader& env, const std::optional<std::string>& working_folder,
                            const std::string& typed) {
  auto accepted = locate_workspace_path(env, typed);
  if (!accepted.ok()) return skipped_part(typed, accepted.error());
  const std::string label = attachment_label(accepted.value().path, working_folder);
  auto read = read_workspace_file(accepted.value());
  if (!read.ok()) return skipped_part(label, read.error());
  const records::ReadFileResult& file = read.value();
  if (file.binary) {
    return "### `" + label + "`\n_Binary file, " + std::to_string(file.size_bytes) + " bytes \u2014 not inlined._\n";
  }
  const std::string hint = file.language_hint.empty() ? "text" : file.language_hint;
  // The note is placed after the closing fence, so that the agent does not take it for the file's
  // own last line.
  const std::string note =
      file.truncated ? "\n_Truncated to the first " + std::to_string(read_limit_bytes) + " bytes._" : "";
  return "### `" + label + "`\n```" + hint + "\n" + file.content + "\n```" + note + "\n";
}

// A missing "approvalRequest" and one that is not an object, such as null, both mean that nothing
// awaits approval.
std::optional<records::AgentApprovalRequest> approval_request(const Value& reply) {
  const auto found = reply.find("approvalRequest");
  if (found == reply.end() || !found->is_object()) return std::nullopt;
  return records::AgentApprovalRequest{.command = agent_text(*found, "command"),
                                       .description = agent_text(*found, "description"),
                                       .pattern_key = agent_text(*found, "patternKey"),
                                       .message = agent_text(*found, "message")};
}

std::optional<records::AgentUsage> usage(const Value& reply) {
  const auto found = reply.find("usage");
  if (found == reply.end() || !found->is_object()) return std::nullopt;
  return records::AgentUsage{.prompt_tokens = agent_count(*found, "prompt_tokens"),
                             .completion_tokens = agent_count(*found, "completion_tokens"),
                             .total_tokens = agent_count(*found, "total_tokens")};
}

}  // namespace

std::string compose_agent_message(const app::EnvReader& env, const std::optional<std::string>& working_folder,
                                  const std::string& message,
                                  const std::optional<std::vector<std::string>>& attachments) {
  if (!attachments || attachments->empty()) return message;
  std::string joined = "## Attached files\n";
  for (const std::string& attachment : *attachments) {
    const std::string typed(records::trim_unicode_whitespace(attachment));
    // Entries of white space alone are dropped before the policy sees them, so they leave no
    // "Skipped" part.
    if (typed.empty()) continue;
    joined += "\n" + attachment_part(env, working_folder, typed);
  }
  // With a blank message the attachments stand alone. Otherwise a "---" rule parts them from the
  // user's words, which keep their own white space: the trimmed text serves only this test.
  if (records::trim_unicode_whitespace(message).empty()) return joined;
  return joined + "\n---\n\n" + message;
}

// Only the session is required. A missing "assistantMessage" becomes empty text, and the approval
// request and usage stay empty.
records::Result<records::AgentReply> read_agent_reply(const Value& reply) {
  auto session = parse_agent_session_reply(reply);
  if (!session.ok()) return fail(std::move(session).error());
  return records::AgentReply{.session = std::move(session).value(),
                             .assistant_message = agent_text(reply, "assistantMessage").value_or(""),
                             .approval_request = approval_request(reply),
                             .usage = usage(reply)};
}

records::Result<records::AgentReply> workspace_agent_send_message(const AgentOptions& options,
                                                                  const app::SharedDesktopState& state,
                                                                  const mcp::SharedMcpRuntime& mcp_runtime,
                                                                  const AgentMessage& request) {
  // The token is copied out, so nothing refers into the session after the callback returns.
  // Without a session the send ends here, before settings are read or a bridge run starts.
  auto token = state->with([](app::DesktopState& s) -> std::optional<std::string> {
    if (!s.auth.session) return std::nullopt;
    return s.auth.session->access_token;
  });
  if (!token) return fail("Sign in before chatting with Brelna Agent");

  const auto settings = load_workspace_settings(options.env);
  // The request's own folder wins over the active workspace root. The same value labels the
  // attachments and is sent as "cwd", so relative labels fit the folder the agent works in; with
  // neither, "." is sent.
  std::optional<std::string> working_folder = request.cwd;
  if (!working_folder) working_folder = active_workspace_root(settings, read_active_project_context(options.env));

  // A mode given in the request is passed on unchanged, even when the global setting approves
  // everything. The setting only decides between "always" and "deny" when the request has none.
  const std::string approval_mode =
      request.approval_mode.value_or(settings.global_approve_all ? "always" : "deny");
  Value bridge_request = {
      {"message", compose_agent_message(options.env, working_folder, request.message, request.attachments)},
      {"api_base_url", request.api_base_url},
      {"access_token", std::move(*token)},
      {"session_id", request.session_id ? Value(*request.session_id) : Value(nullptr)},
      {"cwd", working_folder.value_or(".")},
      {"model", "brelna-agent"},
      {"approval_mode", approval_mode},
      {"mcp_tools", mcp::mcp_aggregate_tools(mcp_runtime)},
  };
  auto reply = run_agent_bridge(options.env, options.sandbox, options.bridge, "send", bridge_request);
  if (!reply.ok()) return fail(std::move(reply).error());
  // A run that succeeded only means that a reply was parsed; the agent's own refusal is in the
  // reply and has to be checked separately.
  if (!agent_reply_ok(reply.value())) {
    return fail(agent_reply_message(reply.value(), "Brelna Agent could not answer that request"));
  }
  return read_agent_reply(reply.value());
}

}  // namespace didazur::workspace
