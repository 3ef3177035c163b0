#include "platform/linux/control/control_admission.h"

#include <gtest/gtest.h>

#include <vector>

namespace tey {
namespace {

using Clock = ControlAdmission::Clock;
using std::chrono::milliseconds;

constexpr ControlAdmission::Limits kSmall{.connectionsPerUser = 3,
                                          .connectionsOfUsers = 5,
                                          .connectionsOfRoot = 2,
                                          .subscriptionsPerUser = 2,
                                          .requestBurst = 4,
                                          .requestsPerSecond = 2};

// Each step: a user comes (or goes) at a moment; whether it is let in, and if not, a word of
// the sentence that says why.
struct Step {
  const char* what;
  uid_t uid;
  int atMs;
  bool leaves;
  bool admitted;
  const char* because;
};

TEST(ControlAdmission, SharesOfConnectionsAndRequests) {
  const std::vector<Step> steps = {
      {"a user's first three connections", 1000, 0, false, true, ""},
      {"", 1000, 0, false, true, ""},
      {"", 1000, 0, false, true, ""},
      {"the fourth at once is too many", 1000, 0, false, false, "the most one user may"},
      {"root is let in beside the users", 0, 0, false, true, ""},
      {"", 0, 0, false, true, ""},
      {"root too has a bound", 0, 0, false, false, "root has 2"},
      {"another user has a place", 1001, 0, false, true, ""},
      {"", 1001, 0, false, true, ""},
      {"all users together are bounded", 1002, 0, false, false, "busy"},
      {"one of the first user's goes", 1000, 0, true, true, ""},
      {"its place is taken again with the burst's last request", 1000, 0, false, true, ""},
      {"", 1000, 0, true, true, ""},
      {"then the burst is spent", 1000, 0, false, false, "too many requests"},
      {"a moment later a request is allowed again", 1000, 500, false, true, ""},
      {"and then not", 1000, 500, false, false, "too many requests"},
  };
  ControlAdmission admission(kSmall);
  const auto start = Clock::now();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.leaves) {
      admission.release(step.uid, start + milliseconds(step.atMs));
      continue;
    }
    const auto why = admission.admit(step.uid, start + milliseconds(step.atMs));
    EXPECT_EQ(!why.has_value(), step.admitted) << why.value_or("");
    if (why) {
      EXPECT_NE(why->find(step.because), std::string::npos) << *why;
    }
  }
}

TEST(ControlAdmission, SubscriptionsPerUserAndRootUnbounded) {
  ControlAdmission admission(kSmall);
  EXPECT_EQ(admission.subscribe(1000), std::nullopt);
  EXPECT_EQ(admission.subscribe(1000), std::nullopt);
  const auto third = admission.subscribe(1000);
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(third->find("events 2 times already"), std::string::npos) << *third;
  EXPECT_EQ(admission.subscribe(1001), std::nullopt) << "another user's share is its own";
  admission.unsubscribe(1000);
  EXPECT_EQ(admission.subscribe(1000), std::nullopt) << "a place freed is a place again";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(admission.subscribe(0), std::nullopt);
}

TEST(ControlAdmission, APlaceFreedIsFreeAndStrangersReleaseNothing) {
  ControlAdmission admission(kSmall);
  const auto now = Clock::now();
  admission.release(4242, now);  // never admitted: nothing to free, nothing goes below zero
  for (int i = 0; i < 3; ++i) ASSERT_EQ(admission.admit(1000, now), std::nullopt);
  admission.release(1000, now);
  admission.release(1000, now);
  EXPECT_EQ(admission.admit(1000, now), std::nullopt);
  EXPECT_EQ(admission.admit(1001, now), std::nullopt);
  EXPECT_EQ(admission.admit(1001, now), std::nullopt);
  EXPECT_EQ(admission.admit(1002, now), std::nullopt) << "five of users in all";
  EXPECT_TRUE(admission.admit(1003, now).has_value());
}

// Once every user's place is taken, the user holding the most gives a place up to one holding
// fewer; never one whose places are all at work, never for a peer holding about as many, and
// never for root, which has room of its own.
TEST(ControlAdmission, TheUserHoldingTheMostGivesWayOnceAllPlacesAreTaken) {
  ControlAdmission admission(kSmall);  // three a user, five in all
  const auto now = Clock::now();
  EXPECT_EQ(admission.makeRoomFor(1002, now), std::nullopt) << "places are free";
  for (int i = 0; i < 3; ++i) ASSERT_EQ(admission.admit(1000, now), std::nullopt);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(admission.admit(1001, now), std::nullopt);
  ASSERT_TRUE(admission.admit(1002, now).has_value()) << "all taken";
  EXPECT_EQ(admission.makeRoomFor(1002, now), 1000u);
  EXPECT_EQ(admission.makeRoomFor(1001, now), std::nullopt) << "three is not more than two by two";
  EXPECT_EQ(admission.makeRoomFor(0, now), std::nullopt);

  for (int i = 0; i < 3; ++i) admission.startWork(1000);
  EXPECT_EQ(admission.makeRoomFor(1002, now), 1001u) << "1000's places are all at work";
  admission.startWork(1001);
  admission.startWork(1001);
  EXPECT_EQ(admission.makeRoomFor(1002, now), std::nullopt) << "nothing idle to give up";

  // The server closes the place given up, and the newcomer takes it.
  admission.release(1000, now, true);
  EXPECT_EQ(admission.admit(1002, now), std::nullopt);
  EXPECT_TRUE(admission.admit(1003, now).has_value());

  // A caller whose requests are spent would be refused anyway: it costs no one a place.
  ControlAdmission::Limits three = kSmall;
  three.requestBurst = 3;
  ControlAdmission spent(three);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(spent.admit(1000, now), std::nullopt);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(spent.admit(1001, now), std::nullopt);
  spent.release(1001, now);
  ASSERT_EQ(spent.admit(1001, now), std::nullopt);  // its burst spent
  spent.release(1001, now);
  ASSERT_EQ(spent.admit(1002, now), std::nullopt);  // all five taken again
  EXPECT_EQ(spent.makeRoomFor(1001, now), std::nullopt) << "1001 has no request left";
  EXPECT_EQ(spent.makeRoomFor(1003, now), 1000u);
}

}  // namespace
}  // namespace tey
