// Looking a key up in a JSON object the way every JSON reader of the project does: keys match
// regardless of letter case, and the exact spelling wins when both are present.
//
//   if (const nlohmann::json* ok = FindKey(reply, "ok"); ok && ok->is_boolean()) ...
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace veltrune {

// The value of key in obj: the exact key first, then the first key that matches it ignoring
// letter case. nullptr when there is none or obj is not an object.
const nlohmann::json* FindKey(const nlohmann::json& obj, std::string_view key);

}  // namespace veltrune
