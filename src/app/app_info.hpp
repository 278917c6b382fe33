#pragma once
// app_info: the running program in one record.

#include "app/desktop_state.hpp"
#include "platform/shell.hpp"
#include "records/app_info.hpp"

namespace didazur::app {

inline constexpr const char* app_name = "Brelna Didazur";
inline constexpr const char* app_version = "0.1.0";

records::AppInfo app_info(platform::AppHandle& app, SharedDesktopState state);

}  // namespace didazur::app
