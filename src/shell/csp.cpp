/*
 * Builds a page and its policy so that both carry the same nonces. apply_policy draws one nonce
 * for styles and one for scripts, writes them over the page's placeholders, then has policy_with
 * rebuild the base policy around the same two values.
 */
#include "shell/csp.h"

#include <vector>

#include "core/random.h"

namespace ostrel::shell {

namespace {

// Resumes after the inserted text, so a replacement is not searched again. `from` must not be
// empty, since it would match at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
}

// The name has to end at a space or at the end of the directive, so "script-src-elem" does not
// pass for "script-src".
bool is_directive(std::string_view d, std::string_view name) {
  return d.starts_with(name) && (d.size() == name.size() || d[name.size()] == ' ');
}

}  // namespace

std::string policy_with(std::string_view base, std::string_view style_nonce, std::string_view script_nonce,
                        std::span<const std::string> hashes) {
  std::vector<std::string> directives;
  while (!base.empty()) {
    auto semi = base.find(';');
    std::string_view d = base.substr(0, semi);
    while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
    while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
    if (!d.empty()) directives.emplace_back(d);
    if (semi == std::string_view::npos) break;
    base.remove_prefix(semi + 1);
  }
  bool style_seen = false, script_seen = false;
  for (auto& d : directives) {
    if (is_directive(d, "style-src")) {
      style_seen = true;
      d += " 'nonce-" + std::string(style_nonce) + "'";
    } else if (is_directive(d, "script-src")) {
      script_seen = true;
      d += " 'nonce-" + std::string(script_nonce) + "'";
      // Hashes are appended verbatim, so each must arrive in its quoted form, as 'sha256-…'.
      for (const auto& h : hashes) d += " " + h;
    }
  }
  // A missing directive is added with the nonce as its only source, and styles then stop falling
  // back to default-src: "default-src 'self'" with nonce ab gains "style-src 'nonce-ab'".
  if (!style_seen) directives.push_back("style-src 'nonce-" + std::string(style_nonce) + "'");
  if (!script_seen) {
    std::string d = "script-src 'nonce-" + std::string(script_nonce) + "'";
    for (const auto& h : hashes) d += " " + h;
    directives.push_back(d);
  }
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

PolicyPage apply_policy(std::string html, std::string_view base_policy, std::span<const std::string> hashes) {
  PolicyPage page;
  page.style_nonce = random_hex(16);
  page.script_nonce = random_hex(16);
  replace_all(html, kStyleNoncePlaceholder, page.style_nonce);
  replace_all(html, kScriptNoncePlaceholder, page.script_nonce);
  page.html = std::move(html);
  page.policy = policy_with(base_policy, page.style_nonce, page.script_nonce, hashes);
  return page;
}

}  // namespace ostrel::shell
