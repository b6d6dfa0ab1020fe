#pragma once

#include <memory>
#include <string>

#include "kea/driver.h"

namespace marrowgate::kea {

std::unique_ptr<Database> NewPgDatabase(const std::string& conn_str);
std::unique_ptr<Listener> NewPgListener(const std::string& conn_str, ListenerIntervals intervals,
                                        ListenerEventCallback on_event);

}  // namespace marrowgate::kea
