// Threads of blocking requests: one per request, joined once finished.
#include <utility>

#include "api/http_server_impl.h"

namespace marrowgate::api {

void HttpServer::Impl::Offload(std::function<void()> task) {
  std::lock_guard lock(mu);
  // Threads of finished tasks are joined here, which takes no time.
  std::erase_if(offloaded,
                [](const OffloadedTask& t) { return t.Done->load(std::memory_order_acquire); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  offloaded.push_back({done, std::jthread([task = std::move(task), done]() mutable {
                         task();
                         // Dropped before the mark: it may end the session,
                         // whose destructor takes mu, which the reaper holds.
                         task = nullptr;
                         done->store(true, std::memory_order_release);
                       })});
}

}  // namespace marrowgate::api
