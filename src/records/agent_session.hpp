/*
 * Defines the message, the session and the list row, each with its JSON keys. AgentSession owns
 * its messages, while AgentSessionSummary carries a count in their place, so a list needs no
 * conversations. The two are separate types that repeat members and defaults, so a change to a
 * shared one has to be made in both.
 */
#pragma once
// The coding agent's sessions as the page sees them: one session with its
// whole history, and one row of the session list. Built only from the agent
// bridge's replies and never stored on the native side.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "records/record.hpp"

namespace didazur::records {

struct AgentHistoryMessage {
  std::string role = "assistant";
  std::string content;
  // The two tool members are independent of each other, and nothing here ties them to a role.
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_call_id;
  bool operator==(const AgentHistoryMessage&) const = default;
};

constexpr auto describe(std::type_identity<AgentHistoryMessage>) {
  using R = AgentHistoryMessage;
  return record<R>("AgentHistoryMessage",
                   required("role", &R::role),
                   required("content", &R::content),
                   optional("toolName", &R::tool_name),
                   optional("toolCallId", &R::tool_call_id));
}

struct AgentSession {
  std::string session_id;
  // The folder, model and title start with these texts; session_id has none and stays empty until
  // set.
  std::string cwd = ".";
  std::string model = "brelna-agent";
  std::string title = "Session";
  std::vector<AgentHistoryMessage> history;
  bool operator==(const AgentSession&) const = default;
};

constexpr auto describe(std::type_identity<AgentSession>) {
  using R = AgentSession;
  return record<R>("AgentSession",
                   required("sessionId", &R::session_id),
                   required("cwd", &R::cwd),
                   required("model", &R::model),
                   required("title", &R::title),
                   required("history", &R::history));
}

struct AgentSessionSummary {
  std::string session_id;
  std::string cwd = ".";
  std::string model = "brelna-agent";
  // Not derived from a history, so whoever fills the row must set it; otherwise it reads 0.
  std::uint64_t message_count = 0;
  std::string title = "Session";
  bool operator==(const AgentSessionSummary&) const = default;
};

constexpr auto describe(std::type_identity<AgentSessionSummary>) {
  using R = AgentSessionSummary;
  // messageCount stands before title, so title is at position 4 here but 3 in AgentSession.
  return record<R>("AgentSessionSummary",
                   required("sessionId", &R::session_id),
                   required("cwd", &R::cwd),
                   required("model", &R::model),
                   required("messageCount", &R::message_count),
                   required("title", &R::title));
}

}  // namespace didazur::records
