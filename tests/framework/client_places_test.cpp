// The places of client addresses among a service's sessions: the limits per address and per
// service, 0 lifting either, places given back as they go, and a place that outlives its
// service.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "framework/client_places.h"

namespace {

constexpr DWORD kA = 0x7F000001;
constexpr DWORD kB = 0x7F000002;

TEST(ClientPlacesTest, EachAddressUpToItsLimitAndTheServiceUpToItsOwn) {
  CClientPlaces places;
  std::vector<CClientPlace> held(5);
  EXPECT_EQ(kPlaceTaken, places.Take(kA, 2, 3, held[0]));
  EXPECT_EQ(kPlaceTaken, places.Take(kA, 2, 3, held[1]));
  EXPECT_EQ(kPlaceClientFull, places.Take(kA, 2, 3, held[2]));
  EXPECT_FALSE(held[2]);
  EXPECT_EQ(kPlaceTaken, places.Take(kB, 2, 3, held[3]));
  EXPECT_EQ(kPlaceServiceFull, places.Take(kB, 2, 3, held[4]));
  EXPECT_EQ(2u, places.CountOf(kA));
  EXPECT_EQ(1u, places.CountOf(kB));
  EXPECT_EQ(3u, places.Total());

  // A place given back, by its end or by a move over it, is free for the next session.
  held[0] = CClientPlace();
  EXPECT_EQ(1u, places.CountOf(kA));
  EXPECT_EQ(kPlaceTaken, places.Take(kA, 2, 3, held[2]));
  CClientPlace moved = std::move(held[2]);
  EXPECT_FALSE(held[2]);
  EXPECT_EQ(2u, places.CountOf(kA));
  held.clear();
  moved = CClientPlace();
  EXPECT_EQ(0u, places.Total());
  EXPECT_EQ(0u, places.CountOf(kA));

  // 0 lifts both limits.
  std::vector<CClientPlace> many(300);
  for (CClientPlace& place : many) ASSERT_EQ(kPlaceTaken, places.Take(kA, 0, 0, place));
  EXPECT_EQ(300u, places.CountOf(kA));
}

TEST(ClientPlacesTest, APlaceMayOutliveItsService) {
  CClientPlace place;
  {
    auto places = std::make_unique<CClientPlaces>();
    ASSERT_EQ(kPlaceTaken, places->Take(kA, 1, 0, place));
  }
  EXPECT_TRUE(place);
  place = CClientPlace();  // given back to counts that only the place still held
  EXPECT_FALSE(place);
}

}  // namespace
