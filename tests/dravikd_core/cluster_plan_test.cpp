// Dealing lines over the live members, and what one instance does with each
// line from what etcd shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "dravikd/cluster/ownership_plan.h"
#include "dravikd/cluster/rendezvous.h"

namespace dravik::daemon::cluster {
namespace {

// Tests two layers of sharing out lines. LineOwner picks one member for a line by hashing, or the
// pinned instance, and PlanOwnership combines that choice with the key holders and the lease into
// the lines to run, acquire, release or report as offline. Lines and Deal make the names and whole
// owner maps that the tests compare. Everything goes in as arguments, so one process can play each
// instance in turn.
std::vector<std::string> Lines(int n) {
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    lines.push_back("line-" + std::to_string(i));
  }
  return lines;
}

std::map<std::string, std::string> Deal(const std::vector<std::string>& lines,
                                        const std::vector<std::string>& members) {
  std::map<std::string, std::string> owners;
  for (const std::string& line : lines) {
    // No pin is given, so hashing decides. A line without an owner is kept as an empty string,
    // which then fails the search among the members instead of vanishing from the map.
    owners[line] = LineOwner(line, std::nullopt, members).value_or("");
  }
  return owners;
}

TEST(Rendezvous, EveryLineHasOneLiveOwnerWhateverTheMembersOrder) {
  const std::vector<std::string> lines = Lines(3000);
  std::vector<std::string> members = {"a", "b", "c"};
  const auto owners = Deal(lines, members);
  std::map<std::string, int> share;
  for (const auto& [line, owner] : owners) {
    ASSERT_TRUE(std::find(members.begin(), members.end(), owner) != members.end()) << line;
    ++share[owner];
  }
  for (const std::string& m : members) {
    EXPECT_GT(share[m], 850) << m;  // a third is 1000
    EXPECT_LT(share[m], 1150) << m;
  }
  // Instances may list the members in different orders and still have to agree, so the choice must
  // not depend on position.
  std::reverse(members.begin(), members.end());
  EXPECT_EQ(Deal(lines, members), owners);
  EXPECT_FALSE(LineOwner("line-1", std::nullopt, {}).has_value());
}

// A member's weight for a line does not depend on the other members, so a newcomer can only win
// lines for itself. Dealing by hash modulo the member count would instead move about three
// quarters of the lines when going from three to four.
TEST(Rendezvous, AJoinOrALeaveMovesOnlyTheLinesItWinsOrHeld) {
  const std::vector<std::string> lines = Lines(2000);
  const auto three = Deal(lines, {"a", "b", "c"});
  const auto four = Deal(lines, {"a", "b", "c", "d"});
  int moved = 0;
  for (const std::string& line : lines) {
    if (three.at(line) != four.at(line)) {
      EXPECT_EQ(four.at(line), "d") << line;  // moves only to the newcomer
      ++moved;
    }
  }
  EXPECT_GT(moved, 400);  // a quarter is 500
  EXPECT_LT(moved, 600);
  // With b gone its lines may go to either a or c; only the lines of the other two are held to
  // their owner.
  const auto two = Deal(lines, {"a", "c"});
  for (const std::string& line : lines) {
    if (three.at(line) != "b") {
      EXPECT_EQ(two.at(line), three.at(line)) << line;  // only b's lines move
    }
  }
}

TEST(Rendezvous, APinnedLineBelongsToItsInstanceOrToNoOne) {
  const std::vector<std::string> members = {"a", "b", "c"};
  for (const std::string& line : Lines(50)) {
    EXPECT_EQ(LineOwner(line, std::string("b"), members), "b");
    // A pin to an absent instance must not fall back to hashing: the line stays without an owner
    // while a, b and c are all live.
    EXPECT_FALSE(LineOwner(line, std::string("z"), members).has_value());
  }
  // The separator keeps ("ab", "c") apart from ("a", "bc").
  EXPECT_NE(RendezvousWeight("ab", "c"), RendezvousWeight("a", "bc"));
}

// The instance that owns line-0 by hashing among {a, b}, and the other.
std::pair<std::string, std::string> OwnerAndOther(const std::string& line) {
  const std::string owner = LineOwner(line, std::nullopt, {"a", "b"}).value();
  return {owner, owner == "a" ? "b" : "a"};
}

TEST(OwnershipPlan, EachCaseOfKeyAndOwner) {
  // Worked out by the hashing, not written down, so the table stays right whichever of the two
  // wins line-0.
  const auto [owner, other] = OwnerAndOther("line-0");
  const std::vector<std::string> members = {"a", "b"};
  const struct {  // NOLINT(clang-analyzer-optin.performance.Padding): a table, read in order
    const char* name;
    std::string me;
    // False means the instance may no longer act: it neither runs nor releases line-0, even though
    // the key still shows it as holder.
    bool lease_alive;
    // Each line comes with its pin, where an empty one leaves the choice to hashing.
    std::vector<ClusterLine> lines;
    // Maps a line to the instance whose key is on it; no entry means the key is absent. The owner
    // acquires only in that case and waits while another still holds the key, so the old holder
    // has to release first.
    std::map<std::string, std::string> holders;
    // The four lists stand in the order run, acquire, release, offline. At most one is filled in
    // each row, and four empty ones mean wait or do nothing.
    OwnershipSteps want;
  } cases[] = {
      {"its own, key absent: acquire", owner, true, {{"line-0", {}}}, {}, {{}, {"line-0"}, {}, {}}},
      {"its own, held: run",
       owner,
       true,
       {{"line-0", {}}},
       {{"line-0", owner}},
       {{"line-0"}, {}, {}, {}}},
      {"another's, held by it: release",
       other,
       true,
       {{"line-0", {}}},
       {{"line-0", other}},
       {{}, {}, {"line-0"}, {}}},
      {"its own, held by another: wait",
       owner,
       true,
       {{"line-0", {}}},
       {{"line-0", other}},
       {{}, {}, {}, {}}},
      {"another's, absent: nothing", other, true, {{"line-0", {}}}, {}, {{}, {}, {}, {}}},
      {"removed from the fleet: release",
       owner,
       true,
       {},
       {{"line-0", owner}},
       {{}, {}, {"line-0"}, {}}},
      {"pinned to it against the hashing",
       other,
       true,
       {{"line-0", other}},
       {},
       {{}, {"line-0"}, {}, {}}},
      {"pinned elsewhere, held: release",
       owner,
       true,
       {{"line-0", other}},
       {{"line-0", owner}},
       {{}, {}, {"line-0"}, {}}},
      {"pinned to no member: offline, said by the hashing owner",
       owner,
       true,
       {{"line-0", std::string("z")}},
       {},
       {{}, {}, {}, {"line-0"}}},
      {"pinned to no member: not said twice",
       other,
       true,
       {{"line-0", std::string("z")}},
       {},
       {{}, {}, {}, {}}},
      {"fenced: nothing at all",
       owner,
       false,
       {{"line-0", {}}, {"line-1", {}}},
       {{"line-0", owner}},
       {{}, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OwnershipSteps got =
        PlanOwnership(c.me, c.lease_alive, c.lines, ClusterView{members, c.holders});
    EXPECT_EQ(got.run, c.want.run);
    EXPECT_EQ(got.acquire, c.want.acquire);
    EXPECT_EQ(got.release, c.want.release);
    EXPECT_EQ(got.offline, c.want.offline);
  }
}

// Three instances planning from the same view never both run or acquire one
// line, whatever the keys show.
TEST(OwnershipPlan, NoTwoInstancesEverRunOrTakeTheSameLine) {
  const std::vector<std::string> members = {"a", "b", "c"};
  std::vector<ClusterLine> lines;
  std::map<std::string, std::string> holders;
  int i = 0;
  for (const std::string& line : Lines(300)) {
    // Every tenth line is pinned to c, whoever holds its key, so pins and holders also disagree.
    lines.push_back({line, i % 10 == 0 ? std::optional<std::string>("c") : std::nullopt});
    // Two thirds of the lines have a key, and i % 3 is then 1 or 2, so b or c holds it and never
    // a. Line-10 is held by b but pinned to c: b has to release it and c has to wait.
    if (i % 3 != 0) {
      holders[line] = members[static_cast<std::size_t>(i) % members.size()];
    }
    ++i;
  }
  const ClusterView view{members, holders};
  // Counts run and acquire together, so one instance running a line while another acquires it
  // would show as 2.
  std::map<std::string, int> masters;
  for (const std::string& me : members) {
    const OwnershipSteps steps = PlanOwnership(me, true, lines, view);
    for (const auto& line : steps.run) {
      ++masters[line];
      EXPECT_EQ(holders.at(line), me);
    }
    for (const auto& line : steps.acquire) {
      ++masters[line];
      EXPECT_EQ(holders.count(line), 0U);
    }
  }
  // Lines that nobody runs or acquires, such as line-10, have no entry here, so this proves at
  // most one master for a line, not exactly one.
  for (const auto& [line, count] : masters) {
    EXPECT_EQ(count, 1) << line;
  }
}

}  // namespace
}  // namespace dravik::daemon::cluster
