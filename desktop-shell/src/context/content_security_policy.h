#pragma once

// The shell's content security policy: the configured policy, and the policy an HTML page is
// served with, whose script-src also lists the script hash sources.

#include <span>
#include <string>
#include <string_view>

namespace brinkmoor::shell::context {

// The five configured directives joined by "; ".
std::string configured_content_security_policy();

// The hash sources ("'sha256-...'") of /onboarding.js, /loading.js and /shell.js, in that order.
std::span<const std::string_view> global_script_hash_sources();

// The hash sources of a page's own inline scripts (none for the two built-in pages).
std::span<const std::string_view> page_script_hash_sources(std::string_view page_path);

// The policy served with an HTML page: script-src lists the global hash sources, then the
// page's own.
std::string served_content_security_policy(std::string_view page_path);

}  // namespace brinkmoor::shell::context
