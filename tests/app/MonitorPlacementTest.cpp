// Where the traffic monitor opens: beside the window, below or above it, in
// the larger room when no room takes it whole, over the data log alone when
// there is no room at all; never over the status line and buttons.
#include "MonitorPlacement.h"

#include <gtest/gtest.h>

#include "CaseNames.h"

namespace {

struct TPlaceCase {
  const char* Name;
  TScreenRect Area;
  TScreenRect Window;
  TScreenRect Place;
};

// A monitor of 760 x 420 beside the window of 770 x 414.
constexpr int kWidth = 760;
constexpr int kHeight = 420;

const TPlaceCase kPlaceCases[] = {
    {"fits right", {0, 0, 2560, 1440}, {895, 513, 770, 414}, {1665, 513, kWidth, kHeight}},
    {"fits left", {0, 0, 1700, 800}, {900, 200, 770, 414}, {140, 200, kWidth, kHeight}},
    {"fits below", {0, 0, 1000, 1000}, {100, 50, 770, 414}, {100, 464, kWidth, kHeight}},
    {"fits above", {0, 0, 1000, 1000}, {100, 500, 770, 414}, {100, 80, kWidth, kHeight}},
    {"1080p, centred: narrower, right", {0, 0, 1920, 1080}, {575, 333, 770, 414}, {1345, 333, 575, 420}},
    {"window low: narrower, right", {0, 0, 1920, 820}, {575, 400, 770, 414}, {1345, 400, 575, 420}},
    {"no room beside: lower, below", {0, 0, 1024, 700}, {127, 0, 770, 414}, {127, 414, 760, 286}},
    {"1024 x 768, centred: over the data log", {0, 0, 1024, 768}, {127, 177, 770, 414}, {423, 185, 457, 241}},
    {"window above the area: the data log within it", {0, 30, 1024, 600}, {127, 20, 770, 414}, {423, 30, 457, 239}},
    {"work area right of a panel: left room counts from the area", {100, 0, 1820, 1080}, {1050, 300, 770, 414},
     {290, 300, kWidth, kHeight}},
};

class MonitorPlacement : public ::testing::TestWithParam<TPlaceCase> {};

TEST_P(MonitorPlacement, BesideTheWindowElseOverTheDataLogOnly) {
  const TPlaceCase& c = GetParam();
  // The window's data log group sits at (296, 8) in it, 457 x 241.
  const TScreenRect dataLog{c.Window.Left + 296, c.Window.Top + 8, 457, 241};
  const TScreenRect got = PlaceMonitorBeside(c.Window, dataLog, kWidth, kHeight, c.Area);
  EXPECT_EQ(got, c.Place) << got.Left << "," << got.Top << " " << got.Width << "x" << got.Height;
  EXPECT_TRUE(c.Area.Contains(got));
  // Either clear of the window, or within its data log.
  EXPECT_TRUE(!got.Intersects(c.Window) || dataLog.Contains(got));
}

INSTANTIATE_TEST_SUITE_P(Table, MonitorPlacement, ::testing::ValuesIn(kPlaceCases),
                         [](const auto& info) { return CaseName(info.param.Name); });

}  // namespace
