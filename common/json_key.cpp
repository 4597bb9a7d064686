/*
 * Tries a direct lookup, then a linear scan; the pointer returned points into obj and lives no
 * longer than it.
 */
#include "common/json_key.h"

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace veltrune {

const nlohmann::json* FindKey(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

}  // namespace veltrune
