// Admission of a server's connections: per source address and in all, places given back as
// connections go, an address's connections held for the rest of a second once its refused
// requests reach their bound, and refusals reported at most once a minute per address.
#include "foundation/ConnectionAdmission.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
using Decision = ConnectionAdmission::FDecision;
using ERefusal = ConnectionAdmission::ERefusal;

std::unique_ptr<ConnectionAdmission> WithLimits(std::size_t perAddress, std::size_t total)
{
  auto admission = std::make_unique<ConnectionAdmission>();
  admission->SetLimits({perAddress, total});
  return admission;
}

TEST(ConnectionAdmission, RefusesPastEitherBoundAndTakesAgainOnceOneGoes)
{
  struct Case
  {
    const char* name;
    std::size_t perAddress;
    std::size_t total;
    // Admitted in this order; the last is the one looked at.
    std::vector<std::string> addresses;
    ERefusal refusal;
  };
  const Case cases[] = {
    {"no bounds", 0, 0, {"a", "a", "a", "a"}, ERefusal::None},
    {"below the address bound", 3, 0, {"a", "a", "a"}, ERefusal::None},
    {"past the address bound", 2, 0, {"a", "a", "a"}, ERefusal::Address},
    {"another address", 2, 0, {"a", "a", "b"}, ERefusal::None},
    {"past the total", 0, 3, {"a", "b", "c", "d"}, ERefusal::Total},
    {"both: the address first", 2, 2, {"a", "a", "a"}, ERefusal::Address},
  };
  for (const Case& c : cases) {
    const auto admission = WithLimits(c.perAddress, c.total);
    std::vector<std::shared_ptr<void>> places;
    Decision last;
    for (const std::string& address : c.addresses) {
      last = admission->Admit(address);
      if (last.place) places.push_back(last.place);
    }
    EXPECT_EQ(last.refusal, c.refusal) << c.name;
    EXPECT_EQ(last.place != nullptr, c.refusal == ERefusal::None) << c.name;
    EXPECT_EQ(admission->Open(), places.size()) << c.name;
    if (c.refusal == ERefusal::None) continue;
    // A refusal holds nothing; one place given back makes room.
    places.erase(places.begin());
    EXPECT_NE(admission->Admit(c.addresses.back()).place, nullptr) << c.name;
  }
}

TEST(ConnectionAdmission, PlacesAreGivenBackFromAnyOwnerAlsoAfterTheAdmissionWent)
{
  std::shared_ptr<void> kept;
  {
    const auto admission = WithLimits(1, 0);
    {
      const Decision first = admission->Admit("10.0.0.1");
      EXPECT_EQ(admission->OpenFrom("10.0.0.1"), 1u);
    }
    EXPECT_EQ(admission->Open(), 0u);
    kept = admission->Admit("10.0.0.1").place;
    ASSERT_NE(kept, nullptr);
  }
  // The connection outlived its server's admission: giving its place back is harmless.
  kept.reset();
}

TEST(ConnectionAdmission, RefusalsAreReportedOnceAMinutePerAddress)
{
  const auto admission = WithLimits(1, 0);
  const auto start = ConnectionAdmission::Clock::now();
  const std::shared_ptr<void> a = admission->Admit("a", start).place;
  const std::shared_ptr<void> b = admission->Admit("b", start).place;
  struct Step
  {
    const char* address;
    std::chrono::seconds at;
    bool report;
    std::size_t refusedUnreported;  // when reported
  };
  const Step steps[] = {
    {"a", std::chrono::seconds(0), true, 1},   {"a", std::chrono::seconds(1), false, 0},
    {"a", std::chrono::seconds(59), false, 0}, {"b", std::chrono::seconds(59), true, 1},
    {"a", std::chrono::seconds(60), true, 3},  {"a", std::chrono::seconds(61), false, 0},
  };
  for (const Step& step : steps) {
    const Decision refused = admission->Admit(step.address, start + step.at);
    ASSERT_EQ(refused.refusal, ERefusal::Address);
    EXPECT_EQ(refused.report, step.report) << step.address << " at " << step.at.count();
    if (step.report) {
      EXPECT_EQ(refused.refusedUnreported, step.refusedUnreported) << step.address;
    }
  }
}

TEST(ConnectionAdmission, ReportsAreBoundedAndPrunedOnTheTimer)
{
  const auto admission = WithLimits(1, 0);
  const auto start = ConnectionAdmission::Clock::now();
  const auto address = [](std::size_t i) {
    return "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
  };
  constexpr std::size_t Listed = ConnectionAdmission::ReportedAddressesMax;
  constexpr std::size_t Unlisted = 10;
  std::vector<std::shared_ptr<void>> places;
  for (std::size_t i = 0; i < Listed + Unlisted; ++i) places.push_back(admission->Admit(address(i), start).place);
  // One more from each address is refused; only the addresses the reports hold are reported.
  for (std::size_t i = 0; i < Listed + Unlisted; ++i) {
    const Decision refused = admission->Admit(address(i), start);
    ASSERT_EQ(refused.refusal, ERefusal::Address) << i;
    EXPECT_EQ(refused.report, i < Listed) << i;
  }
  EXPECT_EQ(admission->ReportedAddresses(), Listed);
  // Within the interval the timer keeps the reports and hands over the unlisted refusals.
  ConnectionAdmission::FPruned pruned = admission->PruneReports(start + std::chrono::seconds(1));
  EXPECT_EQ(pruned.refused, Unlisted);
  EXPECT_EQ(admission->ReportedAddresses(), Listed);
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(admission->Admit(address(0), start + std::chrono::seconds(2)).report);
  // After it every report goes, and the refusals since it are handed over.
  pruned = admission->PruneReports(start + ConnectionAdmission::RefusalReportInterval);
  EXPECT_EQ(pruned.refused, 2u);
  EXPECT_EQ(pruned.addresses, 1u);
  EXPECT_EQ(admission->ReportedAddresses(), 0u);
  EXPECT_TRUE(admission->Admit(address(Listed + 1), start + ConnectionAdmission::RefusalReportInterval).report);
}
TEST(ConnectionAdmission, AnAddressWithTooManyRequestsRefusedIsHeldUntilItsSecondEnds)
{
  using std::chrono::milliseconds;
  constexpr std::size_t Bound = 3;
  ConnectionAdmission admission;
  admission.SetLimits({0, 0, Bound});
  const auto start = ConnectionAdmission::Clock::now();
  for (std::size_t i = 0; i + 1 < Bound; ++i) admission.NoteRefusedRequest("a", start);
  const Decision below = admission.Admit("a", start);
  EXPECT_NE(below.place, nullptr) << "below the bound";
  EXPECT_FALSE(below.heldUntil) << "below the bound";
  admission.NoteRefusedRequest("a", start + milliseconds(500));
  // Admitted, with a place of its own, and read once the window counted from its first
  // refusal has ended.
  const Decision held = admission.Admit("a", start + milliseconds(999));
  EXPECT_EQ(held.refusal, ERefusal::None);
  EXPECT_NE(held.place, nullptr);
  EXPECT_EQ(held.heldUntil, start + ConnectionAdmission::RefusalWindow);
  EXPECT_EQ(held.requestsRefused, Bound);
  EXPECT_TRUE(held.report);
  EXPECT_EQ(admission.OpenFrom("a"), 2u);
  EXPECT_FALSE(admission.Admit("a", start + milliseconds(999)).report) << "reported once a minute";
  EXPECT_FALSE(admission.Admit("b", start + milliseconds(999)).heldUntil) << "another address";
  // A new window starts after it.
  EXPECT_FALSE(admission.Admit("a", start + ConnectionAdmission::RefusalWindow).heldUntil);
  admission.NoteRefusedRequest("a", start + ConnectionAdmission::RefusalWindow);
  EXPECT_FALSE(admission.Admit("a", start + ConnectionAdmission::RefusalWindow).heldUntil);

  // A bound of connections still refuses: a held connection holds a place.
  ConnectionAdmission full;
  full.SetLimits({1, 0, Bound});
  for (std::size_t i = 0; i < Bound; ++i) full.NoteRefusedRequest("a", start);
  const Decision first = full.Admit("a", start);
  EXPECT_TRUE(first.heldUntil);
  EXPECT_EQ(full.Admit("a", start).refusal, ERefusal::Address);

  // No bound: refused requests are not even counted.
  ConnectionAdmission unbounded;
  for (std::size_t i = 0; i < 100; ++i) unbounded.NoteRefusedRequest("a", start);
  EXPECT_FALSE(unbounded.Admit("a", start).heldUntil);
}

TEST(ConnectionAdmission, TheAddressesWhoseRefusalsAreCountedAreBounded)
{
  constexpr std::size_t Bound = 2;
  ConnectionAdmission admission;
  admission.SetLimits({0, 0, Bound});
  const auto start = ConnectionAdmission::Clock::now();
  for (std::size_t i = 0; i < ConnectionAdmission::ReportedAddressesMax; ++i)
    admission.NoteRefusedRequest("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), start);
  // With every place taken by a window still open, a further address is not counted...
  for (std::size_t i = 0; i < Bound; ++i) admission.NoteRefusedRequest("b", start);
  EXPECT_FALSE(admission.Admit("b", start).heldUntil);
  // ...until those windows have ended.
  const auto later = start + ConnectionAdmission::RefusalWindow;
  for (std::size_t i = 0; i < Bound; ++i) admission.NoteRefusedRequest("b", later);
  EXPECT_TRUE(admission.Admit("b", later).heldUntil);
}
}  // namespace
