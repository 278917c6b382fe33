/*
 * Describes the program in one flat record whose members are all required, so a fact that is not
 * known has to be told by its value, such as an empty text, and not by an absent member.
 */
#pragma once
// The reply of app_info: what the running program is and how it stands.

#include <string>
#include <type_traits>
#include <vector>

#include "records/record.hpp"

namespace didazur::records {

struct AppInfo {
  std::string app_name;
  std::string app_version;
  std::string platform;
  std::string arch;
  // Plain text here: this record does not limit which values it may take.
  std::string login_status;
  std::string pairing_status;
  std::string callback_url;
  std::vector<std::string> notes;
  bool operator==(const AppInfo&) const = default;
};

constexpr auto describe(std::type_identity<AppInfo>) {
  using R = AppInfo;
  return record<R>("AppInfo",
                   required("appName", &R::app_name),
                   required("appVersion", &R::app_version),
                   required("platform", &R::platform),
                   required("arch", &R::arch),
                   required("loginStatus", &R::login_status),
                   required("pairingStatus", &R::pairing_status),
                   required("callbackUrl", &R::callback_url),
                   required("notes", &R::notes));
}

}  // namespace didazur::records
