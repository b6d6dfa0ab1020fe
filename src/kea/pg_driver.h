/*
 * Declares the factories that give the libpq driver its query handle and its listener without
 * exposing their classes.
 */
#pragma once

#include <memory>
#include <string>

#include "base/steady_clock.h"
#include "kea/driver.h"

namespace marrowgate::kea {

std::unique_ptr<Database> NewPgDatabase(const std::string& conn_str);
std::unique_ptr<Listener> NewPgListener(const std::string& conn_str, ListenerIntervals intervals,
                                        ListenerEventCallback on_event, const SteadyClock& clock);

}  // namespace marrowgate::kea
