// Where the traffic monitor opens the first time it is shown: beside the
// window, so that the window and its data log stay in sight. Either view
// (the Qt window, the Win32 window) asks this with its screen rectangles.
#pragma once

// A rectangle of the screen, in pixels: Right and Bottom are the first
// column and row past it.
struct TScreenRect {
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;

  int Right() const { return Left + Width; }
  int Bottom() const { return Top + Height; }
  bool Contains(const TScreenRect& Other) const;
  bool Intersects(const TScreenRect& Other) const;
  // The common part; empty (all zero) when there is none.
  TScreenRect Intersected(const TScreenRect& Other) const;
  friend bool operator==(const TScreenRect&, const TScreenRect&) = default;
};

// The smallest monitor worth opening beside the window.
inline constexpr int kMonitorLeastWidth = 360;
inline constexpr int kMonitorLeastHeight = 200;

// Where a monitor of Width x Height goes within the screen's work Area so
// that it leaves Window in sight: whole right or left of it, else whole
// below or above it; else beside it (or below or above it) in the larger
// room, as large as that room allows but not smaller than the least size;
// else, with no such room, over the window's DataLog alone (never over its
// status line and buttons).
TScreenRect PlaceMonitorBeside(const TScreenRect& Window, const TScreenRect& DataLog, int Width, int Height,
                               const TScreenRect& Area);
