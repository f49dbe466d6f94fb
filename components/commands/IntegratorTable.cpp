/*
 * Lists the integrator registers with name, unit and kind, formats a row for the register list,
 * and finds a row by name. Names compare after folding ASCII case and turning the Cyrillic Т into
 * a Latin t, so "T1", "t1" and the Cyrillic-named row all match the same entry. Callers address
 * rows by their position in this table.
 */
#include "IntegratorTable.h"

namespace {

using enum TIntegratorKind;

// A name as it compares: ASCII letters in lower case, the Cyrillic Т and т
// (UTF-8 D0 A2 and D1 82) as a Latin t.
std::string Folded(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // Both bytes are consumed, so the pair folds to one character; a lone lead byte at the end is
    // copied as it is.
    if (i + 1 < name.size() && ((c == '\xD0' && name[i + 1] == '\xA2') || (c == '\xD1' && name[i + 1] == '\x82'))) {
      out += 't';
      ++i;
    } else {
      // Only ASCII is lowered; all other bytes, including Cyrillic letters other than Т and т,
      // pass unchanged.
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

}  // namespace

// The second number is non-zero only on Total rows. Gm1's unit has a Latin T and Gm2's a Cyrillic
// one, so the two units differ as bytes.
const TIntegratorRow IntegratorTable[kIntegratorCount] = {
    {432, 444, "Q1", "МВт*ч", Total},
    {434, 446, "Q2", "МВт*ч", Total},
    {436, 448, "Q3", "МВт*ч", Total},
    {438, 450, "Q4", "МВт*ч", Total},
    {440, 452, "Q5", "МВт*ч", Total},
    {442, 454, "Q6", "МВт*ч", Total},
    {408, 420, "M1", "T", Total},
    {410, 422, "M2", "T", Total},
    {412, 424, "M3", "T", Total},
    {414, 426, "M4", "T", Total},
    {416, 428, "M5", "T", Total},
    {418, 430, "M6", "T", Total},
    {384, 396, "V1", "M3", Total},
    {386, 398, "V2", "M3", Total},
    {388, 400, "V3", "M3", Total},
    {390, 402, "V4", "M3", Total},
    {392, 404, "V5", "M3", Total},
    {394, 406, "V6", "M3", Total},
    {514, 0, "Twork1", "сек", Counter},
    {516, 0, "Twork2", "сек", Counter},
    {526, 0, "Tmin1", "сек", Counter},
    {528, 0, "Tmin2", "сек", Counter},
    {538, 0, "Tmax1", "сек", Counter},
    {540, 0, "Tmax2", "сек", Counter},
    {562, 0, "Terr1", "сек", Counter},
    {564, 0, "Terr2", "сек", Counter},
    {324, 0, "Gv1", "M3/ч", Reading},
    {326, 0, "Gv2", "M3/ч", Reading},
    {336, 0, "Gm1", "T/ч", Reading},       // Latin T
    {338, 0, "Gm2", "\u0422/ч", Reading},  // Cyrillic Т
    {256, 0, "\u04221", "град.", Reading},  // Cyrillic Т
    {258, 0, "\u04222", "град.", Reading},  // Cyrillic Т
    {282, 0, "P1", "МПа", Reading},
    {284, 0, "P2", "МПа", Reading},
};

const char* IntegratorKindText(TIntegratorKind kind) {
  // Total and Reading rows both print "[float]"; only Counter prints "[long]".
  return kind == Counter ? "[long]" : "[float]";
}

std::string IntegratorListText(int row) {
  // Out-of-range rows give an empty string; row 0 gives "432 (Q1) [float]" and row 18 gives "514
  // (Twork1) [long]".
  if (row < 0 || row >= kIntegratorCount) return std::string();
  const TIntegratorRow& r = IntegratorTable[row];
  return std::to_string(r.Register) + " (" + r.Name + ") " + IntegratorKindText(r.Kind);
}

int FindIntegratorRow(std::string_view name) {
  const std::string wanted = Folded(name);
  for (int row = 0; row < kIntegratorCount; ++row) {
    // A linear scan that folds each name anew; the first match wins, and -1 means no match.
    if (Folded(IntegratorTable[row].Name) == wanted) return row;
  }
  return -1;
}
