// The start-up banner on standard error and the installation of the JSON log output.
#pragma once

#include <optional>
#include <string>

#include "server/args.h"

namespace orvanel::server {

// The variable that holds the log directives ("info" when unset or unparsable).
inline constexpr const char* kLogFilterVariable = "ORVANEL_LOG";

std::string banner_text(const Args& args);
// Prints the banner unless TAVIX_NO_BANNER is exactly "1".
void print_banner(const Args& args);
// Installs JSON lines on stdout with the filter read from `filter_value` (the variable's value).
void install_log_output(const std::optional<std::string>& filter_value);

}  // namespace orvanel::server
