// JSON text for the files the tool keeps (a calibration backup): string
// literals for writing, and a strict reader (RFC 8259) that turns a text into
// a tree of values or says where and why it is malformed. Numbers keep the
// text they were written as, so that a caller converts them at the precision
// it needs. Nesting is limited; duplicate member names are refused.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace QvmJson {

// A string literal: quotes, \" \\ and the control characters escaped
// (\n, \t, ..., else \u00HH); other bytes as they stand.
std::string Quote(std::string_view text);

struct TMember;

struct TValue {
  enum class TKind { Null, Bool, Number, String, Array, Object };
  TKind Kind = TKind::Null;
  bool Bool = false;
  std::string Text;  // String: the decoded text (UTF-8); Number: the number as written
  std::vector<TValue> Items;                             // Array
  std::vector<TMember> Members;                          // Object, in the order written

  bool Is(TKind k) const { return Kind == k; }
  // The member of an object by name; null when absent or not an object.
  const TValue* Find(std::string_view name) const;
};

// One member of an object. (Not a std::pair: a pair may not hold the
// incomplete TValue inside TValue itself.)
struct TMember {
  std::string Name;
  TValue Value;
};

// Deepest nesting of arrays and objects the reader accepts.
inline constexpr int kMaxDepth = 32;

// The value, or none for malformed text; then Error (when given) says what
// is wrong, with line and column ("line 3, column 7: ...").
std::optional<TValue> Parse(std::string_view text, std::string* error = nullptr);

}  // namespace QvmJson
