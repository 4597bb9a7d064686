// Reading the arguments of a control command, and its failure answer.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "vtp/vtp.h"

namespace vtpd {

// The value of key in req as a T; fallback when it is missing, null or of another type.
template <class T>
T arg(const nlohmann::json& req, std::string_view key, T fallback) {
  auto* v = vtp::FindKey(req, key);
  if (!v || v->is_null()) return fallback;
  try {
    return v->get<T>();
  } catch (const nlohmann::json::exception&) {
    return fallback;
  }
}

inline nlohmann::json failure(std::string text) {
  return {{"ok", false}, {"error", std::move(text)}};
}

}  // namespace vtpd
