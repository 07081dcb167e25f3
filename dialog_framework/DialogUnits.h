// Dialog units: a template's coordinates are fractions of the dialog font's average character,
// a quarter of its width across and an eighth of its height down, so a layout keeps its
// proportions whatever the font and the screen's DPI.
#pragma once

namespace quorvel::dialog_framework {

struct BaseUnits {
    int cx;  // average character width in pixels
    int cy;  // character height in pixels
};

// a × b / c rounded half away from zero, with a 64-bit intermediate, as Windows' MulDiv.
int MulDiv(int a, int b, int c);

// The base units of a font from the width of "A…Za…z" (52 characters) and its height:
// the average width rounded to the nearest pixel, as Windows computes it.
BaseUnits BaseUnitsFromFontMetrics(int widthOfAllLetters, int height);

// Pixels for a coordinate or size in dialog units.
inline int ToPixelsX(int units, BaseUnits base) { return MulDiv(units, base.cx, 4); }
inline int ToPixelsY(int units, BaseUnits base) { return MulDiv(units, base.cy, 8); }

// A font's pixel height for a point size at the given DPI (8 pt at 96 DPI is 11 pixels).
inline int PointsToPixels(int points, int dpi) { return MulDiv(points, dpi, 72); }

// The 52 letters whose average width defines cx.
inline constexpr const char* kAverageWidthSample = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

}  // namespace quorvel::dialog_framework
