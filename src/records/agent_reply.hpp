/*
 * Models one agent answer as nested records with their JSON keys. AgentReply holds a session by
 * value and may hold an approval request and token counts; its describe names those members, and
 * each nested type lists its own keys in its own describe.
 */
#pragma once
// The reply of workspace_agent_send_message: the session the agent worked
// in, its answer, the approval it waits for and the token counts.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "records/agent_session.hpp"
#include "records/record.hpp"

namespace didazur::records {

// All members are optional, so a request with nothing filled in is still a present request,
// distinct from no request in AgentReply.
struct AgentApprovalRequest {
  std::optional<std::string> command;
  std::optional<std::string> description;
  std::optional<std::string> pattern_key;
  std::optional<std::string> message;
  bool operator==(const AgentApprovalRequest&) const = default;
};

constexpr auto describe(std::type_identity<AgentApprovalRequest>) {
  using R = AgentApprovalRequest;
  return record<R>("AgentApprovalRequest",
                   optional("command", &R::command),
                   optional("description", &R::description),
                   optional("patternKey", &R::pattern_key),
                   optional("message", &R::message));
}

// Each count can be absent on its own, and absent differs from 0. Nothing here ties total_tokens
// to the sum of the other two.
struct AgentUsage {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::optional<std::uint64_t> total_tokens;
  bool operator==(const AgentUsage&) const = default;
};

constexpr auto describe(std::type_identity<AgentUsage>) {
  using R = AgentUsage;
  return record<R>("AgentUsage",
                   optional("promptTokens", &R::prompt_tokens),
                   optional("completionTokens", &R::completion_tokens),
                   optional("totalTokens", &R::total_tokens));
}

struct AgentReply {
  // Holds the session with its history, so copying a reply copies every message too.
  AgentSession session;
  std::string assistant_message;
  std::optional<AgentApprovalRequest> approval_request;
  std::optional<AgentUsage> usage;
  bool operator==(const AgentReply&) const = default;
};

constexpr auto describe(std::type_identity<AgentReply>) {
  using R = AgentReply;
  return record<R>("AgentReply",
                   required("session", &R::session),
                   required("assistantMessage", &R::assistant_message),
                   optional("approvalRequest", &R::approval_request),
                   optional("usage", &R::usage));
}

}  // namespace didazur::records
