#pragma once

// Named test points: places where the code lets a test act (stop the process at an exact
// step, cut a link just then, or make a write stand refused) without a test's wish in any
// signature or member. The code passes a point, TEST_POINT(point); a test attaches an action
// to it for as long as its TAttachment lives, and the action runs on the thread that passes
// the point. What the action throws leaves the point as the step's own failure would;
// TEST_POINT_REFUSES(point) reads a throw as "this step is refused" instead. A point may hand its
// action what the step has at hand (which module, which job): TEST_POINT(point, argument), the
// argument unevaluated where the points are compiled out.
//
// The programs' release build compiles every point to nothing (EKVAR_WITHOUT_TEST_POINTS, see
// the top CMakeLists.txt): a point costs nothing there and no test can reach it. Attaching in
// such a build throws std::logic_error, so a test run there fails at once instead of waiting
// for a point that never comes.
//
// Threads: points are passed on any thread, attachments made and released on any other. One
// mutex, taken alone and never held while an action runs. Releasing an attachment waits for
// the runs of its action under way, so an action never outlives what it captured; it must
// therefore never be released from inside its own action.

#include <functional>
#include <memory>

namespace test_points
{
// A point, declared once beside the code that passes it (a static constexpr member or an
// inline constexpr variable): the code and its tests name the same object, so a misspelt
// point does not compile. Names are unique in the process.
struct FPoint
{
  const char* name;
};

// A point whose action is handed an argument, valid for the call only (the action copies what
// it keeps). Its type is the point's own, so the code and its tests agree on it.
template <typename TArgument>
struct FPointWith
{
  using Argument = TArgument;
  using Action = std::function<void(const Argument&)>;
  const char* name;
};

#ifdef EKVAR_WITHOUT_TEST_POINTS
constexpr bool Compiled = false;
#else
constexpr bool Compiled = true;
#endif

namespace detail
{
struct FAttached;
// Runs the action attached to the point named so, if any, handing it `argument` (null for a
// point without one).
void PassNamed(const char* name, const void* argument);
// Runs the action attached to the point, if any.
inline void Pass(FPoint point) { PassNamed(point.name, nullptr); }
template <typename TArgument>
void Pass(FPointWith<TArgument> point, const typename FPointWith<TArgument>::Argument& argument)
{
  PassNamed(point.name, &argument);
}
// Pass, true when the action threw a std::exception.
bool Refused(FPoint point);
}  // namespace detail

// One action at one point, until destroyed. One attachment per point at a time: a second
// throws std::logic_error (two tests' wishes at one step would hide each other).
class TAttachment
{
 public:
  TAttachment(FPoint point, std::function<void()> action);
  template <typename TArgument>
  TAttachment(FPointWith<TArgument> point, typename FPointWith<TArgument>::Action action) :
      TAttachment(point.name,
                  [run = std::move(action)](const void* argument) { run(*static_cast<const TArgument*>(argument)); })
  {
  }
  // Detaches, then waits for the runs of the action under way on other threads.
  ~TAttachment();
  TAttachment(const TAttachment&) = delete;
  TAttachment& operator=(const TAttachment&) = delete;

 private:
  // The action takes the argument the point was passed with (null for a point without one).
  TAttachment(const char* name, std::function<void(const void*)> action);

  std::shared_ptr<detail::FAttached> attached;
};
}  // namespace test_points

#ifdef EKVAR_WITHOUT_TEST_POINTS
#define TEST_POINT(...) static_cast<void>(0)
#define TEST_POINT_REFUSES(point) false
#else
#define TEST_POINT(...) ::test_points::detail::Pass(__VA_ARGS__)
#define TEST_POINT_REFUSES(point) ::test_points::detail::Refused(point)
#endif
