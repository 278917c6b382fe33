#include "app/command_table.hpp"

#include "platform/locked.hpp"

namespace didazur::app {

void CommandTable::add(std::string name, CommandMode mode, Runner run) {
  if (rows_.contains(name)) platform::fatal_error("command registered twice: " + name);
  rows_.emplace(std::move(name), Row{mode, std::move(run)});
}

const CommandTable::Row* CommandTable::find(std::string_view name) const {
  auto it = rows_.find(name);
  return it == rows_.end() ? nullptr : &it->second;
}

}  // namespace didazur::app
