// Lenient reading of JSON from records, peers and the directory: keys match
// without regard to ASCII letter case and the last matching key wins.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "base/text.h"

namespace morvelin {

// The member of `object` named `key`; null when `object` is no object, the
// member is absent or its value is null.
inline const boost::json::value* field(const boost::json::value& object, std::string_view key) {
  const auto* obj = object.if_object();
  if (obj == nullptr) return nullptr;
  const boost::json::value* found = nullptr;
  for (const auto& member : *obj) {
    if (equalsIgnoreCase(member.key(), key)) found = &member.value();
  }
  return found != nullptr && found->is_null() ? nullptr : found;
}

}  // namespace morvelin
