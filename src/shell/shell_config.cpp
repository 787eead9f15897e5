// The fixed values of shell_config.h.
#include "shell/shell_config.h"

namespace qv::shell {

ShellConfig build_application_context() {
  ShellConfig config;
  config.identity = Identity{
      .product_name = "Quorvel",
      .version = QV_APP_VERSION,  // the VERSION file, through the build
      .identifier = "ai.zendrith.desktop",
      .authors = "ZendrithAI",
      .description = "Local-first AI search for interior design assets",
      .package_name = "zendrithai",
  };
  config.window = WindowSettings{
      .label = "main",
      .title = "Quorvel",
      .width = 1440,
      .height = 900,
      .min_width = 1040,
      .min_height = 720,
  };
  config.page_scheme = "quorvel";
  config.page_host = "localhost";
  config.image_scheme = "quorvel-image";
  config.start_path = "/index.html";
  // Only HTTPS to the product's own hosts; the loopback HTTP addresses a
  // development server would need are deliberately not part of the product.
  config.opener_rules = {
      {"https", "zendrith.ai"},
      {"https", "www.zendrith.ai"},
      {"https", "releases.zendrith.ai"},
  };
  config.updater = UpdaterSettings{
      .endpoint = "https://releases.zendrith.ai/desktop/latest.json",
      // config/updater.pub in base64; releases are signed with its private half.
      .public_key_base64 =
          "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRjJBQzA5RDZERUQ2MTZCQwpSV1M4RnRiZTFnbXM4dnJIZkto"
          "Y1NRaElUdG9sREJlN3BTaWcyR0hJaFlBWEJZeVVpWGVTMzJrUgo=",
      .platform_keys = {"linux-x86_64", "linux"},
  };
  // The page's own files, the thumbnails and the release host for the update
  // check; nothing else is loaded, framed or posted to.
  config.content_security_policy =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' quorvel-image: data: blob:; font-src 'self' data:; "
      "connect-src 'self' quorvel-image: https://releases.zendrith.ai; "
      "object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'";
  config.dev_server_origin = "http://127.0.0.1:3000";
  config.dev_server_path = "/app";
  return config;
}

std::string page_origin(const ShellConfig& config) { return config.page_scheme + "://" + config.page_host; }

std::string app_origin(const ShellConfig& config, bool development) {
  return development ? config.dev_server_origin : page_origin(config);
}

std::string start_address(const ShellConfig& config, bool development) {
  return development ? config.dev_server_origin + config.dev_server_path : page_origin(config) + config.start_path;
}

bool is_below_origin(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return false;
  if (uri.size() == origin.size()) return true;
  const char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}


std::string user_script_pattern(std::string_view origin) {
  const std::size_t host = origin.find("://");
  const std::size_t port = origin.find(':', host == std::string_view::npos ? 0 : host + 3);
  return std::string(origin.substr(0, port)) + "/*";
}

}  // namespace qv::shell
