// The program's name and version: one place for every module that reports
// them (the version command, the announcement, the status text, /metrics).
#pragma once

namespace morvelin {

inline constexpr const char* kProgramName = "morvelin-host";
inline constexpr const char* kVersion = "0.5.0";

}  // namespace morvelin
