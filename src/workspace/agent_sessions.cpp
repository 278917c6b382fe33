/*
 * Turns replies of the agent bridge into session records. The list, get and fork calls each make
 * one bridge run and pass the reply through the same gates: the run itself must succeed, then "ok"
 * must be true, and only then is the payload read. Small lookup helpers sit under every parser and
 * treat a missing key and a value of the wrong type alike, so optional fields fall back to
 * defaults while a missing session id is decisive.
 */
#include "workspace/agent_sessions.hpp"

#include <cstdint>
#include <utility>

namespace didazur::workspace {

using records::fail;
using records::json::Value;

namespace {

// Yields a pointer into the object, so the result is valid only while that object lives unchanged.
// A value that is no object gives null, which lets callers look up keys in unchecked replies.
const Value* member(const Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> text_at(const Value& object, const char* key) {
  const Value* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The fallback also replaces a value of the wrong type, such as a number. An empty string counts
// as present and is returned as it is.
std::string text_or(const Value& object, const char* key, std::string fallback) {
  auto text = text_at(object, key);
  return text ? std::move(*text) : std::move(fallback);
}

// Never rejects an entry: one that is not an object becomes an "assistant" message with empty
// content and no tool fields.
records::AgentHistoryMessage history_message(const Value& entry) {
  return {.role = text_or(entry, "role", "assistant"),
          .content = text_or(entry, "content", ""),
          .tool_name = text_at(entry, "toolName"),
          .tool_call_id = text_at(entry, "toolCallId")};
}

// Only the id is required, since a row without it could not be opened or forked later. A missing,
// negative or fractional "messageCount" becomes 0.
std::optional<records::AgentSessionSummary> session_summary(const Value& row) {
  auto session_id = text_at(row, "sessionId");
  if (!session_id) return std::nullopt;
  return records::AgentSessionSummary{.session_id = std::move(*session_id),
                                      .cwd = text_or(row, "cwd", "."),
                                      .model = text_or(row, "model", "brelna-agent"),
                                      .message_count = agent_count(row, "messageCount").value_or(0),
                                      .title = text_or(row, "title", "Session")};
}

}  // namespace

std::optional<std::uint64_t> agent_count(const Value& object, const char* key) {
  const Value* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // A non-negative number can also be held as a signed integer. The sign is tested before the cast
  // because -1 would otherwise turn into 18446744073709551615.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::string> agent_text(const Value& object, const char* key) { return text_at(object, key); }

// The type is checked before the value is read, so "ok" given as 1 or as the text "true" counts as
// failure.
bool agent_reply_ok(const Value& reply) {
  const Value* ok = member(reply, "ok");
  return ok != nullptr && ok->is_boolean() && ok->get<bool>();
}

std::string agent_reply_message(const Value& reply, const std::string& fallback) {
  return text_or(reply, "message", fallback);
}

// Does not look at "ok"; callers test that first. A "session" that is present but null or not an
// object passes the first check and fails at the second, with the error about the id.
records::Result<records::AgentSession> parse_agent_session_reply(const Value& reply) {
  const Value* session = member(reply, "session");
  if (session == nullptr) return fail("Agent runtime did not return a session");
  auto session_id = text_at(*session, "sessionId");
  if (!session_id) return fail("Agent session id missing");
  records::AgentSession parsed{.session_id = std::move(*session_id),
                               .cwd = text_or(*session, "cwd", "."),
                               .model = text_or(*session, "model", "brelna-agent"),
                               .title = text_or(*session, "title", "Session"),
                               .history = {}};
  // A missing or non-array "history" leaves the list empty instead of failing the whole session.
  // Entries keep the order of the reply.
  if (const Value* history = member(*session, "history"); history != nullptr && history->is_array()) {
    for (const Value& entry : *history) parsed.history.push_back(history_message(entry));
  }
  return parsed;
}

records::Result<std::vector<records::AgentSessionSummary>> workspace_agent_list_sessions(const AgentOptions& options) {
  auto reply = run_agent_bridge(options.env, options.sandbox, options.bridge, "list-sessions", Value::object());
  if (!reply.ok()) return fail(std::move(reply).error());
  if (!agent_reply_ok(reply.value())) return fail(agent_reply_message(reply.value(), "Failed to list agent sessions"));
  const Value* sessions = member(reply.value(), "sessions");
  // An empty array is a valid answer and gives an empty list; only a missing or differently typed
  // "sessions" is an error.
  if (sessions == nullptr || !sessions->is_array()) return fail("Agent runtime did not return sessions");
  std::vector<records::AgentSessionSummary> rows;
  for (const Value& row : *sessions) {
    // Rows without an id are skipped, so one malformed row does not cost the user the rest of the
    // list.
    if (auto summary = session_summary(row)) rows.push_back(std::move(*summary));
  }
  return rows;
}

namespace {

// Shared path of get and fork. The caller's failure text is used only when the reply is not ok and
// carries no text "message"; an error of the bridge run is passed on unchanged.
records::Result<records::AgentSession> session_command(const AgentOptions& options, std::string_view command,
                                                       Value request, const std::string& failed) {
  auto reply = run_agent_bridge(options.env, options.sandbox, options.bridge, command, request);
  if (!reply.ok()) return fail(std::move(reply).error());
  if (!agent_reply_ok(reply.value())) return fail(agent_reply_message(reply.value(), failed));
  return parse_agent_session_reply(reply.value());
}

}  // namespace

records::Result<records::AgentSession> workspace_agent_get_session(const AgentOptions& options,
                                                                   const std::string& session_id) {
  return session_command(options, "get-session", Value{{"session_id", session_id}}, "Failed to load agent session");
}

records::Result<records::AgentSession> workspace_agent_fork_session(const AgentOptions& options,
                                                                    const std::string& session_id,
                                                                    const std::optional<std::string>& cwd) {
  // Without a folder the request carries ".", the same value the parser assumes when a reply names
  // no "cwd". The id in the result comes from the reply, not from the session_id asked for.
  return session_command(options, "fork-session", Value{{"session_id", session_id}, {"cwd", cwd.value_or(".")}},
                         "Failed to fork agent session");
}

}  // namespace didazur::workspace
