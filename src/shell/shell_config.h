// The shell's fixed configuration: who the application is, its one window,
// the schemes that serve the page and the thumbnails, what the opener may
// open, and where the updater looks for releases. Everything here is decided
// at build time; nothing is read from a file or the environment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::shell {

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;  // also names the per-user data folder
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowSettings {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

// One address pattern the opener accepts: a scheme and an exact host, any
// path. Ports other than the scheme's default are refused.
struct OpenerRule {
  std::string scheme;
  std::string host;
};

struct UpdaterSettings {
  // The release description (HTTPS only in production).
  std::string endpoint;
  // A minisign public-key file (comment line and key line) in base64.
  std::string public_key_base64;
  // Keys of the description's "platforms" map tried in order on this machine.
  std::vector<std::string> platform_keys;
};

struct ShellConfig {
  Identity identity;
  WindowSettings window;
  // Custom URI schemes: the page ("<page_scheme>://app/...") and the local
  // images inside the image scope ("<image_scheme>://localhost/<path>").
  std::string page_scheme;
  std::string page_host;
  std::string image_scheme;
  std::string start_path;
  std::vector<OpenerRule> opener_rules;
  UpdaterSettings updater;
  std::string content_security_policy;
  // Development only (--dev-server): the page's development server on the
  // loopback address, and the path the window opens there.
  std::string dev_server_origin;
  std::string dev_server_path;
};

// The whole configuration; cheap, pure and always the same.
ShellConfig build_application_context();

// "<page_scheme>://<page_host>", the origin of the page.
std::string page_origin(const ShellConfig& config);

// Where the window's page comes from: the embedded page, or in development
// mode the development server. Only this origin gets the bridge, may be
// navigated to and may read the image scheme.
std::string app_origin(const ShellConfig& config, bool development);

// The address the window opens first.
std::string start_address(const ShellConfig& config, bool development);

// True when `uri` is `origin` itself or an address below it: the next
// character after the origin must end it, so "http://127.0.0.1:30000" is not
// below "http://127.0.0.1:3000".
bool is_below_origin(std::string_view uri, std::string_view origin);

// The web view's address pattern for the scripts injected into `origin`'s
// pages. Its patterns match hosts without their port, so the port is left
// out; what the bridge answers is still checked against the whole origin.
std::string user_script_pattern(std::string_view origin);


// The window's default icon (embedded_files.h): 32 x 32 pixels, RGBA.
inline constexpr int kIconSize = 32;

}  // namespace qv::shell
