#include "vellble/platform/location.hpp"

#include <gtest/gtest.h>

namespace vellble {
namespace {

Location at(double latitude, double longitude) {
    return Location{{latitude, longitude}};
}

TEST(Location, EmptyLocationIsAtZeroZeroWithoutSpeed) {
    const Location empty;
    EXPECT_EQ(empty.coordinate, (LocationCoordinate2D{0, 0}));
    EXPECT_LT(empty.speed, 0);
}

TEST(Location, DistanceIsTheGreatCircleDistanceInMetres) {
    const struct {
        Location a, b;
        double metres, tolerance;
    } cases[] = {
        {at(25.0, 121.5), at(25.0, 121.5), 0, 1e-9},
        {at(0, 0), at(0, 1), 111'195, 5},                         // one degree on the equator
        {at(0, 0), at(1, 0), 111'195, 5},                         // one degree along a meridian
        {at(25.0330, 121.5654), at(25.0421, 121.5654), 1012, 2},  // about a kilometre north
        {at(0, 179.5), at(0, -179.5), 111'195, 5},                // across the date line
        {at(90, 0), at(-90, 0), 20'015'115, 50},                  // pole to pole
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(c.a.distance(c.b), c.metres, c.tolerance);
        EXPECT_DOUBLE_EQ(c.a.distance(c.b), c.b.distance(c.a));
    }
}

}  // namespace
}  // namespace vellble
