#include "core/ids.h"

#include <cstdio>

namespace qv {

std::string make_prefixed_id(std::string_view prefix, std::initializer_list<std::string_view> parts) {
  std::string key;
  bool first = true;
  for (auto part : parts) {
    if (!first) key.push_back(':');
    key.append(part);
    first = false;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a_64(key)));
  std::string id(prefix);
  id.push_back('-');
  id.append(hex, 16);
  return id;
}

}  // namespace qv
