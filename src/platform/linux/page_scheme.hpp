#pragma once
// The custom URI scheme that serves the embedded page from memory.

#include <webkit2/webkit2.h>

#include "config/embedded_assets.hpp"

namespace didazur::platform::linux_shell {

inline constexpr const char* kPageScheme = "didazur";

// `assets` must outlive the context.
void register_page_scheme(WebKitWebContext* context, const config::EmbeddedAssets* assets);

}  // namespace didazur::platform::linux_shell
