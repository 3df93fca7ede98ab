#include "ground/TestPoints.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace test_points
{
namespace detail
{
struct FAttached
{
  std::string name;
  // Handed the point's argument (null for a point without one).
  std::function<void(const void*)> action;
  int running = 0;  // under the registry's mutex
};

namespace
{
struct FRegistry
{
  // Guards `points` and every FAttached::running; taken alone, never while an action runs.
  std::mutex mutex;
  std::condition_variable idle;
  std::map<std::string, std::shared_ptr<FAttached>, std::less<>> points;
  // Attachments now: a point passed while there are none (every point in a program) takes no
  // lock.
  std::atomic<int> count{0};
};

// Never destroyed: a point may still be passed on a worker thread while the process exits.
FRegistry& Registry()
{
  static FRegistry* const registry = new FRegistry;
  return *registry;
}
}  // namespace

void PassNamed(const char* name, const void* argument)
{
  FRegistry& registry = Registry();
  if (registry.count.load(std::memory_order_acquire) == 0) return;
  std::shared_ptr<FAttached> attached;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto found = registry.points.find(std::string_view(name));
    if (found == registry.points.end()) return;
    attached = found->second;
    ++attached->running;
  }
  // Also when the action throws: its release waits for this run to end.
  struct FEnd
  {
    FRegistry& points;
    FAttached& run;
    ~FEnd()
    {
      std::lock_guard<std::mutex> lock(points.mutex);
      if (--run.running == 0) points.idle.notify_all();
    }
  } end{registry, *attached};
  attached->action(argument);
}

bool Refused(FPoint point)
{
  try {
    Pass(point);
  } catch (const std::exception&) {
    return true;
  }
  return false;
}
}  // namespace detail

TAttachment::TAttachment(FPoint point, std::function<void()> action) :
    TAttachment(point.name, [run = std::move(action)](const void*) { run(); })
{
}

TAttachment::TAttachment(const char* name, std::function<void(const void*)> action) :
    attached(std::make_shared<detail::FAttached>())
{
  if (!Compiled)
    throw std::logic_error(std::string("Test point ") + name +
                           " cannot be attached to: this build compiles the test points out");
  attached->name = name;
  attached->action = std::move(action);
  detail::FRegistry& registry = detail::Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  if (!registry.points.emplace(attached->name, attached).second)
    throw std::logic_error(std::string("Test point ") + name + " has an attachment already");
  registry.count.fetch_add(1, std::memory_order_release);
}

TAttachment::~TAttachment()
{
  detail::FRegistry& registry = detail::Registry();
  std::unique_lock<std::mutex> lock(registry.mutex);
  registry.points.erase(attached->name);
  registry.count.fetch_sub(1, std::memory_order_release);
  registry.idle.wait(lock, [this] { return attached->running == 0; });
}
}  // namespace test_points
