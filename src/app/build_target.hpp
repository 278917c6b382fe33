#pragma once
// The operating system and processor architecture the program is built for,
// named as the hosted service knows them. They never vary at run time.

namespace didazur::app {

#if defined(_WIN32)
inline constexpr const char* target_os = "windows";
#elif defined(__APPLE__)
inline constexpr const char* target_os = "macos";
#elif defined(__linux__)
inline constexpr const char* target_os = "linux";
#else
#error "unknown target operating system"
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr const char* target_arch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr const char* target_arch = "aarch64";
#else
#error "unknown target architecture"
#endif

}  // namespace didazur::app
