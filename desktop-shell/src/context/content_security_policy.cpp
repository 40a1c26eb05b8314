/*
 * Builds both forms of the policy from the same configured directives, so they differ only in the
 * hash sources added to script-src.
 */
#include "desktop-shell/src/context/content_security_policy.h"

#include "desktop-shell/src/context/generated_data.h"

namespace brinkmoor::shell::context {

namespace {

// With directives "default-src 'self'" and "script-src 'self'" and one hash source 'sha256-x', the
// result is "default-src 'self'; script-src 'self' 'sha256-x'".
std::string join_directives(std::string_view page_path, bool with_hashes) {
  std::string policy;
  for (const std::string_view directive : generated::configuration.csp_directives) {
    if (!policy.empty()) policy += "; ";
    policy += directive;
    if (with_hashes && directive.starts_with("script-src")) {
      for (const std::string_view source : global_script_hash_sources()) {
        policy += ' ';
        policy += source;
      }
      for (const std::string_view source : page_script_hash_sources(page_path)) {
        policy += ' ';
        policy += source;
      }
    }
  }
  return policy;
}

}  // namespace

// The page path can stay empty because it is read only when hashes are added.
std::string configured_content_security_policy() { return join_directives({}, false); }

std::span<const std::string_view> global_script_hash_sources() { return generated::global_script_hashes; }

std::span<const std::string_view> page_script_hash_sources(std::string_view) {
  // Neither built-in page carries an inline script.
  return {};
}

std::string served_content_security_policy(std::string_view page_path) { return join_directives(page_path, true); }

}  // namespace brinkmoor::shell::context
