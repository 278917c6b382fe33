/*
 * Defines the records for the hosted service's replies and ties each member to its JSON key. Each
 * struct has a describe overload that lists its fields as required or optional; the overload takes
 * a std::type_identity of the struct, so argument-dependent lookup finds it from the struct's own
 * namespace. Members are snake_case while the keys are camelCase, so the describe lists are the
 * only link between the two names, and a new member needs an entry there.
 */
#pragma once
// The hosted service's app and build lists, one app, and the reply to a
// source-code request. Read from reply bodies as bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "records/json/value.hpp"
#include "records/record.hpp"

namespace didazur::records {

// A page of a list reply; one shape over the element type.
template <class E>
struct ApiListResponse {
  std::vector<E> items;
  bool operator==(const ApiListResponse&) const = default;
};

// One template serves both the app list and the build list, because the element type brings its
// own description.
template <class E>
constexpr auto describe(std::type_identity<ApiListResponse<E>>) {
  using R = ApiListResponse<E>;
  return record<R>("ApiListResponse", required("items", &R::items));
}

// One hosted project.
struct ApiAppRecord {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> public_path;
  std::optional<std::string> deployed_url;
  std::optional<std::string> generation_tier;
  // Kept as the text received; nothing here parses it as a time.
  std::optional<std::string> updated_at;
  // A free JSON value, so the record does not fix the shape of the configuration.
  std::optional<json::Value> game_config;
  bool operator==(const ApiAppRecord&) const = default;
};

// Has 7 entries, the number that app_record_field_index gives for an unknown key; adding a field
// changes that number.
constexpr auto describe(std::type_identity<ApiAppRecord>) {
  using R = ApiAppRecord;
  return record<R>("ApiAppRecord",
                   required("id", &R::id),
                   optional("name", &R::name),
                   optional("publicPath", &R::public_path),
                   optional("deployedUrl", &R::deployed_url),
                   optional("generationTier", &R::generation_tier),
                   optional("updatedAt", &R::updated_at),
                   optional("gameConfig", &R::game_config));
}

// One build of a hosted project.
struct ApiBuildRecord {
  std::string id;
  // Optional like the rest of the record apart from id, so code using a build must cope with a
  // missing project.
  std::optional<std::string> project_id;
  std::optional<std::string> app_name;
  std::optional<std::string> status;
  std::optional<std::string> generation_tier;
  std::optional<std::string> public_path;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> url;
  std::optional<std::string> user_launch_url;
  std::optional<std::string> artifact_ref;
  std::optional<json::Value> game_config;
  bool operator==(const ApiBuildRecord&) const = default;
};

// Has 12 entries, the number that build_record_field_index gives for an unknown key.
constexpr auto describe(std::type_identity<ApiBuildRecord>) {
  using R = ApiBuildRecord;
  return record<R>("ApiBuildRecord",
                   required("id", &R::id),
                   optional("projectId", &R::project_id),
                   optional("appName", &R::app_name),
                   optional("status", &R::status),
                   optional("generationTier", &R::generation_tier),
                   optional("publicPath", &R::public_path),
                   optional("createdAt", &R::created_at),
                   optional("updatedAt", &R::updated_at),
                   optional("url", &R::url),
                   optional("userLaunchUrl", &R::user_launch_url),
                   optional("artifactRef", &R::artifact_ref),
                   optional("gameConfig", &R::game_config));
}

// The reply to a direct source-code request.
struct DirectSourceDownloadResponse {
  // The one required field, so it is a plain string and not an optional.
  std::string download_url;
  bool operator==(const DirectSourceDownloadResponse&) const = default;
};

constexpr auto describe(std::type_identity<DirectSourceDownloadResponse>) {
  using R = DirectSourceDownloadResponse;
  return record<R>("DirectSourceDownloadResponse", required("downloadUrl", &R::download_url));
}

using ApiAppList = ApiListResponse<ApiAppRecord>;
using ApiBuildList = ApiListResponse<ApiBuildRecord>;

// Key positions of the two large records (7 and 12 for any other key).
std::size_t app_record_field_index(std::string_view key) noexcept;
std::size_t build_record_field_index(std::string_view key) noexcept;

}  // namespace didazur::records
