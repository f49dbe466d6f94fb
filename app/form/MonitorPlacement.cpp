#include "MonitorPlacement.h"

#include <algorithm>
#include <utility>

namespace {

// The rectangle from (Left, Top) up to, not including, (Right, Bottom);
// a negative width or height where there is no room at all.
TScreenRect Span(int Left, int Top, int Right, int Bottom) { return {Left, Top, Right - Left, Bottom - Top}; }

struct TPoint {
  int X = 0;
  int Y = 0;
};

}  // namespace

bool TScreenRect::Contains(const TScreenRect& Other) const {
  return Other.Left >= Left && Other.Top >= Top && Other.Right() <= Right() && Other.Bottom() <= Bottom();
}

bool TScreenRect::Intersects(const TScreenRect& Other) const {
  return Width > 0 && Height > 0 && Other.Width > 0 && Other.Height > 0 && Other.Left < Right() &&
         Left < Other.Right() && Other.Top < Bottom() && Top < Other.Bottom();
}

TScreenRect TScreenRect::Intersected(const TScreenRect& Other) const {
  if (!Intersects(Other)) return {};
  return Span(std::max(Left, Other.Left), std::max(Top, Other.Top), std::min(Right(), Other.Right()),
              std::min(Bottom(), Other.Bottom()));
}

TScreenRect PlaceMonitorBeside(const TScreenRect& Window, const TScreenRect& DataLog, int Width, int Height,
                               const TScreenRect& Area) {
  // The free room right and left of the window, below and above it, each
  // as wide or high as the area lets it be.
  const TScreenRect right = Span(Window.Right(), Area.Top, Area.Right(), Area.Bottom());
  const TScreenRect left = Span(Area.Left, Area.Top, Window.Left, Area.Bottom());
  const TScreenRect below = Span(Area.Left, Window.Bottom(), Area.Right(), Area.Bottom());
  const TScreenRect above = Span(Area.Left, Area.Top, Area.Right(), Window.Top);
  // Within Room, the monitor as near to At as it goes, no larger than asked.
  const auto within = [Width, Height](const TScreenRect& Room, TPoint At) {
    const int w = std::min(Width, Room.Width);
    const int h = std::min(Height, Room.Height);
    return TScreenRect{std::clamp(At.X, Room.Left, Room.Right() - w), std::clamp(At.Y, Room.Top, Room.Bottom() - h),
                       w, h};
  };
  const TPoint rightAt{Window.Right(), Window.Top};
  const TPoint leftAt{Window.Left - Width, Window.Top};
  const TPoint belowAt{Window.Left, Window.Bottom()};
  const TPoint aboveAt{Window.Left, Window.Top - Height};
  // Whole beside the window, then whole below or above it.
  const std::pair<TScreenRect, TPoint> whole[] = {{right, rightAt}, {left, leftAt}, {below, belowAt}, {above, aboveAt}};
  for (const auto& [room, at] : whole) {
    if (room.Width >= Width && room.Height >= Height) return within(room, at);
  }
  // Smaller: beside where there is width enough, else below or above where
  // there is height enough, in the larger room.
  const bool toTheRight = right.Width >= left.Width;
  const TScreenRect& side = toTheRight ? right : left;
  if (side.Width >= kMonitorLeastWidth && side.Height >= kMonitorLeastHeight)
    return within(side, toTheRight ? rightAt : leftAt);
  const bool underneath = below.Height >= above.Height;
  const TScreenRect& under = underneath ? below : above;
  if (under.Height >= kMonitorLeastHeight && under.Width >= kMonitorLeastWidth)
    return within(under, underneath ? belowAt : aboveAt);
  // No room beside the window: over its data log, never over the status
  // line and the buttons below it.
  return DataLog.Intersected(Area);
}
