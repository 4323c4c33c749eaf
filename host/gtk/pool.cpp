#include <pthread.h>

#include "gtk_host.hpp"

namespace host::gtk {
namespace {

// Workers hold the shared queue, not the pool: the process ends through
// exit() once the loop is done, and a worker may outlive the pool object.
void worker(std::shared_ptr<Pool::Shared> s, bool permanent) {
  pthread_setname_np(pthread_self(), s->name.substr(0, 15).c_str());
  std::unique_lock lock(s->mutex);
  for (;;) {
    ++s->idle;
    bool woke = s->wake.wait_for(lock, std::chrono::seconds(30), [&] { return s->stopping || !s->queue.empty(); });
    --s->idle;
    if (s->stopping) return;
    if (!woke) {
      if (permanent) continue;
      return;
    }
    auto work = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    work();
    lock.lock();
  }
}

}  // namespace

Pool::Pool(std::string name, int fixed, bool grow) : shared_(std::make_shared<Shared>()), grow_(grow) {
  shared_->name = std::move(name);
  for (int i = 0; i < fixed; ++i) std::thread(worker, shared_, true).detach();
}

Pool::~Pool() {
  std::lock_guard lock(shared_->mutex);
  shared_->stopping = true;
  shared_->wake.notify_all();
}

void Pool::submit(std::function<void()> work) {
  std::lock_guard lock(shared_->mutex);
  shared_->queue.push_back(std::move(work));
  if (grow_ && shared_->idle < static_cast<int>(shared_->queue.size())) std::thread(worker, shared_, false).detach();
  shared_->wake.notify_one();
}

GtkTasks::GtkTasks()
    : async_("kv3-async", static_cast<int>(std::max(2u, std::min(8u, std::thread::hardware_concurrency()))), false),
      blocking_("kv3-blocking", 0, true) {}

}  // namespace host::gtk
