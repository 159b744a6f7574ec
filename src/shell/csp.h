#pragma once
// The content security policy of served pages: fresh nonces replace the
// pages' placeholders and are added to the policy, with the script hashes.
#include <span>
#include <string>
#include <string_view>

namespace ostrel::shell {

inline constexpr std::string_view kStyleNoncePlaceholder = "__OSTREL_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__OSTREL_SCRIPT_NONCE__";

struct PolicyPage {
  std::string html;    // the page with its placeholders replaced
  std::string policy;  // the Content-Security-Policy header value
  std::string style_nonce;
  std::string script_nonce;
};

// Adds `nonce` to `style-src` and `script-src`, and `hashes` to `script-src`.
std::string policy_with(std::string_view base, std::string_view style_nonce, std::string_view script_nonce,
                        std::span<const std::string> hashes);

// Draws two fresh nonces and applies them to an HTML page and the policy.
PolicyPage apply_policy(std::string html, std::string_view base_policy, std::span<const std::string> hashes);

}  // namespace ostrel::shell
