/*
 * Keeps one row per command name, for lookup and for a sorted listing.
 */
#include "app/command_table.hpp"

#include <algorithm>

#include "platform/locked.hpp"

namespace didazur::app {

void CommandTable::add(std::string name, CommandMode mode, Runner run) {
  // Checked first because emplace would silently keep the old row and drop the new one.
  if (rows_.contains(name)) platform::fatal_error("command registered twice: " + name);
  rows_.emplace(std::move(name), Row{mode, std::move(run)});
}

const CommandTable::Row* CommandTable::find(std::string_view name) const {
  auto it = rows_.find(name);
  return it == rows_.end() ? nullptr : &it->second;
}

std::vector<std::pair<std::string, CommandMode>> CommandTable::modes() const {
  std::vector<std::pair<std::string, CommandMode>> listed;
  for (const auto& [name, row] : rows_) listed.emplace_back(name, row.mode);
  // The hash map has no useful order, so sorting makes the listing repeatable.
  std::sort(listed.begin(), listed.end());
  return listed;
}

}  // namespace didazur::app
