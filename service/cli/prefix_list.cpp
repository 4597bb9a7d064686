/*
 * Cuts the text at commas and keeps each entry in its given order, duplicates included; the first
 * bad entry discards the whole list.
 */
#include "service/cli/prefix_list.h"

#include <fmt/format.h>

#include "common/format.h"
#include "service/log/log.h"

namespace veltrune {

Expected<std::vector<Prefix>> parsePrefixList(std::string_view text) {
  std::vector<Prefix> out;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view entry = trimSpace(text.substr(0, comma));
    // With no comma left the entry was the whole rest, and emptying text ends the loop.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (entry.empty()) continue;
    auto p = Prefix::parse(entry);
    if (!p) return fail(fmt::format("bad prefix {}", quoted(entry)));
    out.push_back(p->masked());
  }
  return out;
}

std::vector<Prefix> prefixes(std::string_view text) {
  auto list = parsePrefixList(text);
  if (!list) fatal("{}", list.error());
  // Safe to dereference only because fatal does not return.
  return *list;
}

}  // namespace veltrune
